// The LDAP backend: LDAPv3 through libldap to the server behind a URI. Only
// the factory is public; ldap_connection.h, ldap_search.h and ldap_unit.h are
// the backend's own parts. Only ldap_backend.cc, ldap_connection.* and
// ldap_search.* include <ldap.h>.
#ifndef QUORBIX_DIRECTORY_LDAP_BACKEND_H_
#define QUORBIX_DIRECTORY_LDAP_BACKEND_H_

#include <memory>
#include <string>

#include "directory/backend.h"

namespace quorbix::directory {

// Connects to `uri` (ldap://, ldaps:// or ldapi://); TLS, CA files and
// timeouts come from libldap's own configuration. kErrTransportFailure when
// the server cannot be reached.
Code OpenLdapBackend(const std::string& uri, std::unique_ptr<Backend>* backend);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_BACKEND_H_
