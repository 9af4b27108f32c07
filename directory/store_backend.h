// The embedded directory store: one SQLite file holding one tree (its name,
// containers, application objects with their attributes, user entries with
// password hashes). Only store_backend.cc and store_admin.cc include
// <sqlite3.h>.
#ifndef QUORBIX_DIRECTORY_STORE_BACKEND_H_
#define QUORBIX_DIRECTORY_STORE_BACKEND_H_

#include <memory>
#include <string>
#include <string_view>

#include "directory/backend.h"

namespace quorbix::directory {

inline constexpr char kDefaultTreeName[] = "QUORBIX_TREE";

// Opens an existing store. kErrDirectoryMissing when there is no file at
// `path`; kErrSystemFailure when it cannot be read or is not a store.
Code OpenStoreBackend(const std::string& path, std::unique_ptr<Backend>* backend);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_BACKEND_H_
