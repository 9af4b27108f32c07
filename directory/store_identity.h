// The names the embedded store gives its tree and its entries, and its
// users' passwords: the tree name a new store gets, the entry kinds the store
// treats apart, the password attribute, and the password values the store
// keeps and checks. The store's database layer, its backend and its
// administration each take these from here, so that none of them needs
// another's header.
#ifndef QUORBIX_DIRECTORY_STORE_IDENTITY_H_
#define QUORBIX_DIRECTORY_STORE_IDENTITY_H_

#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory {

// The tree name of a store created without one.
inline constexpr char kDefaultTreeName[] = "QUORBIX_TREE";

// The entry kinds the store treats apart, in their canonical spelling (NDS
// class names): application objects (searched, with typed attributes), users
// (a store holding one asks for a login), and the two usual containers.
// Every other entry's kind is its first object class other than top.
inline constexpr char kClassOrganization[] = "Organization";
inline constexpr char kClassOrganizationalUnit[] = "Organizational Unit";
inline constexpr char kClassApplication[] = "App:Application";
inline constexpr char kClassUser[] = "User";

// The kind of an entry with the LDAP object classes `classes` (case
// ignored): App:Application when appApplication is among them; else User
// for person, organizationalPerson, inetOrgPerson, residentialPerson or
// account; else Organization, else Organizational Unit; else the first
// class other than top as written ("top" when there is no other, "" when
// `classes` is empty).
std::string KindOfClasses(const std::vector<std::string>& classes);

// The attribute that carries a user's password. Its values are kept as LDAP
// servers store them: "{SCHEME}" and the scheme's hash (the scheme compares
// ignoring case), or cleartext, which the store keeps only as a "{CRYPT}"
// hash of it.
inline constexpr char kPasswordAttribute[] = "userPassword";
inline constexpr std::string_view kCryptPrefix = "{CRYPT}";

// The scheme of a userPassword value, upper-cased and without braces: "SSHA"
// for "{ssha}...". "" for a cleartext value (no "{SCHEME}" in front: a '{',
// then letters, digits, '-', '.' or '_', then '}').
std::string PasswordScheme(std::string_view value);

// What a typed password makes of a stored userPassword value.
enum class PasswordMatch {
  kMatch,
  kMismatch,
  kUnsupportedScheme,   // a hash in a scheme not known here: kept, never matched
};
// Checks `password` against `stored`: {SSHA}, {SSHA256}, {SSHA384},
// {SSHA512} (salted SHA-1 and SHA-2), {SHA}, {SHA256}, {SHA384}, {SHA512},
// {SMD5}, {MD5} (base64 of the digest, then the salt), {CRYPT} (crypt(3)),
// and cleartext (compared as is). A malformed hash of a known scheme, an
// empty password or a NUL byte in it is kMismatch. Comparisons take the same
// time however much of the value matched.
PasswordMatch MatchPassword(std::string_view password, std::string_view stored);

// A salted crypt(3) hash of `password` (yescrypt, or SHA-512 where yescrypt
// is missing). "" when hashing fails or `password` holds a NUL byte.
std::string HashPassword(std::string_view password);
// True when `password` matches the crypt(3) `hash`, which may carry the
// kCryptPrefix. False for an empty hash, a NUL byte in either, or a hash
// crypt(3) does not know.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_IDENTITY_H_
