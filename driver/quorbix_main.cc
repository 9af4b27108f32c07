// quorbix: edits the requirement records of application objects in a
// directory tree. See the man page quorbix(1).
#include <sys/prctl.h>
#include <sys/resource.h>

#include "directory/client.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "driver/options.h"
#include "driver/run_flow.h"

int main(int argc, char** argv) {
  // A core dump or another process of the same user reading this one's
  // memory could find the password: neither is allowed.
  rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // -p is accepted and ignored; its value leaves the argument vector at once
  // (the log's command line masks it from the start anyway).
  quorbix::driver::WipePasswordArguments(argc, argv);
  quorbix::base::StdConsole console;
  auto client = quorbix::directory::NewDirectoryClient(
      [&console](std::string_view line) { console.WriteError(line); });
  return quorbix::driver::QuorbixMain(argc, argv, *client, console,
                                      quorbix::base::ProcessLog());
}
