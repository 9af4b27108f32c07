// The embedded directory store as a Backend (backend.h): one SQLite file
// holding one tree (its name, containers, application objects with their
// attributes, user entries with password hashes). The implementation lives
// in store_backend.cc over the store's database layer (store_schema.h);
// creating and filling a store is store_admin.h's job.
#ifndef QUORBIX_DIRECTORY_STORE_BACKEND_H_
#define QUORBIX_DIRECTORY_STORE_BACKEND_H_

#include <memory>
#include <string>

#include "directory/backend.h"

namespace quorbix::directory {

// Opens an existing store. kSuccess with `backend` set; kErrDirectoryMissing
// when there is no file at `path` (nothing is created); kErrSystemFailure
// when it cannot be read or is not a store.
Code OpenStoreBackend(const std::string& path, std::unique_ptr<Backend>* backend);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_BACKEND_H_
