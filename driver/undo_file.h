// The undo file of a run that changes objects:
// "quorbix-undo-YYYYMMDD-HHMMSS.ldif" in the working directory (the time the
// run started; "-2", "-3", ... before ".ldif" when that name exists), made
// on the first record, mode 0600, never through a symbolic link. It starts
// with LDIF comments (the command line, -p values masked, and the time) and
// holds one change record per changed object, each written out before the
// object's change is sent, so a run that is killed leaves an undo for every
// change that may have landed.
#ifndef QUORBIX_DRIVER_UNDO_FILE_H_
#define QUORBIX_DRIVER_UNDO_FILE_H_

#include <ctime>
#include <string>
#include <string_view>

#include "base/console.h"

namespace quorbix::driver {

class UndoFile {
 public:
  // `commandLine`: the run's command line as the debug log shows it.
  UndoFile(std::string commandLine, std::time_t started);
  ~UndoFile();
  UndoFile(const UndoFile&) = delete;
  UndoFile& operator=(const UndoFile&) = delete;

  // Writes `record` whole (making the file first when there is none yet).
  // True when it reached the file; false after one line on standard error
  // ("Cannot write the undo file <name>: <reason>; no more objects are
  // changed"), and false from then on without writing.
  bool Write(std::string_view record, base::Console& console);

  // The file's name once it was made; empty before.
  const std::string& Name() const { return name_; }
  bool Failed() const { return failed_; }

 private:
  bool Make(base::Console& console);
  bool WriteAll(std::string_view text);
  bool Fail(base::Console& console, const std::string& reason);

  std::string commandLine_;
  std::time_t started_;
  std::string name_;
  int fd_ = -1;
  bool failed_ = false;
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_UNDO_FILE_H_
