// LDIF (RFC 2849) text <-> entries of the embedded store (store_admin.h).
// quorbix-tree import reads a file with ReadLdif and adds its entries in one
// transaction; quorbix-tree export writes ListEntries' result with WriteLdif.
// The LDIF syntax itself (lines, continuations, comments, base64) is handled
// by libldap's LDIF routines; this module maps records to entries.
//
// Mapping of a record to a StoreEntry:
//   dn: cn=App1,ou=Apps,o=NYC           name "CN=App1.OU=Apps.O=NYC"
//   objectClass organization            "Organization"         (dn o=...)
//               organizationalUnit      "Organizational Unit"  (dn ou=...)
//               appApplication          "App:Application"      (dn cn=...)
//               person, organizationalPerson, inetOrgPerson
//                                       "User"                 (dn cn=...)
//               top                     ignored
//   attribute names                     NdsAttributeName (appPlatform ->
//                                       "App:Platform"), case ignored
//   values                              by the attribute's syntax (SyntaxOf):
//                                       integers (decimal text) 8, streams
//                                       (any bytes) 21, texts 3
// The naming attribute (cn, ou, o) and objectClass are implied by the name
// and the class and are not kept among the attributes; so is a User's sn
// when it equals the cn. userPassword takes cleartext or "{CRYPT}..." values.
// Integer and stream attributes take one value each.
//
// Accepted: content records and "changetype: add" records, an optional
// "version: 1" line first, comments, continuation lines, "attr:: base64",
// the option ";binary". Rejected with an error: other changetypes, URL values
// ("attr:< file://..."), other attribute options.
#ifndef QUORBIX_DIRECTORY_LDIF_IO_H_
#define QUORBIX_DIRECTORY_LDIF_IO_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/store_admin.h"

namespace quorbix::directory {

// One entry read from LDIF, with the line of its dn (for later messages).
struct LdifRecord {
  StoreEntry entry;
  int64_t line = 0;
};

// Reads all records of `text`. On success returns true with `records` in file
// order. On the first error returns false, leaves `records` empty and sets
// `error` to "SOURCE:LINE: what is wrong", SOURCE being `sourceName` and LINE
// the 1-based line the problem was found on.
bool ReadLdif(std::string_view text, std::string_view sourceName, std::vector<LdifRecord>* records,
              std::string* error);

// Writes `entries` as LDIF: "version: 1", then one record per entry, each
// preceded by a blank line, in the given order (ListEntries' order puts
// parents first). Stream values are always base64; texts are base64 when
// they are not safe as plain LDIF text. Lines are folded at 78 columns.
// Returns false, with `error` naming the entry, when an entry's name or class
// has no LDAP form; `out` is then unchanged.
bool WriteLdif(std::span<const StoreEntry> entries, std::string* out, std::string* error);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_LDIF_IO_H_
