#include "base/file_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorbix::base {

std::FILE* OpenOutputFile(const std::string& path, OpenMode mode, mode_t permissions,
                          std::string* reason) {
  // O_NONBLOCK keeps a pipe planted under the name from holding the run up;
  // O_TRUNC is left out so that nothing is emptied before fstat has seen
  // what the name leads to.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (mode == OpenMode::kAppend) flags |= O_APPEND;
  int fd = open(path.c_str(), flags, permissions);
  if (fd < 0) {
    int error = errno;
    if (error == ELOOP) {
      *reason = "a symbolic link, not followed";
    } else if (error == ENXIO) {
      *reason = "not a regular file";  // a pipe or socket with no reader
    } else {
      *reason = std::strerror(error);
    }
    return nullptr;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) {
    *reason = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  if (!S_ISREG(status.st_mode)) {
    *reason = "not a regular file";
    close(fd);
    return nullptr;
  }
  if (mode == OpenMode::kTruncate && ftruncate(fd, 0) != 0) {
    *reason = std::strerror(errno);
    close(fd);
    return nullptr;
  }
  int fdFlags = fcntl(fd, F_GETFL);
  if (fdFlags >= 0) fcntl(fd, F_SETFL, fdFlags & ~O_NONBLOCK);
  std::FILE* stream = fdopen(fd, mode == OpenMode::kAppend ? "a" : "w");
  if (stream == nullptr) {
    *reason = std::strerror(errno);
    close(fd);
  }
  return stream;
}

}  // namespace quorbix::base
