// Placeholder until this module is written: every open fails.
#include "directory/store_backend.h"

namespace quorbix::directory {

Code OpenStoreBackend(const std::string&, std::unique_ptr<Backend>*) {
  return kErrSystemFailure;
}

}  // namespace quorbix::directory
