// Request: what one run asks the object handlers to do. The run flow makes
// one before the search, from the command line (a category builder, or
// DumpRequest for DUMP), and hands it to the handlers, which only read it.
#ifndef QUORBIX_EDITING_REQUEST_H_
#define QUORBIX_EDITING_REQUEST_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorbix::editing {

enum Command : int32_t {
  kCommandDump = 0,
  kCommandSet = 1,
  kCommandDel = 2,
  kCommandRpt = 3,
  kCommandChg = 4,
};

// One code per category of the category table.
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
  kCategoryEnvVarReq = 10,
  kCategoryRegValReq = 11,
};

// The command-line switches that change how records are edited.
struct EditSwitches {
  bool zen6Mode = false;        // -6
  bool zen7Mode = false;        // -7
  bool strictCompare = true;    // -c turns it off
  bool replaceSimilar = true;   // -r turns it off
  bool debugLogging = false;    // -l
};

struct Request {
  Command command = kCommandDump;
  Category category = kCategoryNone;
  // One whole AOT record (header and payload); nullopt for DUMP.
  std::optional<std::vector<uint8_t>> record;
  // The stream attribute the record belongs in (and DUMP shows).
  std::string streamAttributeName;
  // CHG MACRO: the text looked for in the stored values and its replacement.
  std::string chgOldText;
  std::string chgNewText;
  EditSwitches switches;
};

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_REQUEST_H_
