// Names of directory objects and attributes, and their LDAP forms.
//
// NDS names are typed and dot-separated, most specific first, with upper-case
// types: "CN=App1.OU=Apps.O=NYC", "UID=jdoe.OU=People.DC=example.DC=com". A
// type is any attribute type a DN may have (a letter, then letters, digits
// and '-'); S is the state (LDAP st, also accepted as ST). A '.', '=', '+' or '\' inside a value is
// written with a backslash before it. A typeless name ("admin.NYC") takes the
// default typing: the leftmost component CN, the rightmost O, those between
// OU.
//
// LDAP names: attribute and class names drop ':' and ' ' and lower-case their
// first letter (App:Inventory -> appInventory, Object Class -> objectClass,
// CN -> cn); DNs are comma-separated with lower-case types and RFC 4514
// escaping: cn=App1,ou=Apps,o=NYC. A DN may also give cn, ou, o, c, l, st,
// dc and uid by OID; other OIDs have no NDS form.
#ifndef QUORBIX_DIRECTORY_NAMES_H_
#define QUORBIX_DIRECTORY_NAMES_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory {

struct NameComponent {
  std::string type;    // upper case: CN, OU, O, C, L, S, DC, UID, ...
  std::string value;   // unescaped
};

// The components of an NDS name, most specific first; nullopt for an empty
// name, an empty component or value, a type that is not a keystring (or is
// "dn", which LDIF keeps for the record's own name), or a
// dangling '\'.
std::optional<std::vector<NameComponent>> ParseNdsName(std::string_view name);
// The NDS form of components (types upper-cased, specials escaped).
std::string FormatNdsName(const std::vector<NameComponent>& components);
// The canonical NDS form of a name (types upper case), or nullopt.
std::optional<std::string> CanonicalNdsName(std::string_view name);

// NDS name <-> LDAP DN; nullopt when the input is not a valid name.
std::optional<std::string> NdsToDn(std::string_view ndsName);
std::optional<std::string> DnToNds(std::string_view dn);

// A user name as typed at the login prompt: an LDAP DN
// ("cn=admin,dc=example,dc=com": a ',' outside an escape and a valid DN) in
// its NDS form; any other text unchanged (an NDS name, typed or typeless).
std::string LoginNameToNds(std::string_view typed);

// The LDAP name of a directory attribute or class name, and back. Back maps
// the tool's known names (appPlatform -> App:Platform, appRegistrySettings ->
// App:Registry Settings, cn -> CN, objectClass -> Object Class, ...); any
// other name comes back unchanged.
std::string LdapAttributeName(std::string_view ndsAttribute);
std::string NdsAttributeName(std::string_view ldapAttribute);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_NAMES_H_
