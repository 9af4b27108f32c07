/*
 * Helpers shared by the LDAP backend's tests: an LDIF base64 encoder, the sample entries and
 * values, and LdapServerTest's setup and read helpers. SetUp must run first: it starts slapd with
 * kLdapFixture plus a subclass's ExtraFixture and ExtraSuffixes, and it opens backend_ logged in
 * as the admin. The other helpers read either through backend_ or straight from server_, so a test
 * can compare what the backend reports with what the server holds.
 */
#include "directory/ldap_test_fixture.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "directory/ldap_backend.h"

namespace quorbix::directory {

// Three input bytes at a time form a 24-bit n, and four 6-bit digits are taken from shift 18 down.
// A tail of one or two bytes is padded with "=". For example, "ab" gives n = 0x616200, digits 24,
// 22 and 8, and so "YWI=". Empty input gives "".
std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  size_t i = 0;
  // Written as i + 2 < size so that an input shorter than two bytes does not make an unsigned
  // subtraction wrap.
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 16 |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8 |
                                         static_cast<uint8_t>(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) result += kAlphabet[(n >> shift) & 0x3f];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 16);
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1]) << 8);
    result += kAlphabet[(n >> 18) & 0x3f];
    result += kAlphabet[(n >> 12) & 0x3f];
    result += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 0x3f] : '=';
    result += '=';
  }
  return result;
}

// The length 13 is given explicitly; without it, the string would end at the embedded NUL and lose
// the last three bytes.
const std::string kInventory = std::string("AOT FILE\r\n\0\xff\x01", 13);
const std::string kMacros = "AOT FILE macros";

// App1's appInventory uses LDIF's "::" base64 form because kInventory holds CR, LF and NUL. App3
// is a person, so queries for applications must leave it out.
const std::string kLdapFixture =
    "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Apps\n\n"
    "dn: cn=App1,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: App1\nappPlatform: 2\n"
    "appInventory:: " + Base64(kInventory) + "\nappMacros: " + kMacros + "\n\n"
    "dn: cn=Bare,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: Bare\n\n"
    "dn: cn=App3,ou=Apps,o=NYC\nobjectClass: person\ncn: App3\nsn: not an application\n\n"
    "dn: ou=Sub,ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Sub\n\n"
    "dn: cn=App2,ou=Sub,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: App2\n\n"
    "dn: cn=reader,o=NYC\nobjectClass: person\ncn: reader\nsn: reader\n"
    "userPassword: reader-secret\n\n";

std::vector<uint8_t> AsBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

AttributeValue Integer(int32_t value) {
  AttributeValue result;
  result.syntax = kSyntaxInteger;
  result.integer = value;
  return result;
}

AttributeValue Stream(std::string_view content) {
  AttributeValue result;
  result.syntax = kSyntaxStream;
  result.data = std::string(content);
  return result;
}

Change MakeChange(int32_t kind, std::string_view attribute, AttributeValue value) {
  Change change;
  change.kind = kind;
  change.attribute = std::string(attribute);
  change.value = std::move(value);
  return change;
}

void LdapServerTest::SetUp() {
  // The user's own ldap.conf or ~/.ldaprc must not change what is tested.
  setenv("LDAPNOINIT", "1", 1);
  if (std::string why = TestLdapServer::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
  ASSERT_TRUE(server_.Start(kLdapFixture + ExtraFixture(), ExtraSuffixes())) << server_.Error();
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &backend_), kSuccess);
  ASSERT_EQ(backend_->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
}

// A missing entry (no optional) is told apart from an entry without the attribute (an empty list).
std::string LdapServerTest::ServerValue(std::string_view dn, std::string_view attribute) {
  std::optional<std::vector<std::string>> values = server_.Values(dn, attribute);
  if (!values) return "<no entry: " + server_.Error() + ">";
  if (values->empty()) return "<absent>";
  if (values->size() > 1) return "<several values>";
  return values->front();
}

std::string LdapServerTest::ReadStreamText(std::string_view object, std::string_view attribute) {
  std::vector<uint8_t> content;
  const Code code = backend_->ReadStream(object, attribute, &content);
  if (code != kSuccess) return "<code " + std::to_string(code) + ">";
  return AsText(content);
}

std::string LdapServerTest::ReadPlatform(std::string_view object) {
  std::vector<AttributeValue> values;
  const Code code = backend_->ReadAttribute(object, "App:Platform", &values);
  if (code != kSuccess) return "<code " + std::to_string(code) + ">";
  if (values.size() != 1 || values[0].syntax != kSyntaxInteger) return "<bad values>";
  return std::to_string(values[0].integer);
}

// The first call goes out with an empty cookie, and the loop ends when the server returns an empty
// one. On the first failing page, its code is returned and the names gathered so far stay in
// `names`.
Code LdapServerTest::SearchAll(SearchQuery query, std::vector<std::string>* names,
                               std::vector<size_t>* pages) {
  names->clear();
  std::string cookie;
  do {
    std::vector<std::string> page;
    if (const Code code = backend_->SearchPage(query, &cookie, &page); code != kSuccess) {
      return code;
    }
    if (pages != nullptr) pages->push_back(page.size());
    names->insert(names->end(), page.begin(), page.end());
  } while (!cookie.empty());
  return kSuccess;
}

// The object class is fixed, so App3, a person, never matches.
SearchQuery LdapServerTest::Query(std::string_view base, int32_t scope, std::string_view pattern) {
  SearchQuery query;
  query.base = std::string(base);
  query.scope = scope;
  query.objectClass = "App:Application";
  query.namePattern = std::string(pattern);
  return query;
}

}  // namespace quorbix::directory
