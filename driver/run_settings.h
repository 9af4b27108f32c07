// RunSettings: the values of one run, filled from the command line before the
// search starts, plus the current request that the category parser builds and
// the object handlers read. One instance, made in main and handed in.
#ifndef QUORBIX_DRIVER_RUN_SETTINGS_H_
#define QUORBIX_DRIVER_RUN_SETTINGS_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace quorbix::driver {

enum Command : int32_t {
  kCommandDump = 0,
  kCommandSet = 1,
  kCommandDel = 2,
  kCommandRpt = 3,
  kCommandChg = 4,
};

// Category codes as stored in currentCategory (REGVAL and REGVALREQ share 6).
enum Category : int32_t {
  kCategoryNone = 0,
  kCategoryOs = 1,
  kCategoryMem = 2,
  kCategoryDisk = 3,
  kCategoryMacro = 4,
  kCategoryRegKey = 5,
  kCategoryRegVal = 6,
  kCategoryCpu = 7,
  kCategoryTs = 8,
  kCategoryRegKeyReq = 9,
  kCategoryRegValReq = 6,
  kCategoryEnvVarReq = 10,
};

struct RunSettings {
  int32_t currentCommand = kCommandDump;
  // Argument count (program name included) less one per option argument.
  int32_t positionalCount = 0;
  bool debugLogging = false;    // -l
  bool zen6Mode = false;        // -6
  bool zen7Mode = false;        // -7
  bool strictCompare = true;    // -c turns it off
  bool replaceSimilar = true;   // -r turns it off
  int32_t searchScope = 1;      // -s sets 2
  std::string treeName;         // -t<tree>
  int32_t verbosity = 0;        // -v<n>
  std::FILE* reportFile = nullptr;  // "quorbix.csv" during RPT

  // The current request, set by the category parser before the search.
  // currentRecord holds one whole AOT record (header and payload); empty
  // (nullopt) for DUMP.
  std::optional<std::vector<uint8_t>> currentRecord;
  int32_t currentCategory = kCategoryNone;
  std::string streamAttributeName;
  std::string chgOldText;
  std::string chgNewText;

  // Record number taken by SET before it adds a record; read by the
  // inventory tree repair.
  int32_t lastRecordNumber = 0;

  // The command line for the debug log: arguments 1..n, each followed by one
  // blank, at most 255 characters, the value of -p masked.
  std::string commandLineText;
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_RUN_SETTINGS_H_
