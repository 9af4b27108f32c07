// The run of quorbix from the command line to the exit status, once the
// directory object has been set up (and the user logged in).
#ifndef QUORBIX_DRIVER_RUN_FLOW_H_
#define QUORBIX_DRIVER_RUN_FLOW_H_

#include <optional>
#include <string_view>

#include "base/console.h"
#include "base/debug_log.h"
#include "directory/client.h"
#include "directory/ds.h"
#include "driver/run_settings.h"
#include "editing/request.h"

namespace quorbix::driver {

// Checks the argument count, prints the banner, reads the options, hands the
// log switch and the tree to `ds`, checks the command word, opens the report
// file for RPT, makes the request (MakeRequest) and runs the one search of
// the run with the request's handler. Returns the exit status; a failed
// search throws ExitRequest. The report file is closed before it returns or
// throws.
int RunFlow(int argc, const char* const* argv, RunSettings& settings,
            directory::DS& ds, base::Console& console, base::DebugLog& log);

// The command of a command word, ASCII case ignored: SET, DEL, RPT, CHG or
// DUMP; nullopt for any other word.
std::optional<editing::Command> CommandOfWord(std::string_view word);

// The request of the command line for `command`, with the options already
// read into `settings`: for DUMP the dump request; otherwise the request the
// builder of the category word argv[4] makes of the parameters from argv[5].
// nullopt after a message: "\nUnknown argument to <argv[3]>: <argv[4]>.
// Allowed ..." for a word that names no category, or the builder's message.
// REQUIRES: argc >= 5 unless `command` is DUMP.
std::optional<editing::Request> MakeRequest(editing::Command command, int argc,
                                            const char* const* argv,
                                            const RunSettings& settings,
                                            base::Console& console);

// The whole program over a client: sets up DS (its failures give their exit
// statuses, with no teardown), runs the flow, tears DS down.
int QuorbixMain(int argc, const char* const* argv, directory::DirectoryClient& client,
                base::Console& console, base::DebugLog& log);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_RUN_FLOW_H_
