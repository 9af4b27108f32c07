// The LDAP backend: LDAPv3 through libldap to the servers behind one URI or
// a list. Only the factory is public; ldap_connection.h, ldap_servers.h,
// ldap_search.h and ldap_unit.h are the backend's own parts. Only
// ldap_backend.cc, ldap_connection.*, ldap_servers.* and ldap_search.*
// include <ldap.h>.
#ifndef QUORBIX_DIRECTORY_LDAP_BACKEND_H_
#define QUORBIX_DIRECTORY_LDAP_BACKEND_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "directory/backend.h"

namespace quorbix::directory {

// Connects to the first server of `uris` that answers: one LDAP URI
// (ldap://, ldaps:// or ldapi://) or several separated by blanks
// (ldap_servers.h); TLS, CA files and time limits come from libldap's own
// configuration (ldap_connection.h). kErrTransportFailure when no server can
// be reached, kErrTimeLimit when it gave no answer in time. `notice`
// receives the lines for people on standard error: libldap's texts of failed
// calls, a time limit that ran out, a connection lost and made again.
// Writes a replica refers elsewhere go to the server named, bound with the
// same login. A connection that lost its server is made again within the
// network time limit; a unit whose changes were on their way then ends with
// kErrConnectionLost (run it again). A connection that failed for good (a
// time limit, no server found again) answers every later call, BeginUnit and
// EndUnit included, with kErrTimeLimit or kErrTransportFailure at once.
Code OpenLdapBackend(const std::string& uris, std::unique_ptr<Backend>* backend,
                     std::function<void(std::string_view)> notice = {});

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDAP_BACKEND_H_
