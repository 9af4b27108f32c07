/*
 * Checks the option parser, the masked command-line text, the in-place password wipe, ReadNumber
 * and both printed texts against literal expected values. Parse adds a program name and sets
 * positionalCount to the argument count, as ParseOptions requires. Each expected count is
 * therefore the given arguments plus one, minus the options.
 */
#include "driver/options.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorbix::driver {
namespace {

RunSettings Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quorbix");
  RunSettings settings;
  settings.positionalCount = static_cast<int32_t>(args.size());
  ParseOptions(static_cast<int>(args.size()), args.data(), settings);
  return settings;
}

TEST(ParseOptions, SwitchesAndValues) {
  // Nine arguments counting the program name, two of them options: 7. Upper-case letters and the
  // '/' form select the same switches as "-s" and "-l".
  RunSettings s = Parse({"O=NYC", "Balwick*", "set", "mem", "GT", "100", "-S", "/L"});
  EXPECT_EQ(s.positionalCount, 7);
  EXPECT_EQ(s.searchScope, 2);
  EXPECT_TRUE(s.switches.debugLogging);

  // Twelve arguments and seven options give 5. -p and -u count as options even though they change
  // nothing.
  s = Parse({"a", "b", "SET", "MEM", "-6", "-7", "-c", "-r", "-tACME_TREE", "-pSECRET", "-uadmin"});
  EXPECT_TRUE(s.switches.zen6Mode);
  EXPECT_TRUE(s.switches.zen7Mode);
  EXPECT_FALSE(s.switches.strictCompare);
  EXPECT_FALSE(s.switches.replaceSimilar);
  EXPECT_EQ(s.treeName, "ACME_TREE");
  EXPECT_EQ(s.positionalCount, 5);

  // With no options, these are the defaults RunSettings starts with.
  s = Parse({"a", "b", "SET", "MEM"});
  EXPECT_TRUE(s.switches.strictCompare);
  EXPECT_TRUE(s.switches.replaceSimilar);
  EXPECT_EQ(s.searchScope, 1);
  EXPECT_EQ(s.verbosity, 0);
}

TEST(ParseOptions, VerbosityValues) {
  struct Case {
    std::vector<const char*> options;
    int32_t verbosity;
  } cases[] = {
      {{"-v"}, 0},          {{"-vx"}, 0},         {{"-v12"}, 12},      {{"-v9", "-v"}, 9},
      {{"-v9", "-v3"}, 3},  {{"-v  7"}, 7},       {{"-v-2"}, -2},      {{"-v+4x"}, 4},
      {{"/V9"}, 9},
  };
  // Each case follows three positional arguments. The last option is printed on failure, because a
  // later -v replaces an earlier one, while a bare -v keeps the earlier value.
  for (const Case& c : cases) {
    std::vector<const char*> args = {"a", "b", "SET"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    EXPECT_EQ(Parse(args).verbosity, c.verbosity) << c.options.back();
  }
}

TEST(ParseOptions, LoneDashesAndUnknownLettersCountAsOptionsOnly) {
  // Eight arguments, three of them options with no known letter: 5. No switch leaves its default.
  RunSettings s = Parse({"a", "b", "SET", "MEM", "-", "/x", "-5"});
  EXPECT_EQ(s.positionalCount, 5);
  EXPECT_EQ(s.searchScope, 1);
  EXPECT_FALSE(s.switches.debugLogging);
}

TEST(ParseOptions, TreeOptionWithoutValueLeavesTreeEmpty) {
  // A bare -t stores an empty name rather than leaving the field unset; the second call shows the
  // last -t wins.
  EXPECT_EQ(Parse({"a", "b", "SET", "-t"}).treeName, "");
  EXPECT_EQ(Parse({"a", "b", "SET", "-tONE", "-tTWO"}).treeName, "TWO");
}

TEST(BuildCommandLineText, JoinsArgumentsEachFollowedByABlank) {
  const char* args[] = {"quorbix", "O=NYC", "Balwick*", "SET", "MEM", "GT", "100", "-l"};
  EXPECT_EQ(BuildCommandLineText(8, args), "O=NYC Balwick* SET MEM GT 100 -l ");
}

TEST(BuildCommandLineText, MasksThePassword) {
  // The trailing bare -p has no argument after it, so it appears as typed. Both the '-' and the
  // '/P' spellings get exactly eight stars.
  const char* args[] = {"quorbix", "O=NYC", "*", "DUMP", "-psecret", "/Phidden", "-p"};
  std::string text = BuildCommandLineText(7, args);
  EXPECT_EQ(text, "O=NYC * DUMP -p******** /P******** -p ");
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(BuildCommandLineText, MasksThePasswordAfterABareP) {
  // The "-s" after the bare "/p" is an option, so it is not taken as a password.
  const char* args[] = {"quorbix", "O=NYC", "*", "DUMP", "-p", "secret", "-l", "/p", "-s"};
  EXPECT_EQ(BuildCommandLineText(9, args), "O=NYC * DUMP -p ******** -l /p -s ");
}

TEST(WipePasswordArguments, OverwritesEveryPasswordValueInPlace) {
  // Backing argv with std::string buffers gives writable entries, so the wipe can be seen in words
  // afterwards.
  std::vector<std::string> words = {"quorbix", "O=NYC", "*", "DUMP", "-psecret",
                                    "-p",      "other", "-l", "/Pthird", "-p", "-s"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  WipePasswordArguments(static_cast<int>(argv.size()), argv.data());
  // Each value keeps its length in stars. The text built afterwards still shows eight stars per
  // value, since the wiped arguments are still -p values.
  EXPECT_EQ(words, (std::vector<std::string>{"quorbix", "O=NYC", "*", "DUMP", "-p******", "-p",
                                             "*****", "-l", "/P*****", "-p", "-s"}));
  EXPECT_EQ(BuildCommandLineText(static_cast<int>(argv.size()), argv.data()),
            "O=NYC * DUMP -p******** -p ******** -l /P******** -p -s ");
}

TEST(BuildCommandLineText, CutsAt255Characters) {
  // "O=NYC " is 6 characters, so 249 x's reach the 255 limit; "SET" is never reached.
  std::string longArgument(300, 'x');
  const char* args[] = {"quorbix", "O=NYC", longArgument.c_str(), "SET"};
  std::string text = BuildCommandLineText(4, args);
  EXPECT_EQ(text.size(), 255u);
  EXPECT_EQ(text, "O=NYC " + std::string(249, 'x'));
}

TEST(ReadNumber, ReadsLikeTheToolDoes) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"100", 100}, {"  42", 42}, {"-5", -5}, {"+7", 7}, {"12abc", 12},
               {"abc", 0},   {"", 0},      {"-", 0},   {"X", 0},  {"4294967297", 1}};
  // "4294967297" is 2^32 + 1, so the 32-bit accumulation wraps it to 1.
  for (const Case& c : cases) EXPECT_EQ(ReadNumber(c.text), c.value) << c.text;
}

TEST(PrintUsage, TheFifteenStrings) {
  base::StringConsole console;
  PrintUsage(console);
  EXPECT_EQ(console.Out(),
            "\nUsage: Quorbix <container> <name> <command> <category> <parameters> <options>...\n"
            "\nCommands: SET-Set, DEL-Delete, CHG-Change , RPT-Report"
            "\nCategory: OS, MEM, DISK, MACRO, REGKEY, REGVAL, TS, REGKEYREQ, REGVALREQ, ENVVARREQ\n"
            "\nExample: Quorbix ACME_TREE O=NYC Balwick* SET OS W2K LT 5 1 0"
            "\n         Set all apps named \"Balwick*\" not to run on WinXp"
            "\nExample: Quorbix ACME_TREE O=NYC Balwick* SET MEM GT 100"
            "\n         Set all apps named \"Balwick*\" to require 100Mb of RAM or more\n"
            "\nOptions: -s - Subtree mode, recurse all subcontainers starting at given container"
            "\n         -t - Use this tree instead, ie -tACME_TREE"
            "\n         -l - Turn on debug logging"
            "\n         -v - Verbosity level, ie -v0 .. -v9\n"
            "\n         -c - Turn off strict compare in reports\n"
            "\n         -6 - Manipulate ZEN6 attributes\n"
            "\n         -7 - Manipulate ZEN7 attributes\n"
            "\n         -r - Do not replace similar requirements. Leave them in place\n");
}

TEST(PrintBanner, BlankLineProgramLineClientLineBlankLine) {
  base::StringConsole console;
  PrintBanner(console);
  const std::string& out = console.Out();
  // The banner contains the build date and time, so only its start, its end and its four line
  // breaks are checked.
  EXPECT_EQ(out.rfind("\nQuorbix 1.6 ", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 4);
}

}  // namespace
}  // namespace quorbix::driver
