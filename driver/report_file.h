// The report file of RPT ("quorbix.csv" in the working directory): opened by
// the run flow before the search, written through the sink it hands the
// report writer, checked at the end of the run and closed however the run
// ends.
#ifndef QUORBIX_DRIVER_REPORT_FILE_H_
#define QUORBIX_DRIVER_REPORT_FILE_H_

#include <cstdio>

#include "base/console.h"
#include "editing/record_text.h"

namespace quorbix::driver {

inline constexpr char kReportFileName[] = "quorbix.csv";

class ReportFile {
 public:
  ReportFile() = default;
  // Closes the file when it is open.
  ~ReportFile();
  ReportFile(const ReportFile&) = delete;
  ReportFile& operator=(const ReportFile&) = delete;

  // Creates (or empties) the file at `path` for writing: true when it is
  // open. A symbolic link under the name is not followed and only a regular
  // file is emptied (base/file_open.h). On failure prints
  // "<path>: <reason>\n" on standard error and returns false; the caller
  // prints the run's own message. REQUIRES: not open yet.
  bool Open(const char* path, base::Console& console);
  bool IsOpen() const { return file_ != nullptr; }

  // A sink that writes its text into the file. REQUIRES: IsOpen(); the sink
  // must not be used after this object is gone.
  editing::TextSink Sink();

  // Writes out what is still buffered. A report that could not be written
  // whole (a full disk) must not pass for the whole one: then prints
  // "\nFailed to write report file!" and returns base::kExitRunFailure.
  // base::kExitSuccess otherwise, and when the file is not open.
  int Finish(base::Console& console);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_REPORT_FILE_H_
