// Placeholder until this module is written: every open fails.
#include "directory/ldap_backend.h"

namespace quorbix::directory {

Code OpenLdapBackend(const std::string&, std::unique_ptr<Backend>*) {
  return kErrTransportFailure;
}

}  // namespace quorbix::directory
