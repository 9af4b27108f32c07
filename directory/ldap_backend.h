// The LDAP backend: LDAPv3 through libldap to the server behind a URI. Only
// the factory is public; ldap_connection.h, ldap_search.h and ldap_unit.h are
// the backend's own parts. Only ldap_backend.cc, ldap_connection.* and
// ldap_search.* include <ldap.h>.
#ifndef QUORBIX_DIRECTORY_LDAP_BACKEND_H_
#define QUORBIX_DIRECTORY_LDAP_BACKEND_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "directory/backend.h"

namespace quorbix::directory {

// Connects to `uri` (ldap://, ldaps:// or ldapi://); TLS, CA files and
// time limits come from libldap's own configuration (ldap_connection.h).
// kErrTransportFailure when the server cannot be reached, kErrTimeLimit when
// it gave no answer in time. `notice` receives the lines for people on
// standard error: libldap's texts of failed calls, a time limit that ran out.
// A connection that failed (a time limit, the server gone) answers every
// later call, BeginUnit and EndUnit included, with kErrTimeLimit or
// kErrTransportFailure at once.
Code OpenLdapBackend(const std::string& uri, std::unique_ptr<Backend>* backend,
                     std::function<void(std::string_view)> notice = {});

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_BACKEND_H_
