// Which directory a run works on. The one reader of QUORBIX_DIRECTORY:
//   unset or empty            -> the store file "quorbix.db" in the working directory
//   ldap://, ldaps://, ldapi:// -> the LDAP server behind that URI, or the
//                                first that answers of several URIs
//                                separated by blanks
//   anything else             -> the path of a store file
#ifndef QUORBIX_DIRECTORY_BACKEND_CHOICE_H_
#define QUORBIX_DIRECTORY_BACKEND_CHOICE_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "directory/backend.h"

namespace quorbix::directory {

inline constexpr char kDirectoryVariable[] = "QUORBIX_DIRECTORY";
inline constexpr char kDefaultStoreFile[] = "quorbix.db";

struct DirectorySetting {
  enum Kind { kStoreFile, kLdap } kind = kStoreFile;
  std::string location;   // the store path or the URI
};

// Interprets a setting's text (the value of QUORBIX_DIRECTORY).
DirectorySetting ParseDirectorySetting(std::string_view text);
// Reads QUORBIX_DIRECTORY.
DirectorySetting ReadDirectorySetting();

// Opens the backend for `setting`. On failure returns the code and writes one
// line through `errorLine` naming the path (or URI) and, for a missing or
// unreadable store, the command that creates one.
Code OpenBackend(const DirectorySetting& setting,
                 const std::function<void(std::string_view)>& errorLine,
                 std::unique_ptr<Backend>* backend);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_BACKEND_CHOICE_H_
