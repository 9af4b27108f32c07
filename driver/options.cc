/*
 * Turns the raw argument vector into run settings and into texts fit for printing. An option is
 * any argument starting with '-' or '/', and its second character, folded to lower case, picks it.
 * An argument "--" splits options from parameters: ArgumentsInPositionOrder moves the options
 * behind all parameters, and ParseOptions stops at "--", so both count positions the same way.
 * Every -p value is masked with eight stars in the log text, and WipePasswordArguments overwrites
 * it in place in the vector itself.
 */
#include "driver/options.h"
#include "base/ascii.h"

#include <algorithm>
#include <cctype>

namespace quorbix::driver {
namespace {

constexpr const char* kUsage[] = {
    "\nUsage: Quorbix <container> <name> <command> <category> <parameters> <options>...\n",
    "\nCommands: SET-Set, DEL-Delete, CHG-Change , RPT-Report",
    "\nCategory: OS, MEM, DISK, MACRO, REGKEY, REGVAL, TS, REGKEYREQ, REGVALREQ, ENVVARREQ\n",
    "\nExample: Quorbix ACME_TREE O=NYC Balwick* SET OS W2K LT 5 1 0",
    "\n         Set all apps named \"Balwick*\" not to run on WinXp",
    "\nExample: Quorbix ACME_TREE O=NYC Balwick* SET MEM GT 100",
    "\n         Set all apps named \"Balwick*\" to require 100Mb of RAM or more\n",
    "\nOptions: -s - Subtree mode, recurse all subcontainers starting at given container",
    "\n         -t - Use this tree instead, ie -tACME_TREE",
    "\n         -l - Turn on debug logging",
    "\n         -v - Verbosity level, ie -v0 .. -v9\n",
    "\n         -c - Turn off strict compare in reports\n",
    "\n         -6 - Manipulate ZEN6 attributes\n",
    "\n         -7 - Manipulate ZEN7 attributes\n",
    "\n         -r - Do not replace similar requirements. Leave them in place\n",
};

// An empty argument is no option, because its first character is the terminator; callers test this
// before reading argument[1].
bool IsOption(const char* argument) {
  return argument[0] == '-' || argument[0] == '/';
}

// Only valid after IsOption returned true, which guarantees argument[1] exists. Folding the case
// makes -P, /p and -p the same option.
char OptionLetter(const char* argument) {
  return base::AsciiLower(argument[1]);
}

}  // namespace

void PrintUsage(base::Console& console) {
  for (const char* line : kUsage) console.Write(line);
}

void PrintBanner(base::Console& console) {
  console.Write("\nQuorbix 1.6 " __DATE__ " " __TIME__ "\n");
  console.Write("Directory client layer: embedded store (SQLite) and LDAP (OpenLDAP libldap)\n\n");
}

// Reading argument[2] stays in bounds because the letter check already found a non-terminator at
// argument[1].
bool IsBarePasswordOption(const char* argument) {
  return IsOption(argument) && OptionLetter(argument) == 'p' && argument[2] == '\0';
}

// The limit is checked before an argument is added, so the last one may overshoot and is cut
// afterwards. Example: "O=NYC " is 6 characters; a 300-character argument plus its blank brings
// the text to 307, the loop stops, and resize keeps 6 + 249.
std::string BuildCommandLineText(int argc, const char* const* argv) {
  std::string text;
  for (int i = 1; i < argc && text.size() < kCommandLineTextLimit; ++i) {
    const char* argument = argv[i];
    if (IsOption(argument) && OptionLetter(argument) == 'p' && argument[2] != '\0') {
      // The option's own two characters are kept as typed, so "/Phidden" becomes "/P********". The
      // mask is eight stars whatever the password's length.
      text.append(argument, 2);
      text += "********";
    } else if (i > 1 && IsBarePasswordOption(argv[i - 1]) && !IsOption(argument)) {
      // A bare -p followed by another option masks nothing, so "-p -s" is printed unchanged.
      text += "********";   // the password given as the argument after a bare -p
    } else {
      text += argument;
    }
    text += ' ';
  }
  if (text.size() > kCommandLineTextLimit) text.resize(kCommandLineTextLimit);
  return text;
}

// Applies the same two tests as BuildCommandLineText but writes through argv, so each value keeps
// its length: "-psecret" becomes "-p******". Afterwards that argument is still a -p with a value,
// so the log text still masks it.
void WipePasswordArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* argument = argv[i];
    char* value = nullptr;
    if (IsOption(argument) && OptionLetter(argument) == 'p' && argument[2] != '\0') {
      value = argument + 2;
    } else if (i > 1 && IsBarePasswordOption(argv[i - 1]) && !IsOption(argument)) {
      value = argument;
    }
    for (; value != nullptr && *value != '\0'; ++value) *value = '*';
  }
}

// Accumulates in unsigned 32-bit arithmetic, so overflow wraps instead of being undefined:
// "4294967297" gives 1. A sign with no digits after it gives 0.
int32_t ReadNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint32_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10u + static_cast<uint32_t>(text[i] - '0');
  }
  // Negating in unsigned form and converting back gives the two's-complement value: "2" with a
  // minus sign becomes 4294967294, which reads back as -2.
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

// Example: "quorbix OU App1 -l CHG MACRO -- X old -ne" becomes "quorbix OU App1 CHG MACRO X old
// -ne -l". The command word is then argv[3], and "-ne" stays a parameter.
std::vector<const char*> ArgumentsInPositionOrder(int argc, const char* const* argv) {
  std::vector<const char*> ordered(argv, argv + argc);
  // The search starts past the program name when there is one. With argc 0 the range is empty and
  // argv comes back as it is.
  auto end = std::find_if(ordered.begin() + (argc > 0 ? 1 : 0), ordered.end(),
                          [](const char* argument) { return std::string_view(argument) == "--"; });
  if (end == ordered.end()) return ordered;
  std::vector<const char*> options;
  std::vector<const char*> positional = {argv[0]};
  for (auto it = ordered.begin() + 1; it != end; ++it) {
    (IsOption(*it) ? options : positional).push_back(*it);
  }
  positional.insert(positional.end(), end + 1, ordered.end());
  positional.insert(positional.end(), options.begin(), options.end());
  return positional;
}

// Works on the original order. In the example above, positionalCount starts at 10 and -l and "--"
// bring it to 8; "-ne" after "--" is neither counted nor applied.
void ParseOptions(int argc, const char* const* argv, RunSettings& settings) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (!IsOption(argument)) continue;
    --settings.positionalCount;
    if (std::string_view(argument) == "--") break;   // the rest are parameters
    // A lone '-' or '/' has already been counted above, but it has no letter to select anything.
    if (argument[1] == '\0') continue;
    const char* value = argument + 2;
    switch (OptionLetter(argument)) {
      case '6': settings.switches.zen6Mode = true; break;
      case '7': settings.switches.zen7Mode = true; break;
      case 'c': settings.switches.strictCompare = false; break;
      case 'l': settings.switches.debugLogging = true; break;
      case 'n': settings.preview = true; break;
      case 'r': settings.switches.replaceSimilar = false; break;
      case 's': settings.searchScope = 2; break;
      // The value may be empty: a bare "-t" sets an empty name, which the run flow treats as no
      // tree. A later -t replaces an earlier one.
      case 't': settings.treeName = value; break;
      case 'v':
        // A bare -v keeps the verbosity already set. Any other text goes through ReadNumber, so
        // "-vx" gives 0.
        if (*value != '\0') settings.verbosity = ReadNumber(value);
        break;
      default: break;  // -p, -u and unknown letters: accepted, no effect
    }
  }
}

}  // namespace quorbix::driver
