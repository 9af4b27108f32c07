// Opening the tool's own output files (the report, the debug log) in a
// working directory that other users may share: a symbolic link planted
// under the file's name is never followed, and only a regular file is
// written, so a run cannot be made to truncate or append to another file.
#ifndef QUORBIX_BASE_FILE_OPEN_H_
#define QUORBIX_BASE_FILE_OPEN_H_

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace quorbix::base {

enum class OpenMode {
  kTruncate,  // created when missing, emptied otherwise
  kAppend,    // created when missing, written at its end
};

// Opens `path` for writing as a stdio stream. A missing file is created with
// `permissions` (less the umask). Returns the stream, or nullptr with
// `*reason` set to a text for people:
//   "a symbolic link, not followed" when the last part of the path is one,
//   "not a regular file" for a device or a pipe,
//   strerror(EISDIR) for a directory,
//   strerror(errno) for any other failure.
// The file is never emptied or written before it is known to be a regular
// file that is not a link.
std::FILE* OpenOutputFile(const std::string& path, OpenMode mode, mode_t permissions,
                          std::string* reason);

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_FILE_OPEN_H_
