/*
 * Owns the report FILE* from Open until destruction. Writes go through a sink that ignores each
 * call's result, and Finish later detects any lost write from the stream's error flag after
 * flushing.
 */
#include "driver/report_file.h"

#include <string>

#include "base/exit_status.h"
#include "base/file_open.h"

namespace quorbix::driver {

ReportFile::~ReportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ReportFile::Open(const char* path, base::Console& console) {
  std::string reason;
  // 0666 is the permission requested for a newly created file. The reason text is placed into the
  // error message.
  file_ = base::OpenOutputFile(path, base::OpenMode::kTruncate, 0666, &reason);
  if (file_ == nullptr) console.WriteError(std::string(path) + ": " + reason + "\n");
  return file_ != nullptr;
}

editing::TextSink ReportFile::Sink() {
  std::FILE* file = file_;
  // A failed write sets the stream's error flag, which Finish looks at.
  return [file](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); };
}

int ReportFile::Finish(base::Console& console) {
  if (file_ == nullptr) return base::kExitSuccess;
  // A failing fflush already counts as a failure; ferror also catches writes that failed earlier,
  // before the flush.
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    console.Write("\nFailed to write report file!");
    return base::kExitRunFailure;
  }
  return base::kExitSuccess;
}

}  // namespace quorbix::driver
