// The command line of quorbix: the usage text, the banner, the options and
// the command line text for the debug log.
//
// Positions are counted over all arguments, options included: an argument
// that begins with '-' or '/' is an option wherever it stands, and lowers
// positionalCount by one. The second character, folded to lower case,
// selects it; a value follows the letter in the same argument (-tACME_TREE,
// -v9). Unknown letters, or none, are accepted and change nothing else.
#ifndef QUORBIX_DRIVER_OPTIONS_H_
#define QUORBIX_DRIVER_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "driver/run_settings.h"

namespace quorbix::driver {

// commandLineText holds at most this many characters.
inline constexpr size_t kCommandLineTextLimit = 255;

// The fifteen strings of the usage text, printed one after the other.
void PrintUsage(base::Console& console);
// The banner: a blank line, the program line, the directory client line, a
// blank line.
void PrintBanner(base::Console& console);

// Arguments 1..argc-1, each followed by one blank, cut to 255 characters;
// the value of -p ("-pVALUE", or the argument after a bare "-p" that is not
// an option itself) is shown as "********" so no password reaches a log.
std::string BuildCommandLineText(int argc, const char* const* argv);

// Overwrites every -p value (the same arguments BuildCommandLineText masks)
// with '*' of the same length in the process's own argument vector, so that
// other users' ps(1) and /proc no longer show it. Arguments keep their
// length, so the command line reads the same way otherwise.
void WipePasswordArguments(int argc, char** argv);

// Applies every option of argv[1..argc-1] to `settings` and lowers
// settings.positionalCount by one per option; "--" counts as one and ends
// the options. REQUIRES: positionalCount was set to argc.
void ParseOptions(int argc, const char* const* argv, RunSettings& settings);

// The argument "--" ends the options: every argument after it is positional,
// whatever its first character. When argv holds "--", the arguments in the
// order the positions are counted in: argv[0], the positional arguments
// before "--", every argument after it, then the options before it ("--"
// itself dropped). Without "--", argv unchanged.
std::vector<const char*> ArgumentsInPositionOrder(int argc, const char* const* argv);

// A decimal number as the tool reads numbers: leading blanks, one optional
// sign, digits up to the first other character; no digits give 0. Values
// beyond 32 bits wrap as a 32-bit integer would.
int32_t ReadNumber(std::string_view text);

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_OPTIONS_H_
