/*
 * Opens one append-mode log stream on the first stamped entry, then writes stamped lines and raw
 * text to it, tracking open and write failures in two flags. Write does the opening through
 * OpenOutputFile. WriteDirect and WriteDirectf write only once that has succeeded, so nothing
 * reaches the file before the first entry. WriteFailed flushes first, so buffered bytes that fail
 * to land are counted.
 */
#include "base/debug_log.h"

#include "base/file_open.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <vector>

namespace quorbix::base {
namespace {

std::string VFormat(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  // A first pass with a null buffer only measures. args is copied because a va_list can be walked
  // once, and the original is kept for the real formatting.
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  // An empty result or a formatting error gives an empty message.
  if (size <= 0) return {};
  std::vector<char> text(static_cast<size_t>(size) + 1);
  std::vsnprintf(text.data(), text.size(), format, args);
  return std::string(text.data(), static_cast<size_t>(size));
}

}  // namespace

DebugLog::DebugLog(Clock clock, std::function<void(std::string_view)> errorSink)
    : clock_(std::move(clock)), errorSink_(std::move(errorSink)) {}

DebugLog::~DebugLog() {
  if (stream_ != nullptr) std::fclose(stream_);
}

std::tm DebugLog::LocalTimeNow() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string DebugLog::FormatStamp(const std::tm& time) {
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%4d.%02d.%02d %02d:%02d",
                time.tm_year + 1900, time.tm_mon + 1, time.tm_mday,
                time.tm_hour, time.tm_min);
  return stamp;
}

void DebugLog::Write(const std::string& fileName, std::string_view label,
                     std::string_view message) {
  // After one failed open, every later entry returns here with no new try and no new report.
  if (stream_ == nullptr) {
    if (openFailed_) return;
    std::string reason;
    stream_ = OpenOutputFile(fileName, OpenMode::kAppend, 0600, &reason);
    if (stream_ == nullptr) {
      // Reported once: a run logs an entry per object, and a message for each
      // would bury the run's own output.
      openFailed_ = true;
      // Set as well, so that WriteFailed reports the entries lost to the failed open.
      writeFailed_ = true;
      std::string report = fileName + ": " + reason + "\n";
      if (errorSink_) {
        errorSink_(report);
      } else {
        std::fputs(report.c_str(), stderr);
      }
      return;
    }
  }
  // The clock is read once per entry, so each line carries the minute of its own write.
  std::string line = FormatStamp(clock_());
  line += ' ';
  line.append(label);
  line += ' ';
  line.append(message);
  line += '\n';
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size()) writeFailed_ = true;
}

void DebugLog::Writef(std::string_view label, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = VFormat(format, args);
  va_end(args);
  Write(kLogFileName, label, message);
}

void DebugLog::WriteDirect(std::string_view text) {
  if (stream_ == nullptr) return;
  if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) writeFailed_ = true;
}

void DebugLog::WriteDirectf(const char* format, ...) {
  if (stream_ == nullptr) return;
  va_list args;
  va_start(args, format);
  std::string text = VFormat(format, args);
  va_end(args);
  WriteDirect(text);
}

void DebugLog::Flush() {
  if (stream_ != nullptr && (std::fflush(stream_) != 0 || std::ferror(stream_))) {
    writeFailed_ = true;
  }
}

bool DebugLog::WriteFailed() {
  Flush();
  return writeFailed_;
}

void DebugLog::ResetForTest() {
  if (stream_ != nullptr) std::fclose(stream_);
  stream_ = nullptr;
  openFailed_ = false;
  writeFailed_ = false;
}

DebugLog& ProcessLog() {
  // Deliberately leaked: the runtime flushes the FILE at exit, after every
  // static destructor that might still log has run.
  static DebugLog* log = new DebugLog();
  return *log;
}

}  // namespace quorbix::base
