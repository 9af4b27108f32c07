// quorbix given extreme command lines: thousands of arguments, arguments of
// 100,000 characters, and names, patterns and values outside ASCII. Each
// must end with the tool's own clear answer and change nothing it should not.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";
constexpr char kAerger[] = "CN=\xC3\x84rger.OU=Apps.O=NYC";                            // Ärger
constexpr char kJapanese[] = "CN=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E.OU=Apps.O=NYC";  // 日本語
constexpr char kCafe[] =
    "CN=Caf\xC3\xA9 Tools.OU=B\xC3\xBC"
    "cher.O=NYC";  // Café Tools, Bücher
constexpr char kInventory[] = "App:Inventory";

// A 100,000-character run of 'A' used as the oversized container, pattern, category, macro value,
// tree name and log argument in the cases below.
const std::string kLong(100000, 'A');

// Builds four applications, App1 and two others under OU=Apps and one under a second non-ASCII
// unit, each with an appInventory holding one MEM GT 100 record. Every later check treats GT 100
// as proof that an object was left alone.
std::string Fixture() {
  e2e::LdifBuilder ldif;
  ldif.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
  ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
      .Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
  ldif.Application("cn=\xC3\x84rger,ou=Apps,o=NYC", "\xC3\x84rger")
      .Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
  ldif.Application("cn=\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E,ou=Apps,o=NYC",
                   "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E")
      .Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
  ldif.Unit(
      "ou=B\xC3\xBC"
      "cher,o=NYC",
      "B\xC3\xBC"
      "cher");
  ldif.Application(
          "cn=Caf\xC3\xA9 Tools,ou=B\xC3\xBC"
          "cher,o=NYC",
          "Caf\xC3\xA9 Tools")
      .Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
  return ldif.Ldif();
}

// Expected stdout for one searched container: the subtree header and the hit count.
// Searching("OU=Apps.O=NYC", 1) + Processing(kApp1) is the whole output of a SET that matched App1
// and nothing else.
std::string Searching(const std::string& container, int found) {
  return "\nSearching subtree " + container +
         "\nTotal objects found in search: " + std::to_string(found);
}
std::string Processing(const std::string& object) { return "\nProcessing " + object + ":\n\n"; }

// head is taken by value, so the caller's vector is untouched. Repeated(setApp1, "-s", 5000)
// yields the 6 base arguments followed by 5000 copies of "-s", then any tail.
std::vector<std::string> Repeated(std::vector<std::string> head, const std::string& word, int count,
                                  std::vector<std::string> tail = {}) {
  head.insert(head.end(), static_cast<size_t>(count), word);
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

class BadArgumentsTest : public testing::TestWithParam<e2e::DirectoryKind> {
 protected:
  // A missing LDAP server skips the test, while a store that fails to build fails it, because the
  // store needs nothing outside the process.
  void SetUp() override {
    std::string why;
    directory_ = e2e::E2eDirectory::Make(GetParam(), Fixture(), &why);
    if (directory_ == nullptr && GetParam() == e2e::DirectoryKind::kLdap) GTEST_SKIP() << why;
    ASSERT_NE(directory_, nullptr) << why;
  }
  std::optional<Bytes> Inventory(const std::string& object) {
    return directory_->Stream(object, kInventory);
  }
  std::unique_ptr<e2e::E2eDirectory> directory_;
};

// status 2 marks a command rejected before any search. The test then requires an empty stderr,
// whereas statuses 0 and 1 require the "Objects found: " summary.
struct ArgumentCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::string out;   // the whole output after the banner
  bool app1Changed;  // App1's MEM record becomes GT 5
};

// Statuses split three ways. 0 with `applied` means the oversized argument was accepted and App1
// still got GT 5. 1 means the run reached the directory and failed there. 2 means argument
// checking refused the command.
std::vector<ArgumentCase> ArgumentCases() {
  const std::vector<std::string> setApp1 = {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "5"};
  const std::string applied = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1);
  return {
      {"FiveThousandOptions", Repeated(setApp1, "-s", 5000), 0, applied, true},
      {"FiveThousandParameters", Repeated(setApp1, "extra", 5000), 0, applied, true},
      {"LongContainer",
       {kLong, "App1", "SET", "MEM", "GT", "5"},
       1,
       "\nSearching subtree " + kLong + "\nNWDSSearch: Error: FFFFFDA7 (-601)",
       false},
      {"LongPatternDoesNotFitTheFilter",
       {"OU=Apps.O=NYC", kLong, "SET", "MEM", "GT", "5"},
       1,
       "\nNWDSPutFilter: Error FFFFFF89",
       false},
      {"LongMacroValue",
       {"OU=Apps.O=NYC", "App1", "SET", "MACRO", "X", kLong},
       2,
       "\nText longer than 255 characters: " + kLong,
       false},
      {"LongCategory",
       {"OU=Apps.O=NYC", "App1", "SET", kLong, "GT", "5"},
       2,
       "\nUnknown argument to SET: " + kLong +
           ". Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ",
       false},
      {"LongTreeName",
       {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "5", "-t" + kLong},
       0,
       applied,
       true},
      {"LongVerbosity",
       {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "5", "-v" + std::string(100000, '9')},
       0,
       applied,
       true},
  };
}

// Runs only on the store: the cases are about the command line.
class ExtremeArguments : public testing::TestWithParam<ArgumentCase> {};

// Each case builds a fresh store from Fixture(), so no case sees edits left by another.
TEST_P(ExtremeArguments, EndWithTheToolsOwnAnswer) {
  const ArgumentCase& c = GetParam();
  std::string why;
  auto directory = e2e::E2eDirectory::Make(e2e::DirectoryKind::kStore, Fixture(), &why);
  ASSERT_NE(directory, nullptr) << why;
  e2e::RunResult result = e2e::RunQuorbix(*directory, c.args);
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.out, c.out);
  // A run that searched ends with its summary; a rejected one says nothing more.
  if (c.status == 2) {
    EXPECT_EQ(result.err, "");
  } else {
    EXPECT_TRUE(result.err.starts_with("Objects found: ")) << result.err;
  }
  // App1 must hold GT 5 exactly when app1Changed is set, and the three other applications must
  // keep GT 100 in every case. This shows a bad command never edits the wrong object.
  EXPECT_EQ(directory->Stream(kApp1, kInventory),
            e2e::AotFile({Mem(kGT, c.app1Changed ? 5 : 100)}));
  for (const char* other : {kAerger, kJapanese, kCafe}) {
    EXPECT_EQ(directory->Stream(other, kInventory), e2e::AotFile({Mem(kGT, 100)})) << other;
  }
}

// Each case's name field becomes its gtest name, so a failure points to the argument shape that
// caused it.
INSTANTIATE_TEST_SUITE_P(Cases, ExtremeArguments, testing::ValuesIn(ArgumentCases()),
                         [](const testing::TestParamInfo<ArgumentCase>& row) {
                           return std::string(row.param.name);
                         });

// Passes a 100,000-character log argument followed by 3000 "x" arguments. The logged command line
// must be cut to 255 characters.
TEST(ExtremeArgumentsWithLog, TheLoggedCommandLineStaysShort) {
  std::string why;
  auto directory = e2e::E2eDirectory::Make(e2e::DirectoryKind::kStore, Fixture(), &why);
  ASSERT_NE(directory, nullptr) << why;
  e2e::RunResult result = e2e::RunQuorbix(
      *directory,
      Repeated({"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "5", "-l", kLong}, "x", 3000));
  EXPECT_EQ(result.status, 0);
  ASSERT_TRUE(result.log.has_value());
  // The log line is taken from " Commandline " up to the next newline.
  size_t at = result.log->find(" Commandline ");
  ASSERT_NE(at, std::string::npos) << *result.log;
  size_t end = result.log->find('\n', at);
  // shown is 35 characters long, so the expected line is those 35 plus the first 220 'A's, 255
  // characters in all; none of the trailing "x" arguments appear.
  const std::string shown = "OU=Apps.O=NYC App1 SET MEM GT 5 -l ";
  EXPECT_EQ(result.log->substr(at, end - at),
            " Commandline " + shown + kLong.substr(0, 255 - shown.size()));
}

// Inherits BadArgumentsTest's SetUp, so each test below runs once against the store and once
// against LDAP.
class NonAsciiTest : public BadArgumentsTest {};

// The runs share one directory and depend on order: the MACRO report at the end finds only the
// macro set in the run just before it.
TEST_P(NonAsciiTest, NamesAndPatternsOutsideAsciiFindAndEditTheirObjects) {
  e2e::RunResult result =
      e2e::RunQuorbix(*directory_, {"OU=Apps.O=NYC", "\xC3\x84rger", "SET", "MEM", "GT", "5"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Searching("OU=Apps.O=NYC", 1) + Processing(kAerger));
  EXPECT_EQ(Inventory(kAerger), e2e::AotFile({Mem(kGT, 5)}));

  // A prefix pattern ending in '*', searched from the organization root, must match exactly one
  // application across both units.
  result = e2e::RunQuorbix(*directory_,
                           {"O=NYC", "\xE6\x97\xA5\xE6\x9C\xAC*", "SET", "MEM", "LT", "6", "-s"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Searching("O=NYC", 1) + Processing(kJapanese));
  // A SET with a new operator adds an LT 6 record beside the existing GT 100 instead of replacing
  // it.
  EXPECT_EQ(Inventory(kJapanese), e2e::AotFile({Mem(kGT, 100), Mem(kLT, 6)}));

  // A non-ASCII container, an ASCII pattern in another case, a report.
  result = e2e::RunQuorbix(*directory_, {"OU=B\xC3\xBC"
                                         "cher.O=NYC",
                                         "caf*", "RPT", "MEM", "GT"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, Searching("OU=B\xC3\xBC"
                                  "cher.O=NYC",
                                  1) +
                            Processing(kCafe));
  // Report rows are the object name, " ;", the padded category, the operator, an empty field and
  // the value.
  EXPECT_EQ(result.csv, std::string(kCafe) + " ;MEM ;GT;;100\n");

  // Values outside ASCII are stored as given and reported back unchanged.
  result = e2e::RunQuorbix(*directory_, {"OU=Apps.O=NYC", "\xC3\x84rger", "SET", "MACRO",
                                         "Gr\xC3\xB6\xC3\x9F"
                                         "e",
                                         "Wert \xE2\x82\xAC"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(directory_->Stream(kAerger, "App:Macros"), e2e::AotFile({Macro("Gr\xC3\xB6\xC3\x9F"
                                                                           "e",
                                                                           "Wert \xE2\x82\xAC")}));
  result = e2e::RunQuorbix(*directory_, {"O=NYC", "*", "RPT", "MACRO",
                                         "Gr\xC3\xB6\xC3\x9F"
                                         "e",
                                         "-s"});
  // Only the application given the macro above has a Macros stream, so the report over all of
  // O=NYC yields that single row.
  EXPECT_EQ(result.csv, std::string(kAerger) +
                            " ;Macro ;Gr\xC3\xB6\xC3\x9F"
                            "e;Wert \xE2\x82\xAC\n");
}

TEST_P(NonAsciiTest, PatternThatIsNotUtf8FindsNothingAndChangesNothing) {
  e2e::RunResult result =
      e2e::RunQuorbix(*directory_, {"O=NYC", "\xFF\xFE*", "SET", "MEM", "GT", "5", "-s"});
  // Any status below 128 passes, so both a normal no-match exit and an error exit are accepted.
  // What must hold is that no object is processed and all four inventories stay at GT 100.
  EXPECT_LT(result.status, 128);
  EXPECT_EQ(result.out.find("Processing"), std::string::npos) << result.out;
  for (const char* object : {kApp1, kAerger, kJapanese, kCafe}) {
    EXPECT_EQ(Inventory(object), e2e::AotFile({Mem(kGT, 100)})) << object;
  }
}

// Test names end in "Store" or "Ldap" from the DirectoryKind parameter.
INSTANTIATE_TEST_SUITE_P(Directories, NonAsciiTest,
                         testing::Values(e2e::DirectoryKind::kStore, e2e::DirectoryKind::kLdap),
                         [](const testing::TestParamInfo<e2e::DirectoryKind>& row) {
                           return std::string(row.param == e2e::DirectoryKind::kStore ? "Store"
                                                                                      : "Ldap");
                         });

}  // namespace
}  // namespace quorbix::reliability
