// RunSettings: what the command line says about one run, filled before the
// search starts: the search, the tree, the verbosity, the positional count
// and the command line text, and the switches handed to editing with the
// request. One instance, made in main and handed in.
#ifndef QUORBIX_DRIVER_RUN_SETTINGS_H_
#define QUORBIX_DRIVER_RUN_SETTINGS_H_

#include <cstdint>
#include <string>

#include "editing/request.h"

namespace quorbix::driver {

struct RunSettings {
  // Argument count (program name included) less one per option argument.
  int32_t positionalCount = 0;
  editing::EditSwitches switches;  // -l -6 -7 -c -r
  int32_t searchScope = 1;         // -s sets 2
  std::string treeName;            // -t<tree>
  int32_t verbosity = 0;           // -v<n>
  bool preview = false;            // -n: everything but the writes

  // The command line for the debug log: arguments 1..n, each followed by one
  // blank, at most 255 characters, the value of -p masked.
  std::string commandLineText;
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_RUN_SETTINGS_H_
