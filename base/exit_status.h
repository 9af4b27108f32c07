// The exit statuses of quorbix, and the request to end the run early.
#ifndef QUORBIX_BASE_EXIT_STATUS_H_
#define QUORBIX_BASE_EXIT_STATUS_H_

namespace quorbix::base {

enum ExitStatus : int {
  kExitSuccess = 0,        // normal end; also after usage and parameter messages
  kExitRunFailure = 1,     // report file cannot be opened; the search failed
  kExitSetupFailure = 3,   // the directory set-up failed
  kExitLoginRefused = 4,   // the login was refused
};

// Thrown where the run must end at once (directory set-up, login, a failed
// search) after the message has been printed; main catches it, so that the
// teardown and the flushing of files happen in one place.
struct ExitRequest {
  int status;
};

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_EXIT_STATUS_H_
