// quorbix: edits the requirement records of application objects in a
// directory tree. See the man page quorbix(1).
#include "directory/client.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "driver/run_flow.h"

int main(int argc, char** argv) {
  quorbix::base::StdConsole console;
  auto client = quorbix::directory::NewDirectoryClient(
      [&console](std::string_view line) { console.WriteError(line); });
  return quorbix::driver::QuorbixMain(argc, argv, *client, console,
                                      quorbix::base::ProcessLog());
}
