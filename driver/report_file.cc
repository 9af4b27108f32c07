#include "driver/report_file.h"

#include "base/exit_status.h"

namespace quorbix::driver {

ReportFile::~ReportFile() {
  if (file_ != nullptr) std::fclose(file_);
}

bool ReportFile::Open(const char* path) {
  file_ = std::fopen(path, "w");
  return file_ != nullptr;
}

editing::TextSink ReportFile::Sink() {
  std::FILE* file = file_;
  // A failed write sets the stream's error flag, which Finish looks at.
  return [file](std::string_view text) { std::fwrite(text.data(), 1, text.size(), file); };
}

int ReportFile::Finish(base::Console& console) {
  if (file_ == nullptr) return base::kExitSuccess;
  if (std::fflush(file_) != 0 || std::ferror(file_) != 0) {
    console.Write("\nFailed to write report file!");
    return base::kExitRunFailure;
  }
  return base::kExitSuccess;
}

}  // namespace quorbix::driver
