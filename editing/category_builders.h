// The category builders: each turns the parameters of one category
// (arguments 5 on) into one AOT record. The category table (category_table.h)
// names each builder's word, stream attribute and similarity rule; the run
// flow calls a builder through BuildRequest, which completes the request.
//
// A builder, given the RequestInput and the console:
//   1. prints the category's usage message and returns nullopt when
//      positionalCount < start;
//   2. reads the parameters; a parameter at index i is present when
//      i < positionalCount (and i < argc); absent ones take their defaults.
//      The first invalid or missing required parameter prints its message
//      (each begins with "\n") and the builder returns nullopt;
//   3. prints the "\nPassed ..." line when verbosity >= 9;
//   4. returns a Request holding the record and, for MACRO, chgOldText and
//      chgNewText. Command, category, stream attribute and switches are left
//      for BuildRequest to fill in.
//
// Texts (names, values) are stored whole up to 255 bytes; a longer one is
// rejected with "\nText longer than 255 characters: %s".
#ifndef QUORBIX_EDITING_CATEGORY_BUILDERS_H_
#define QUORBIX_EDITING_CATEGORY_BUILDERS_H_

#include <cstdint>
#include <optional>

#include "base/console.h"
#include "editing/request.h"

namespace quorbix::editing {

// What a builder reads: the run's command and switches, the verbosity, and
// the command line with the count of its positional arguments (program name
// included, options excluded).
struct RequestInput {
  Command command = kCommandSet;
  EditSwitches switches;
  int32_t verbosity = 0;
  int32_t positionalCount = 0;
  int start = 5;
  int argc = 0;
  const char* const* argv = nullptr;
};

using RequestBuilder = std::optional<Request> (*)(const RequestInput& input,
                                                  base::Console& console);

// OS os compare major minor build fourth -> OsRequirement 30/1. No OS name:
// the usage message. fourthPart is stored only with -6 or -7.
std::optional<Request> BuildOsRequest(const RequestInput& input, base::Console& console);
// MEM compare megabytes -> MemoryRequirement 31/1.
std::optional<Request> BuildMemRequest(const RequestInput& input, base::Console& console);
// DISK name compare size -> DiskRequirement 32/1 (compare GT when absent).
std::optional<Request> BuildDiskRequest(const RequestInput& input, base::Console& console);
// CPU compare processor -> CpuRequirement 33/1 (an unknown processor name is
// stored as -1).
std::optional<Request> BuildCpuRequest(const RequestInput& input, base::Console& console);
// MACRO name value [new] -> Macro 10/1; value and new are chgOldText and
// chgNewText. No macro name: the usage message. Absent value and new text
// are " ".
std::optional<Request> BuildMacroRequest(const RequestInput& input, base::Console& console);
// REGKEY key -> RegistryKey 6/1.
std::optional<Request> BuildRegKeyRequest(const RequestInput& input, base::Console& console);
// REGVAL key valuename value type flags -> RegistryValue 5/1 (flags not 0,
// with data) or 5/2. An absent value is the empty text. Type 1 data are
// hexadecimal digits (either case), anything else is rejected.
std::optional<Request> BuildRegValRequest(const RequestInput& input, base::Console& console);
// TS requirement show -> TerminalServerRequirement 44/1.
std::optional<Request> BuildTsRequest(const RequestInput& input, base::Console& console);
// REGKEYREQ key exists show -> RegistryRequirement 36/1.
std::optional<Request> BuildRegKeyReqRequest(const RequestInput& input,
                                             base::Console& console);
// REGVALREQ key valuename compare value type -> RegistryRequirement 36/3. No
// compare token: the usage message. An absent value is the empty text.
std::optional<Request> BuildRegValReqRequest(const RequestInput& input,
                                             base::Console& console);
// ENVVARREQ name exists show -> EnvVarRequirement 35/1.
std::optional<Request> BuildEnvVarReqRequest(const RequestInput& input,
                                             base::Console& console);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_CATEGORY_BUILDERS_H_
