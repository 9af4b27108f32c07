// The embedded directory store as a Backend (backend.h): one SQLite file
// holding one tree (its name, application objects with their attributes,
// and entries of every other class, users among them). The implementation lives
// in store_backend.cc over the store's database layer (store_schema.h);
// creating and filling a store is store_admin.h's job.
#ifndef QUORBIX_DIRECTORY_STORE_BACKEND_H_
#define QUORBIX_DIRECTORY_STORE_BACKEND_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "directory/backend.h"

namespace quorbix::directory {

// Opens an existing store. kSuccess with `backend` set; kErrDirectoryMissing
// when there is no file at `path` (nothing is created); kErrSystemFailure
// when it cannot be read or is not a store.
//
// The store asks for a login when it holds a user or any entry with a
// password; Login checks the password against the entry's userPassword
// values (store_identity.h MatchPassword). When a login fails on a value in
// a scheme the store cannot check, `notice` (when set) gets one line that
// names the entry and the scheme, for the person at the prompt.
Code OpenStoreBackend(const std::string& path, std::unique_ptr<Backend>* backend,
                      std::function<void(std::string_view)> notice = {});

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_BACKEND_H_
