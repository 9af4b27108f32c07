// The undo file of a run that changes objects:
// "quorbix-undo-YYYYMMDD-HHMMSS.ldif" in the working directory (the time the
// run started; "-2", "-3", ... before ".ldif" when that name exists), made
// on the first record, mode 0600, never through a symbolic link. It starts
// with LDIF comments (the command line, -p values masked, and the time) and
// holds one change record per changed object, each written out before the
// object's change may land, so a run that is killed leaves an undo for every
// change that may have landed. Records may be kept and written out together
// (Keep, then Flush); a flush with `sync` also puts them on the disk, before
// a store commit that syncs the changes they undo.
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
  // Keeps `record` to be written by the next Flush.
  void Keep(std::string_view record) {
    if (!failed_) kept_ += record;
  }
  // Writes the kept records out (making the file first when there is none
  // yet) and, with `sync`, waits until the file and its name are on the
  // disk. True when they are; false after the same line as Write, and false
  // from then on.
  bool Flush(bool sync, base::Console& console);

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
  std::string kept_;
  bool unsynced_ = false;    // written since the last sync
  bool nameSynced_ = false;  // the folder's entry of the file is on the disk
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_UNDO_FILE_H_
