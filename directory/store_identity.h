// The names the embedded store gives its tree and its entries, and its
// users' passwords: the tree name a new store gets, the four entry classes,
// the password attribute, and the crypt(3) hashes that are all the store
// keeps of a password. The store's database layer, its backend and its
// administration each take these from here, so that none of them needs
// another's header.
#ifndef QUORBIX_DIRECTORY_STORE_IDENTITY_H_
#define QUORBIX_DIRECTORY_STORE_IDENTITY_H_

#include <string>
#include <string_view>

namespace quorbix::directory {

// The tree name of a store created without one.
inline constexpr char kDefaultTreeName[] = "QUORBIX_TREE";

// The entry classes, in their canonical spelling (NDS class names). An
// Organization is named O=, an Organizational Unit OU=, an application and a
// user CN=.
inline constexpr char kClassOrganization[] = "Organization";
inline constexpr char kClassOrganizationalUnit[] = "Organizational Unit";
inline constexpr char kClassApplication[] = "App:Application";
inline constexpr char kClassUser[] = "User";

// The attribute that carries a user's password. Its values outside the store
// are "{CRYPT}" and the crypt(3) hash; the prefix compares ignoring case.
inline constexpr char kPasswordAttribute[] = "userPassword";
inline constexpr std::string_view kCryptPrefix = "{CRYPT}";

// A salted crypt(3) hash of `password` (yescrypt, or SHA-512 where yescrypt
// is missing). "" when hashing fails or `password` holds a NUL byte.
std::string HashPassword(std::string_view password);
// True when `password` matches the crypt(3) `hash`, which may carry the
// kCryptPrefix. False for an empty hash, a NUL byte in either, or a hash
// crypt(3) does not know.
bool CheckPassword(std::string_view password, std::string_view hash);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_IDENTITY_H_
