// The LDAP directory of the end-to-end tests: a private slapd loaded with the
// fixture, reached over ldapi:// where the test user needs no login.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "directory/ldap_backend.h"
#include "directory/testing/ldap_test_server.h"
#include "tests/e2e/e2e_harness.h"

namespace quorbix::e2e {
namespace {

// The server makes the organization o=NYC itself; the fixture's own entry
// for it is left out.
std::string WithoutOrganization(const std::string& ldif) {
  const std::string entry = "\ndn: o=NYC\nobjectClass: organization\no: NYC\n";
  std::string text = ldif;
  size_t at = text.find(entry);
  if (at != std::string::npos) text.erase(at, entry.size());
  return text;
}

class LdapDirectory : public E2eDirectory {
 public:
  bool Load(const std::string& ldif, std::string* why, const std::vector<std::string>& suffixes) {
    if (std::string reason = directory::TestLdapServer::UnavailableReason(); !reason.empty()) {
      *why = reason;
      return false;
    }
    workDir_ = MakeTempDir();
    if (!server_.Start(WithoutOrganization(ldif), suffixes)) {
      *why = "slapd did not start: " + server_.Error();
      return false;
    }
    return true;
  }
  ~LdapDirectory() override {
    server_.Stop();
    std::error_code ignored;
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ignored);
  }

  std::string Setting() const override { return server_.LdapiUri(); }
  std::string LoginUri() const { return server_.LdapUri(); }
  std::unique_ptr<directory::Backend> Open() const override {
    std::unique_ptr<directory::Backend> backend;
    if (directory::OpenLdapBackend(server_.LdapiUri(), &backend) != 0) return nullptr;
    if (!backend->IsAuthenticated()) return nullptr;
    return backend;
  }

 private:
  directory::TestLdapServer server_;
};

}  // namespace

std::unique_ptr<E2eDirectory> MakeLdapDirectory(const std::string& ldif, std::string* why,
                                                const std::vector<std::string>& suffixes) {
  auto directory = std::make_unique<LdapDirectory>();
  if (!directory->Load(ldif, why, suffixes)) return nullptr;
  return directory;
}

std::string LoginSetting(const E2eDirectory& directory) {
  const auto* ldap = dynamic_cast<const LdapDirectory*>(&directory);
  return ldap != nullptr ? ldap->LoginUri() : std::string();
}

}  // namespace quorbix::e2e
