// The LDAP directory of the end-to-end tests.
#include "tests/e2e/e2e_harness.h"

namespace quorbix::e2e {

std::unique_ptr<E2eDirectory> MakeLdapDirectory(const std::string&, std::string* why) {
  *why = "the LDAP backend is not built yet";
  return nullptr;
}

}  // namespace quorbix::e2e
