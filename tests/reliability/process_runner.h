// Starting quorbix and quorbix-tree as processes under the conditions the
// reliability tests need: killed at a chosen moment, two at once, as an
// unprivileged user (so that file permissions count when the tests run as
// root), or with a limit on the size of the files they write (a full disk).
#ifndef QUORBIX_TESTS_RELIABILITY_PROCESS_RUNNER_H_
#define QUORBIX_TESTS_RELIABILITY_PROCESS_RUNNER_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/e2e/e2e_harness.h"

namespace quorbix::reliability {

struct Launch {
  std::string program;            // full path
  std::vector<std::string> args;  // after the program name
  std::string workDir;
  std::string setting;                   // QUORBIX_DIRECTORY
  std::string input;                     // standard input
  bool unprivileged = false;             // as root: run as user and group "nobody"
  std::optional<int64_t> fileSizeLimit;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored)
};

// One started process; its output goes to files until Wait() collects it.
class Process {
 public:
  explicit Process(const Launch& launch);
  ~Process();  // kills and reaps a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  void Kill();  // SIGKILL
  // What the process wrote to standard output so far (as its buffers let it
  // out), for watching its progress.
  std::string OutputSoFar() const;
  // Waits for the end. status: the exit status, or 128 + the signal.
  e2e::RunResult Wait();

 private:
  std::string scratch_;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Runs to the end.
e2e::RunResult RunToEnd(const Launch& launch);

std::string QuorbixPath();
std::string QuorbixTreePath();

// True when the tests run as root, so that an unprivileged run needs the
// user "nobody" (uid and gid 65534).
bool RunningAsRoot();
inline constexpr uid_t kNobody = 65534;

}  // namespace quorbix::reliability

#endif  // QUORBIX_TESTS_RELIABILITY_PROCESS_RUNNER_H_
