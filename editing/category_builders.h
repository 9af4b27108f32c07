// The category parsers: each turns the parameters of one category (arguments
// 5 on) into one AOT record, publishes it as the run's current request and
// starts the object search with the handler that applies it.
//
// A parser, given the start index (5), the argument count and the argument
// vector:
//   1. prints the category's usage message and returns false when
//      positionalCount < 5;
//   2. sets currentCategory;
//   3. reads the parameters; a parameter at index i is present when
//      i < positionalCount (and i < argc); absent ones take their defaults.
//      The first invalid or missing required parameter prints its message
//      (each begins with "\n") and the parser returns false: no record is
//      published and no search runs;
//   4. prints the "\nPassed ..." line when verbosity >= 9;
//   5. sets currentRecord (the whole record), streamAttributeName, and for
//      MACRO chgOldText and chgNewText;
//   6. calls ds.SubTree(argv[1], argv[2], handler, searchScope) and returns
//      true when it returns. The handler is Dispatch, or DispatchChg for CHG
//      MACRO. SubTree's base::ExitRequest passes through.
//
// Steps 1 to 5 are the Build*Request functions below, usable without a
// search. Every message goes to the console handed in.
//
// Texts (names, values) are stored whole up to 255 bytes; a longer one is
// rejected with "\nText longer than 255 characters: %s".
#ifndef QUORBIX_EDITING_CATEGORY_PARSERS_H_
#define QUORBIX_EDITING_CATEGORY_PARSERS_H_

#include <cstdint>
#include <span>

#include "base/console.h"
#include "driver/run_settings.h"
#include "editing/edit_context.h"

namespace quorbix::editing {

// The longest text a record stores (the low byte of a counted string's count).
inline constexpr size_t kMaxRecordText = 255;

using CategoryParser = bool (*)(EditContext& ctx, int start, int argc,
                                const char* const* argv);

// OS os compare major minor build fourth -> OsRequirement 30/1, category 1.
// No OS name: the usage message. fourthPart is stored only with -6 or -7.
bool ParseOs(EditContext& ctx, int start, int argc, const char* const* argv);
// MEM compare megabytes -> MemoryRequirement 31/1, category 2.
bool ParseMem(EditContext& ctx, int start, int argc, const char* const* argv);
// DISK name compare size -> DiskRequirement 32/1, category 3 (compare GT
// when absent).
bool ParseDisk(EditContext& ctx, int start, int argc, const char* const* argv);
// CPU compare processor -> CpuRequirement 33/1, category 7 (an unknown
// processor name is stored as -1).
bool ParseCpu(EditContext& ctx, int start, int argc, const char* const* argv);
// MACRO name value [new] -> Macro 10/1, category 4, "App:Macros". No macro
// name: the usage message. Absent value and new text are " ".
bool ParseMacro(EditContext& ctx, int start, int argc, const char* const* argv);
// REGKEY key -> RegistryKey 6/1, category 5, "App:Registry Settings".
bool ParseRegKey(EditContext& ctx, int start, int argc, const char* const* argv);
// REGVAL key valuename value type flags -> RegistryValue 5/1 (flags not 0,
// with data) or 5/2, category 6, "App:Registry Settings". An absent value is
// the empty text. Type 1 data are hexadecimal digits (either case), anything
// else is rejected.
bool ParseRegVal(EditContext& ctx, int start, int argc, const char* const* argv);
// TS requirement show -> TerminalServerRequirement 44/1, category 8.
bool ParseTs(EditContext& ctx, int start, int argc, const char* const* argv);
// REGKEYREQ key exists show -> RegistryRequirement 36/1, category 9.
bool ParseRegKeyReq(EditContext& ctx, int start, int argc, const char* const* argv);
// REGVALREQ key valuename compare value type -> RegistryRequirement 36/3,
// category 6. No compare token: the usage message. An absent value is the
// empty text.
bool ParseRegValReq(EditContext& ctx, int start, int argc, const char* const* argv);
// ENVVARREQ name exists show -> EnvVarRequirement 35/1, category 10.
bool ParseEnvVarReq(EditContext& ctx, int start, int argc, const char* const* argv);

// The category words of the run flow, in the order they are tried (case is
// ignored by the caller): OS, MEM, DISK, CPU, MACRO, REGKEYREQ, REGVALREQ,
// ENVVARREQ, REGKEY, REGVAL, TS.
struct CategoryWord {
  const char* word;
  CategoryParser parser;
};
std::span<const CategoryWord> CategoryWords();

// Steps 1 to 5 of the parser of the same name: true with the request
// published into `settings`, false after a message (settings.currentRecord
// then unchanged).
using RequestBuilder = bool (*)(driver::RunSettings& settings,
                                base::Console& console, int start, int argc,
                                const char* const* argv);
bool BuildOsRequest(driver::RunSettings& settings, base::Console& console,
                    int start, int argc, const char* const* argv);
bool BuildMemRequest(driver::RunSettings& settings, base::Console& console,
                     int start, int argc, const char* const* argv);
bool BuildDiskRequest(driver::RunSettings& settings, base::Console& console,
                      int start, int argc, const char* const* argv);
bool BuildCpuRequest(driver::RunSettings& settings, base::Console& console,
                     int start, int argc, const char* const* argv);
bool BuildMacroRequest(driver::RunSettings& settings, base::Console& console,
                       int start, int argc, const char* const* argv);
bool BuildRegKeyRequest(driver::RunSettings& settings, base::Console& console,
                        int start, int argc, const char* const* argv);
bool BuildRegValRequest(driver::RunSettings& settings, base::Console& console,
                        int start, int argc, const char* const* argv);
bool BuildTsRequest(driver::RunSettings& settings, base::Console& console,
                    int start, int argc, const char* const* argv);
bool BuildRegKeyReqRequest(driver::RunSettings& settings, base::Console& console,
                           int start, int argc, const char* const* argv);
bool BuildRegValReqRequest(driver::RunSettings& settings, base::Console& console,
                           int start, int argc, const char* const* argv);
bool BuildEnvVarReqRequest(driver::RunSettings& settings, base::Console& console,
                           int start, int argc, const char* const* argv);

// A decimal number as the command line gives it: leading blanks skipped, one
// optional sign, digits up to the first other character; no digits give 0.
// Values beyond the int32 range are clamped to it.
int32_t ParseNumber(const char* text);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_CATEGORY_PARSERS_H_
