// quorbix-tree: administration of the embedded store (store_admin.h).
//
//   quorbix-tree init [--tree NAME]           create the store
//   quorbix-tree import [--tree NAME] [-c] FILE
//                                             add the entries of an LDIF file
//                                             ("-": standard input)
//   quorbix-tree export [--operational] [BASE] [+]
//                                             the tree (or BASE's subtree) as
//                                             LDIF on standard output
//   quorbix-tree show [BASE]                  the application objects with
//                                             their requirement records
//   quorbix-tree apply [-c] FILE              apply LDIF change records (an
//                                             undo file of quorbix), tree_apply.h
//
// The store is the file QUORBIX_DIRECTORY names (read once, in main, with
// ReadDirectorySetting); an LDAP URI there is an error for this program.
// Results go to the console's standard output, messages about failures to
// its standard error.
//
// Exit statuses: kTreeExitSuccess; kTreeExitFailure for every failure of a
// command (the message says what); kTreeExitUsage for command-line errors
// found by the parser (the parser's message and a hint at --help).
#ifndef QUORBIX_DRIVER_TREE_COMMANDS_H_
#define QUORBIX_DRIVER_TREE_COMMANDS_H_

#include <istream>
#include <string>
#include <string_view>

#include "directory/backend_choice.h"
#include "base/console.h"

namespace quorbix::driver {

enum TreeExitStatus : int {
  kTreeExitSuccess = 0,
  kTreeExitFailure = 1,
  kTreeExitUsage = 2,
};

inline constexpr char kDefaultTreeName[] = "QUORBIX_TREE";

// The whole program: parses `argc`/`argv` and runs the command on the store
// `setting` names. `input` is standard input (for "import -").
int RunTreeProgram(int argc, const char* const* argv, const directory::DirectorySetting& setting,
                   std::istream& input, base::Console& console);

// The commands, each given the store's setting.
//
// Creates the store with an empty tree. Fails when a file exists there.
int TreeInit(const directory::DirectorySetting& setting, std::string_view treeName,
             base::Console& console);
// Reads the LDIF at `path` ("-": `input`) and adds all its entries in one
// transaction, creating the store (with tree `treeName`) when it is missing.
// Without `continueOnError`, on any error nothing is added, and a store
// created by this call is removed. With it, a record that cannot be read or
// an entry that cannot be added (missing parent, taken name, bad values) is
// reported as "FILE:LINE: ..." on standard error and passed over, the others
// are added, and the summary line counts both; kTreeExitFailure when any
// was passed over. A failure of the store itself still adds nothing.
int TreeImport(const directory::DirectorySetting& setting, std::string_view path,
               std::string_view treeName, bool continueOnError, std::istream& input,
               base::Console& console);
// Writes the entries at and below `base` (NDS name; all when empty) as LDIF,
// with the operational attributes only when `operational` is set.
int TreeExport(const directory::DirectorySetting& setting, std::string_view base,
               bool operational, base::Console& console);
// Writes, for each application object at and below `base`, its attributes
// and stream contents as ShowApplication (tree_show.h) renders them.
int TreeShow(const directory::DirectorySetting& setting, std::string_view base, base::Console& console);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_TREE_COMMANDS_H_
