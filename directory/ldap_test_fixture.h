// The private slapd and the sample entries shared by the LDAP backend's
// tests (ldap_backend_test.cc, ldap_connection_test.cc, ldap_search_test.cc).
//
//   o=NYC                           (made by TestLdapServer)
//     cn=admin                      the admin, who may write everything
//     cn=reader                     a user who may only read
//     ou=Apps
//       cn=App1                     appPlatform 2, appInventory kInventory, appMacros kMacros
//       cn=Bare                     an application without the tool's attributes
//       cn=App3                     a person, not an application
//       ou=Sub
//         cn=App2                   an application one level further down
#ifndef QUORBIX_DIRECTORY_LDAP_TEST_FIXTURE_H_
#define QUORBIX_DIRECTORY_LDAP_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"
#include "directory/testing/ldap_test_server.h"

namespace quorbix::directory {

// Bytes 13, 10, 0 and 0xff must pass unchanged.
extern const std::string kInventory;
extern const std::string kMacros;
extern const std::string kLdapFixture;

inline constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";
inline constexpr char kApp1Dn[] = "cn=App1,ou=Apps,o=NYC";
inline constexpr char kBare[] = "CN=Bare.OU=Apps.O=NYC";
inline constexpr char kBareDn[] = "cn=Bare,ou=Apps,o=NYC";
inline constexpr char kAdmin[] = "CN=admin.O=NYC";

// LDIF's base64 form of `bytes`.
std::string Base64(std::string_view bytes);
std::vector<uint8_t> AsBytes(std::string_view text);
std::string AsText(const std::vector<uint8_t>& bytes);
AttributeValue Integer(int32_t value);
AttributeValue Stream(std::string_view content);
Change MakeChange(int32_t kind, std::string_view attribute, AttributeValue value);

// Starts slapd with kLdapFixture and ExtraFixture(), and opens `backend_`
// logged in as the admin. Skips the test where slapd is not installed.
class LdapServerTest : public ::testing::Test {
 protected:
  void SetUp() override;

  virtual std::string ExtraFixture() const { return ""; }
  virtual std::vector<std::string> ExtraSuffixes() const { return {}; }

  // The one value of `attribute` of `dn` on the server, or "<absent>",
  // "<several values>", "<no entry: ...>".
  std::string ServerValue(std::string_view dn, std::string_view attribute);
  // The stream through backend_, or "<code N>".
  std::string ReadStreamText(std::string_view object, std::string_view attribute);
  // App:Platform through backend_ in decimal, or "<code N>", "<bad values>".
  std::string ReadPlatform(std::string_view object);
  // All names of a search, page by page; the sizes of the pages in `pages`.
  Code SearchAll(SearchQuery query, std::vector<std::string>* names,
                 std::vector<size_t>* pages = nullptr);
  // A query for applications below `base` whose name matches `pattern`.
  static SearchQuery Query(std::string_view base, int32_t scope, std::string_view pattern);

  TestLdapServer server_;
  std::unique_ptr<Backend> backend_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_TEST_FIXTURE_H_
