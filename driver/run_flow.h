// The run of quorbix from the command line to the exit status, once the
// directory object has been set up (and the user logged in).
#ifndef QUORBIX_DRIVER_RUN_FLOW_H_
#define QUORBIX_DRIVER_RUN_FLOW_H_

#include "directory/client.h"
#include "directory/ds.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "driver/run_settings.h"

namespace quorbix::driver {

inline constexpr char kReportFileName[] = "quorbix.csv";

// Checks the argument count, prints the banner, reads the options, hands the
// log switch and the tree to `ds`, checks the command word, opens the report
// file for RPT and runs the category parser (or DUMP). Returns the exit
// status; a failed search throws ExitRequest. The report file is closed
// before it returns or throws.
int RunFlow(int argc, const char* const* argv, RunSettings& settings,
            directory::DS& ds, base::Console& console, base::DebugLog& log);

// The whole program over a client: sets up DS (its failures give their exit
// statuses, with no teardown), runs the flow, tears DS down.
int QuorbixMain(int argc, const char* const* argv, directory::DirectoryClient& client,
                base::Console& console, base::DebugLog& log);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_RUN_FLOW_H_
