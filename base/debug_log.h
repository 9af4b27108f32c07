// The debug log: one process-wide text stream, "quorbix.log" in the working
// directory, opened for appending on the first entry and kept open until the
// process exits (the C runtime flushes and closes it then).
//
// An entry is one stamped line: "YYYY.MM.DD HH:MM <label> <message>\n", the
// message written unchanged (a message that begins with "\n" starts its text
// on the next line). Direct writes (hex dumps, record lists, notes) go into the
// same stream without stamp or label, and only while it is open.
//
// The file is opened without following a symbolic link and only when it is a
// regular file (base/file_open.h); one it creates gets mode 0600, as the log
// may hold object names and record contents. When it cannot be opened, the
// writer prints "<file>: <reason>\n" on standard error once, drops that entry
// and every later one, and OpenFailed() turns true. Write errors are not
// checked.
//
// Callers decide whether to log (each has its own switch); the writer itself
// always writes. Nothing here is thread-safe: the tool is single-threaded.
#ifndef QUORBIX_BASE_DEBUG_LOG_H_
#define QUORBIX_BASE_DEBUG_LOG_H_

#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

namespace quorbix::base {

// The name every caller passes; only the name of the first entry is used.
inline constexpr char kLogFileName[] = "quorbix.log";

class DebugLog {
 public:
  // Gives the local time of "now"; injected by tests.
  using Clock = std::function<std::tm()>;

  // Writes standard error reports through `errorSink` (stderr when empty).
  explicit DebugLog(Clock clock = LocalTimeNow,
                    std::function<void(std::string_view)> errorSink = {});
  DebugLog(const DebugLog&) = delete;
  DebugLog& operator=(const DebugLog&) = delete;
  // Flushes and closes the stream (the process-wide log is never destroyed
  // before exit, so the runtime closes it there).
  ~DebugLog();

  // Appends one stamped entry; opens `fileName` first when the stream is unset.
  void Write(const std::string& fileName, std::string_view label,
             std::string_view message);
  // Same, with kLogFileName.
  void Write(std::string_view label, std::string_view message) {
    Write(kLogFileName, label, message);
  }
  // printf-style convenience for the message part.
  void Writef(std::string_view label, const char* format, ...)
      __attribute__((format(printf, 3, 4)));

  // Direct write, no stamp and no label; dropped while the stream is unset.
  void WriteDirect(std::string_view text);
  void WriteDirectf(const char* format, ...)
      __attribute__((format(printf, 2, 3)));

  bool IsOpen() const { return stream_ != nullptr; }
  // True once an open failed (and was reported); no entry is written after.
  bool OpenFailed() const { return openFailed_; }
  void Flush();
  // Flushes, then tells whether an entry was lost: the file could not be
  // opened, or a write or flush failed (a full disk).
  bool WriteFailed();

  // Test-only: flushes and closes the stream and forgets a failed open, so
  // that the next entry opens the file named then (tests run in temporary
  // working directories).
  void ResetForTest();

  static std::tm LocalTimeNow();
  // "%4d.%02d.%02d %02d:%02d": the stamp of an entry.
  static std::string FormatStamp(const std::tm& time);

 private:
  std::FILE* stream_ = nullptr;
  bool writeFailed_ = false;
  bool openFailed_ = false;
  Clock clock_;
  std::function<void(std::string_view)> errorSink_;
};

// The one log of the process, made on first use and never destroyed, so that
// entries written during exit still reach the file.
DebugLog& ProcessLog();

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_DEBUG_LOG_H_
