// The exit statuses of quorbix, and the request to end the run early.
#ifndef QUORBIX_BASE_EXIT_STATUS_H_
#define QUORBIX_BASE_EXIT_STATUS_H_

namespace quorbix::base {

enum ExitStatus : int {
  kExitSuccess = 0,        // everything the run was asked to do was done
  kExitRunFailure = 1,     // not all was done: an object not saved or not handled,
                           // a conflict given up, the report, log or undo file
                           // not written, the search failed
  kExitUsage = 2,          // the usage text or a parameter message: nothing searched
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
