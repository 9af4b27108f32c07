// quorbix-tree apply [-c] FILE: applies the LDIF change records of FILE ("-":
// standard input) to the store, each record whole or not at all, with LDAP's
// rules (store_apply.h); an undo file of quorbix is such a file. The first
// record that fails ends the command ("<file>:<line>: <dn>: <why>" on
// standard error) unless -c is given, which goes on with the next record.
// Ends with "Applied A records, failed F\n" on standard output; the status
// is kTreeExitFailure when a record failed or the file cannot be read.
#ifndef QUORBIX_DRIVER_TREE_APPLY_H_
#define QUORBIX_DRIVER_TREE_APPLY_H_

#include <istream>
#include <string_view>

#include "base/console.h"
#include "directory/backend_choice.h"

namespace quorbix::driver {

int TreeApply(const directory::DirectorySetting& setting, std::string_view path,
              bool continueOnFailure, std::istream& input, base::Console& console);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_TREE_APPLY_H_
