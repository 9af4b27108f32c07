// The end-to-end cases: each loads the standard fixture into a fresh
// directory, runs quorbix as a process, and checks the console text, the exit
// status, quorbix.csv, quorbix.log and the objects' attributes byte for byte.
// The same list runs against the embedded store and a private slapd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/testing/ldap_test_server.h"
#include "tests/e2e/e2e_harness.h"

namespace quorbix::e2e {
namespace {

using Bytes = std::vector<uint8_t>;

// Compare codes written into records; kGE appears only in the subtree case that adds MEM GE 128.
constexpr int32_t kGT = 0x40, kLT = 0x10, kGE = 0x80;

// The MEM record as the dump log shows it: type 31, subtype 1, printed as ;MEM ;GT;;100 for
// Mem(kGT, 100).
Bytes Mem(int32_t compare, int32_t megabytes) {
  return RecordBuilder(31, 1).Int(compare).Int(0).Int(megabytes).Build();
}
// An OS record, type 30: compare code, a zero word, os, then major, minor and build. App2 holds
// Os(kGT, 3, 5, 1, 0).
Bytes Os(int32_t compare, int32_t os, int32_t major, int32_t minor, int32_t build) {
  return RecordBuilder(30, 1).Int(compare).Int(0).Int(os).Int(major).Int(minor).Int(build).Build();
}
Bytes Macro(const std::string& name, const std::string& value) {
  return RecordBuilder(10, 1).Str(name).Str(value).Build();
}
// A registry key record, type 6: a zero word, then the key as a counted string.
Bytes RegKey(const std::string& key) { return RecordBuilder(6, 1).Int(0).Str(key).Build(); }
// Group records are type 45: subtype 2 carries a member count, subtype 1 an element count, each
// followed by a zero word.
Bytes RequirementGroup(int32_t members) {
  return RecordBuilder(45, 2).Int(members).Int(0).Build();
}
Bytes TreeGroup(int32_t elements) { return RecordBuilder(45, 1).Int(elements).Int(0).Build(); }
// Four little-endian int32 words (type, zero, next and pointer): 16 bytes with no record header.
// Node(0, -1, 0) gives eight zero bytes, four 0xFF bytes (-1 cast to 0xFFFFFFFF) and four zero
// bytes.
Bytes Node(int32_t type, int32_t next, int32_t pointer) {
  Bytes node;
  for (int32_t word : {type, 0, next, pointer}) {
    // Least significant byte first, whatever the host's byte order.
    for (int shift = 0; shift < 32; shift += 8) {
      node.push_back(static_cast<uint8_t>((static_cast<uint32_t>(word) >> shift) & 0xFF));
    }
  }
  return node;
}
// Appends raw bytes, such as a node after an AOT file's records.
Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Object names in the dotted form quorbix prints, leaf first, matching the DNs in StandardFixture.
const char kApp1[] = "CN=App1.OU=Apps.O=NYC";
const char kApp2[] = "CN=App2.OU=Apps.O=NYC";
const char kTools[] = "CN=Tools.OU=Apps.O=NYC";
const char kReader[] = "CN=Balwick Reader.OU=Apps.O=NYC";
const char kLab[] = "CN=Balwick Lab.OU=Labs.O=NYC";
const char kDeep[] = "CN=Balwick Deep.OU=Deep.OU=Labs.O=NYC";

// Six applications. Four are in OU=Apps, one in OU=Labs and one in OU=Deep under Labs. App1 holds
// MEM GT 100 and platform 4, App2 an OS record and MEM LT 64, and Tools one macro. kLab holds MEM
// GT 200; kReader and kDeep hold no tool stream.
std::string StandardFixture() {
  LdifBuilder ldif;
  ldif.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
  ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
      .Binary("appInventory", AotFile({Mem(kGT, 100)}))
      .Text("appPlatform", "4");
  ldif.Application("cn=App2,ou=Apps,o=NYC", "App2")
      .Binary("appInventory", AotFile({Os(kGT, 3, 5, 1, 0), Mem(kLT, 64)}));
  ldif.Application("cn=Tools,ou=Apps,o=NYC", "Tools")
      .Binary("appMacros", AotFile({Macro("WINDIR", "C:\\old\\bin\\old")}));
  ldif.Application("cn=Balwick Reader,ou=Apps,o=NYC", "Balwick Reader");
  ldif.Unit("ou=Labs,o=NYC", "Labs");
  ldif.Application("cn=Balwick Lab,ou=Labs,o=NYC", "Balwick Lab")
      .Binary("appInventory", AotFile({Mem(kGT, 200)}));
  ldif.Unit("ou=Deep,ou=Labs,o=NYC", "Deep");
  ldif.Application("cn=Balwick Deep,ou=Deep,ou=Labs,o=NYC", "Balwick Deep");
  return ldif.Ldif();
}

// Console text of a search: the container line, then the count, e.g. Searching("O=NYC", 6) for all
// six applications.
std::string Searching(const std::string& container, int found) {
  return "\nSearching subtree " + container + "\nTotal objects found in search: " +
         std::to_string(found);
}
// Each object's header, followed by a blank line.
std::string Processing(const std::string& object) { return "\nProcessing " + object + ":\n\n"; }

// The bytes an attribute must hold after the run, compared in full through E2eDirectory::Stream.
struct StreamExpectation {
  std::string object;
  std::string attribute;
  std::optional<Bytes> bytes;   // nullopt: the attribute is absent
};

struct IntegerExpectation {
  std::string object;
  std::string attribute;
  std::optional<int32_t> value;
};

// One case: arguments, exit status and exact standard output, plus checks on standard error, the
// report, the log and attributes. Fields left out mean status 0, no report file, no attribute
// check and no summary line.
struct E2eCase {
  std::string name;
  std::vector<std::string> args;
  int status = 0;
  std::string out;
  std::optional<std::string> csv;          // nullopt: no report file
  std::vector<StreamExpectation> streams;
  std::vector<IntegerExpectation> integers;
  std::vector<std::string> logHolds;        // texts the debug log must hold
  bool logAbsent = false;                   // no quorbix.log at all
  // Runs on the working folder before quorbix starts, to plant files. A case that has it skips the
  // report comparison.
  std::function<void(const std::string& workDir)> prepare;
  // The summary line on standard error ("": none, as when nothing was
  // searched); an undo file line may follow it.
  std::string summary;
  std::string err;                          // standard error before the summary
  std::optional<std::string> ldapErr;       // the same over LDAP, when it differs
  // Runs after quorbix, on the same working folder.
  std::function<void(const std::string& workDir)> verify;
};

// The line each searching run ends standard error with; Summary(6, 3, 3, 0) gives "Objects found:
// 6, changed: 3, unchanged: 3, failed: 0".
std::string Summary(int found, int changed, int unchanged, int failed) {
  return "Objects found: " + std::to_string(found) + ", changed: " + std::to_string(changed) +
         ", unchanged: " + std::to_string(unchanged) + ", failed: " + std::to_string(failed) + "\n";
}

// A file outside the working directory that a symbolic link in it points at.
void PlantLink(const std::string& workDir, const std::string& name) {
  // The target holds keep\n. TargetUntouched checks that text is still there, so a write through
  // the link would show.
  WriteFile(workDir + "/target", "keep\n");
  std::filesystem::create_symlink(workDir + "/target", workDir + "/" + name);
}
void TargetUntouched(const std::string& workDir) {
  EXPECT_EQ(ReadFile(workDir + "/target"), "keep\n");
}

std::vector<E2eCase> Cases() {
  // App1's inventory as loaded, for cases that must leave it as it was.
  const Bytes app1Before = AotFile({Mem(kGT, 100)});
  std::vector<E2eCase> cases;

  // Same category and compare (MEM GT), so the 300 MB record takes the 100 MB record's place.
  // Without -l no log is written.
  cases.push_back({.name = "SetMemReplacesSimilarInPlace",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", AotFile({Mem(kGT, 300)})}},
                   .logAbsent = true,
                   .summary = Summary(1, 1, 0, 0)});
  // Commands and categories may be lower case. LT is not similar to App1's GT record, so the new
  // record is appended after it.
  cases.push_back({.name = "SetMemAddsDissimilar",
                   .args = {"OU=Apps.O=NYC", "App1", "set", "mem", "LT", "50"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", AotFile({Mem(kGT, 100), Mem(kLT, 50)})}},
                   .summary = Summary(1, 1, 0, 0)});
  // -r keeps the similar GT 100 record and appends the GT 300 one.
  cases.push_back({.name = "SetWithoutReplaceAdds",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300", "-r"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory",
                                AotFile({Mem(kGT, 100), Mem(kGT, 300)})}},
                   .summary = Summary(1, 1, 0, 0)});
  // -s searches the subtree, reaching objects in OU=Apps, OU=Labs and OU=Deep. The two without an
  // inventory get a new stream; the Labs object gets the record appended. The log must exist here
  // although -l is not given.
  cases.push_back({.name = "SubtreeSetCreatesMissingStreams",
                   .args = {"O=NYC", "Balwick*", "SET", "MEM", "GE", "128", "-s"},
                   .out = Searching("O=NYC", 3) + Processing(kReader) + Processing(kLab) +
                          Processing(kDeep),
                   .streams = {{kReader, "App:Inventory", AotFile({Mem(kGE, 128)})},
                               {kLab, "App:Inventory", AotFile({Mem(kGT, 200), Mem(kGE, 128)})},
                               {kDeep, "App:Inventory", AotFile({Mem(kGE, 128)})}},
                   .logHolds = {"DS:AddAttr App:Inventory"},
                   .summary = Summary(3, 3, 0, 0)});
  // Without -s only O=NYC's direct children are searched. Those are units only, so nothing is
  // found and kReader's inventory stays absent.
  cases.push_back({.name = "OneLevelSearchFindsNothingInSubcontainers",
                   .args = {"O=NYC", "Balwick*", "SET", "MEM", "GE", "128"},
                   .out = Searching("O=NYC", 0),
                   .streams = {{kReader, "App:Inventory", std::nullopt}},
                   .logAbsent = true,
                   .summary = Summary(0, 0, 0, 0)});
  // Only the MEM LT record goes; the OS record before it stays.
  cases.push_back({.name = "DelRemovesSimilarOnly",
                   .args = {"OU=Apps.O=NYC", "App2", "DEL", "MEM", "LT"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp2),
                   .streams = {{kApp2, "App:Inventory", AotFile({Os(kGT, 3, 5, 1, 0)})}},
                   .summary = Summary(1, 1, 0, 0)});
  // Under -6 App:Inventory keeps its MEM GT record, yet the object counts as changed:
  // zenappInventory is written as an AOT file with no records.
  cases.push_back({.name = "DelUnderZen6RemovesNothing",
                   .args = {"OU=Apps.O=NYC", "App1", "DEL", "MEM", "GT", "-6"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", app1Before},
                               {kApp1, "zenappInventory", AotFile({})}},
                   .summary = Summary(1, 1, 0, 0)});
  // The report lists the MEM GT records: App1's 100 and the Labs object's 200. App2's MEM LT 64 is
  // left out without -c. The three objects with no inventory stream count as changed, Tools ending
  // with an empty AOT file, so 3 changed and 3 unchanged.
  cases.push_back({.name = "ReportStrict",
                   .args = {"O=NYC", "*", "RPT", "MEM", "GT", "-s"},
                   .out = Searching("O=NYC", 6) + Processing(kApp1) + Processing(kApp2) +
                          Processing(kTools) + Processing(kReader) + Processing(kLab) +
                          Processing(kDeep),
                   .csv = std::string(kApp1) + " ;MEM ;GT;;100\n" + kLab + " ;MEM ;GT;;200\n",
                   .streams = {{kApp1, "App:Inventory", app1Before},
                               {kTools, "App:Inventory", AotFile({})}},
                   .summary = Summary(6, 3, 3, 0)});
  // -c lists App2's MEM LT record too. Nothing is written, so both objects are unchanged.
  cases.push_back({.name = "ReportLooseWithC",
                   .args = {"OU=Apps.O=NYC", "App*", "RPT", "MEM", "GT", "-c"},
                   .out = Searching("OU=Apps.O=NYC", 2) + Processing(kApp1) + Processing(kApp2),
                   .csv = std::string(kApp1) + " ;MEM ;GT;;100\n" + kApp2 + " ;MEM ;LT;;64\n",
                   .summary = Summary(2, 0, 2, 0)});
  // A refused compare token ends the run with status 2 before any report file exists. Nothing is
  // searched, so no summary is printed.
  cases.push_back({.name = "ReportWithRejectedParametersWritesNoFile",
                   .args = {"O=NYC", "*", "RPT", "MEM", "XX"},
                   .status = 2,
                   .out = "\nUnknown compare token: XX"});
  // Only the first 'old' in the value is replaced: C:\old\bin\old becomes C:\new\bin\old.
  cases.push_back({.name = "ChangeMacroReplacesFirstOccurrence",
                   .args = {"OU=Apps.O=NYC", "Tools", "CHG", "MACRO", "WINDIR", "old", "new"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kTools),
                   .streams = {{kTools, "App:Macros",
                                AotFile({Macro("WINDIR", "C:\\new\\bin\\old")})}},
                   .summary = Summary(1, 1, 0, 0)});
  // This object has no App:Platform, so its read prints -603. The run then adds the attribute with
  // value 4, and the log shows the add.
  cases.push_back({.name = "SetOsAddsPlatformAttribute",
                   .args = {"OU=Apps.O=NYC", "Balwick Reader", "SET", "OS", "W2K", "GT", "5", "1", "0"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kReader) + "\nNWDSRead " +
                          kReader + ", App:Platform returned -603",
                   .streams = {{kReader, "App:Inventory", AotFile({Os(kGT, 3, 5, 1, 0)})}},
                   .integers = {{kReader, "App:Platform", 4}},
                   .logHolds = {"DS:AddAttr App:Platform"},
                   .summary = Summary(1, 1, 0, 0)});
  // App1 holds platform 4 and no OS record. DEL OS W2K GT leaves App:Inventory as loaded and sets
  // the platform to 0.
  cases.push_back({.name = "DelOsClearsPlatformBit",
                   .args = {"OU=Apps.O=NYC", "App1", "DEL", "OS", "W2K", "GT"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", app1Before}},
                   .integers = {{kApp1, "App:Platform", 0}},
                   .summary = Summary(1, 1, 0, 0)});
  // -7 leaves App:Inventory alone. zenappInventory gets a group record with 3 ahead of the MEM
  // record. zenappInventoryTree is an AOT file with one tree group record, followed by a single
  // raw node whose next is -1.
  cases.push_back({.name = "Zen7SetBuildsGroupAndInventoryTree",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300", "-7"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", app1Before},
                               {kApp1, "zenappInventory",
                                AotFile({RequirementGroup(3), Mem(kGT, 300)})},
                               {kApp1, "zenappInventoryTree",
                                Concat(AotFile({TreeGroup(1)}), Node(0, -1, 0))}},
                   .summary = Summary(1, 1, 0, 0)});
  // dump -7 writes a group record with 2 into App2's zenappInventory and counts the object as
  // changed; App:Inventory stays as loaded.
  cases.push_back({.name = "DumpUnderZen7WritesGroupRecord",
                   .args = {"OU=Apps.O=NYC", "App2", "dump", "-7"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp2),
                   .streams = {{kApp2, "zenappInventory", AotFile({RequirementGroup(2)})},
                               {kApp2, "App:Inventory", AotFile({Os(kGT, 3, 5, 1, 0), Mem(kLT, 64)})}},
                   .summary = Summary(1, 1, 0, 0)});
  // DUMP -l writes nothing to the directory. It logs the command line, the stream's 32-byte length
  // and a line for each record.
  cases.push_back({.name = "DumpWithLogWritesStreamIntoLog",
                   .args = {"OU=Apps.O=NYC", "App1", "DUMP", "-l"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", app1Before}},
                   .logHolds = {" Main() ", " Commandline OU=Apps.O=NYC App1 DUMP -l ",
                                std::string("\n") + kApp1 + " length: 32",
                                "\nRec: 0, Type: 31 , subtype: 1, length: 24, ;MEM ;GT;;100"},
                   .summary = Summary(1, 0, 1, 0)});
  // Setting a registry key also creates App:Registry Settings Always, as an AOT file with no
  // records.
  cases.push_back({.name = "RegKeyAddsCompanionStream",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "REGKEY", "HKLM\\Software\\Q"},
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Registry Settings", AotFile({RegKey("HKLM\\Software\\Q")})},
                               {kApp1, "App:Registry Settings Always", AotFile({})}},
                   .summary = Summary(1, 1, 0, 0)});
  // A container that does not exist fails the search: status 1 and an all-zero summary. Over LDAP,
  // standard error carries the LDAP error text before the summary.
  cases.push_back({.name = "MissingContainerFailsTheSearch",
                   .args = {"O=Nowhere", "*", "SET", "MEM", "GT", "1"},
                   .status = 1,
                   .out = "\nSearching subtree O=Nowhere\nNWDSSearch: Error: FFFFFDA7 (-601)",
                   .summary = Summary(0, 0, 0, 0),
                   .ldapErr = "quorbix: LDAP: No such object\n"});
  // SET with no category ends with status 2 and the allowed list. Nothing is searched, so there is
  // no summary.
  cases.push_back({.name = "NeedsMoreArguments",
                   .args = {"O=NYC", "App1", "SET"},
                   .status = 2,
                   .out = "\nSET Needs more arguments. Allowed OS,MEM,DISK,TS,MACRO,REGKEY,REGVAL,REGKEYREQ;ENVVARREQ"});
  // An unknown category is refused before the search, and App1's inventory is checked to be as
  // loaded.
  cases.push_back({.name = "UnknownCategory",
                   .args = {"O=NYC", "App1", "SET", "FOO", "1"},
                   .status = 2,
                   .out = "\nUnknown argument to SET: FOO. Allowed OS,MEM,DISK,MACRO,REGKEY,REGVAL,REGKEYREQ,REGVALREQ",
                   .streams = {{kApp1, "App:Inventory", app1Before}}});
  // TS takes 0 or 1. The value 2 is refused before anything is searched, so there is neither a
  // search header nor a log.
  cases.push_back({.name = "ParameterErrorRunsNoSearch",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "TS", "2"},
                   .status = 2,
                   .out = "\nRequirement must be 0 or 1, not: 2",
                   .streams = {{kApp1, "App:Inventory", app1Before}},
                   .logAbsent = true});
  // A directory in the report file's place cannot be opened: status 1, with the system's error
  // text on standard error.
  cases.push_back({.name = "ReportFileCannotBeOpened",
                   .args = {"O=NYC", "*", "RPT", "MEM", "GT"},
                   .status = 1,
                   .out = "\nFailed to open report file!",
                   .prepare = [](const std::string& dir) {
                     std::filesystem::create_directory(dir + "/quorbix.csv");
                   },
                   .err = "quorbix.csv: Is a directory\n"});
  // A symbolic link at quorbix.csv is not followed: the run stops and the link's target keeps its
  // text.
  cases.push_back({.name = "SymlinkedReportIsRefused",
                   .args = {"O=NYC", "*", "RPT", "MEM", "GT"},
                   .status = 1,
                   .out = "\nFailed to open report file!",
                   .prepare = [](const std::string& dir) { PlantLink(dir, "quorbix.csv"); },
                   .err = "quorbix.csv: a symbolic link, not followed\n",
                   .verify = TargetUntouched});
  // A symbolic link at quorbix.log is refused, but the run goes on and makes its change. The
  // status is 1 though the summary counts no failure.
  cases.push_back({.name = "SymlinkedLogIsRefusedAndTheRunGoesOn",
                   .args = {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300", "-l"},
                   .status = 1,
                   .out = Searching("OU=Apps.O=NYC", 1) + Processing(kApp1),
                   .streams = {{kApp1, "App:Inventory", AotFile({Mem(kGT, 300)})}},
                   .prepare = [](const std::string& dir) { PlantLink(dir, "quorbix.log"); },
                   .summary = Summary(1, 1, 0, 0),
                   .err = "quorbix.log: a symbolic link, not followed\n",
                   .verify = TargetUntouched});
  return cases;
}

struct Param {
  DirectoryKind kind;
  E2eCase c;
};

// Every case for each kind, store first: 24 cases give 48 parameters. Cases() is built anew for
// each kind, so nothing moved from is read again.
std::vector<Param> Params() {
  std::vector<Param> params;
  for (DirectoryKind kind : {DirectoryKind::kStore, DirectoryKind::kLdap}) {
    for (E2eCase& c : Cases()) params.push_back({kind, std::move(c)});
  }
  return params;
}

// gtest prints a parameter with this, so failure output names the case instead of dumping the
// struct's bytes.
void PrintTo(const Param& param, std::ostream* out) { *out << param.c.name; }

class EndToEnd : public testing::TestWithParam<Param> {};

TEST_P(EndToEnd, Run) {
  const E2eCase& c = GetParam().c;
  std::string why;
  // A fresh directory for each parameter, so no case sees another's changes.
  auto directory = E2eDirectory::Make(GetParam().kind, StandardFixture(), &why);
  if (!directory) GTEST_SKIP() << why;
  if (c.prepare) c.prepare(directory->WorkDir());
  RunResult run = RunQuorbix(*directory, c.args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
  // Standard error must begin with the case's error text and the summary. Over LDAP, ldapErr
  // replaces err where given; it is not added to it.
  const std::string expectedErr =
      (GetParam().kind == DirectoryKind::kLdap && c.ldapErr ? *c.ldapErr : c.err) + c.summary;
  EXPECT_EQ(run.err.substr(0, expectedErr.size()), expectedErr);
  // min keeps substr's start in range when standard error is shorter than expected; substr would
  // throw past its end. What is left may only be an undo file line.
  std::string rest = run.err.substr(std::min(expectedErr.size(), run.err.size()));
  EXPECT_TRUE(rest.empty() || rest.starts_with("Undo file: quorbix-undo-")) << run.err;
  if (c.verify) c.verify(directory->WorkDir());
  // Prepared cases plant a directory or a link at the report path, so their report is not
  // compared.
  if (!c.prepare) {
    EXPECT_EQ(run.csv, c.csv);
  }
  if (c.logAbsent) {
    EXPECT_EQ(run.log, std::nullopt);
  }
  // Each listed text must appear somewhere in the log, and the log must exist.
  for (const std::string& text : c.logHolds) {
    ASSERT_TRUE(run.log.has_value()) << "no quorbix.log";
    EXPECT_NE(run.log->find(text), std::string::npos) << "log lacks: " << text << "\n" << *run.log;
  }
  for (const StreamExpectation& s : c.streams) {
    EXPECT_EQ(directory->Stream(s.object, s.attribute), s.bytes) << s.object << " " << s.attribute;
  }
  for (const IntegerExpectation& i : c.integers) {
    EXPECT_EQ(directory->Integer(i.object, i.attribute), i.value) << i.object << " " << i.attribute;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, EndToEnd, testing::ValuesIn(Params()),
                         [](const testing::TestParamInfo<Param>& param) {
                           // Names such as Store_SetMemReplacesSimilarInPlace.
                           return std::string(param.param.kind == DirectoryKind::kStore ? "Store_"
                                                                                        : "Ldap_") +
                                  param.param.c.name;
                         });

// Objects whose data is hostile or damaged, against both directories.
class EndToEndHostile : public testing::TestWithParam<DirectoryKind> {
 protected:
  // Three objects beside the Apps unit: one whose name holds a newline and an ESC sequence, one at
  // the bottom of 60 nested units, and one whose inventory has a broken tail.
  void SetUp() override {
    LdifBuilder ldif;
    ldif.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
    // The cn holds a newline and ESC [2J; quorbix must print them as \x0A and \x1B.
    ldif.Application("cn=Evil\nLine\x1B[2J,ou=Apps,o=NYC", "Evil\nLine\x1B[2J")
        .Binary("appInventory", AotFile({Mem(kGT, 100)}));
    // Over 5,000 characters, in 60 levels: slapd's database keeps each
    // level's name within a few hundred bytes, the whole name may be long.
    std::string dn = "o=NYC";
    longName_ = ".O=NYC";
    // Each unit is Level<n> plus 75 d's: 81 characters for levels 0 to 9 and 82 for 10 to 59. With
    // '.OU=' each level adds 85 or 86, 5,150 in all. Adding .O=NYC and the 207-character CN= part
    // gives a dotted name of 5,363 characters.
    for (int level = 0; level < 60; ++level) {
      std::string ou = "Level" + std::to_string(level) + std::string(75, 'd');
      // Built by prepending, so each new unit sits under the one before, and the last made is the
      // deepest.
      dn = "ou=" + ou + "," + dn;
      ldif.Unit(dn, ou);
      longName_ = ".OU=" + ou + longName_;
    }
    ldif.Application("cn=" + longCn_ + "," + dn, longCn_)
        .Binary("appInventory", AotFile({Mem(kGT, 100)}));
    longName_ = "CN=" + longCn_ + longName_;
    // A valid AOT file with one MEM LT record, then six more bytes that do not make a whole
    // record.
    Bytes damaged = AotFile({Mem(kLT, 64)});
    for (int byte : {31, 0, 0, 0, 1, 0}) damaged.push_back(static_cast<uint8_t>(byte));
    damaged_ = damaged;
    ldif.Application("cn=Damaged,ou=Apps,o=NYC", "Damaged").Binary("appInventory", damaged);
    std::string why;
    directory_ = E2eDirectory::Make(GetParam(), ldif.Ldif(), &why);
    if (!directory_) GTEST_SKIP() << why;
  }

  // Declared before the fields SetUp fills, and already set when SetUp runs.
  const std::string longCn_ = "Long" + std::string(200, 'n');
  std::string longName_;
  Bytes damaged_;
  std::unique_ptr<E2eDirectory> directory_;
};

TEST_P(EndToEndHostile, ControlCharactersAreEscapedAndLongNamesGoThrough) {
  const std::string evil = "CN=Evil\\x0ALine\\x1B[2J.OU=Apps.O=NYC";
  const std::string& longName = longName_;
  ASSERT_GT(longName.size(), 5000u);
  // -s reaches all three objects; -l writes the log checked below.
  RunResult run = RunQuorbix(*directory_, {"O=NYC", "*", "RPT", "MEM", "GT", "-s", "-l"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("\nProcessing " + evil + ":\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nProcessing " + longName + ":\n"), std::string::npos);
  // No raw ESC reaches the console.
  EXPECT_EQ(run.out.find('\x1B'), std::string::npos);
  ASSERT_TRUE(run.csv.has_value());
  EXPECT_NE(run.csv->find(evil + " ;MEM ;GT;;100\n"), std::string::npos) << *run.csv;
  EXPECT_NE(run.csv->find(longName + " ;MEM ;GT;;100\n"), std::string::npos);
  // Exactly two report lines: the escaped name and the long name, each with MEM GT 100. The
  // damaged object holds only MEM LT and is not listed.
  EXPECT_EQ(std::count(run.csv->begin(), run.csv->end(), '\n'), 2) << *run.csv;
  ASSERT_TRUE(run.log.has_value());
  EXPECT_NE(run.log->find("Modifying object: " + evil + "\n"), std::string::npos);
  EXPECT_EQ(run.log->find('\x1B'), std::string::npos);

  // The long name also carries a change, read back through the backend by its dotted name.
  run = RunQuorbix(*directory_, {"O=NYC", "Long*", "SET", "MEM", "GT", "300", "-s"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(directory_->Stream(longName, "App:Inventory"), AotFile({Mem(kGT, 300)}));
}

TEST_P(EndToEndHostile, SetLeavesADamagedStreamAsItIs) {
  // Run twice: the first refusal must leave the stream so the second meets the same bytes and
  // prints the same.
  for (int i = 0; i < 2; ++i) {
    RunResult run = RunQuorbix(*directory_, {"OU=Apps.O=NYC", "Damaged", "SET", "MEM", "GT", "300"});
    EXPECT_EQ(run.err,
              "CN=Damaged.OU=Apps.O=NYC: the records of App:Inventory do not run cleanly to its "
              "end; the object is left as it is\n" +
                  Summary(1, 0, 0, 1));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, Searching("OU=Apps.O=NYC", 1) + Processing("CN=Damaged.OU=Apps.O=NYC"));
    // The stored bytes still end with the broken tail.
    EXPECT_EQ(directory_->Stream("CN=Damaged.OU=Apps.O=NYC", "App:Inventory"), damaged_);
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, EndToEndHostile,
                         testing::Values(DirectoryKind::kStore, DirectoryKind::kLdap),
                         [](const testing::TestParamInfo<DirectoryKind>& kind) {
                           return std::string(kind.param == DirectoryKind::kStore ? "Store"
                                                                                  : "Ldap");
                         });

TEST(EndToEndUsage, FewArgumentsPrintOnlyTheUsage) {
  std::string why;
  auto directory = E2eDirectory::Make(DirectoryKind::kStore, StandardFixture(), &why);
  ASSERT_TRUE(directory) << why;
  RunResult run = RunQuorbix(*directory, {"O=NYC", "App1"});
  EXPECT_EQ(run.status, 2);
  // rfind from 0 finds only a match at the start: usage comes first, and the banner's version line
  // is absent.
  EXPECT_EQ(run.out.rfind("\nUsage: Quorbix <container> <name> <command>", 0), 0u) << run.out;
  EXPECT_EQ(run.out.find("Quorbix 1.6"), std::string::npos);
}

// A store path that does not exist gives status 3 and one line on standard error, naming the path
// and quorbix-tree init. No file is created.
TEST(EndToEndStore, MissingStoreIsASetUpFailure) {
  std::string dir = MakeTempDir();
  RunResult run = RunProgram(BinaryDir() + "/driver/quorbix",
                             {"O=NYC", "*", "SET", "MEM", "GT", "1"}, dir, dir + "/none.db");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(run.out, "\nNWCallsInit returned FFFFFD58");
  EXPECT_NE(run.err.find(dir + "/none.db"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("quorbix-tree init"), std::string::npos) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_FALSE(std::filesystem::exists(dir + "/none.db"));
  std::filesystem::remove_all(dir);
}

// With this fixture the store run asks for a login, as the tests below expect.
std::string FixtureWithUser() {
  LdifBuilder ldif;
  ldif.Organization("NYC").User("cn=admin,o=NYC", "admin", "secret");
  ldif.Unit("ou=Apps,o=NYC", "Apps");
  ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
      .Binary("appInventory", AotFile({Mem(kGT, 100)}));
  return ldif.Ldif();
}

// The same text as kLoginPrompts: both prompts, printed before any input is read.
constexpr char kPrompts[] = "Must authenticate to NDS...\n\nEnter User Name: Enter User Password: ";

TEST(EndToEndStore, LoginPromptsComeBeforeTheBanner) {
  std::string why;
  auto directory = E2eDirectory::Make(DirectoryKind::kStore, FixtureWithUser(), &why);
  ASSERT_TRUE(directory) << why;
  // Name and password, one per line, the name in dotted form.
  RunResult run = RunQuorbix(*directory, {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300"},
                             "CN=admin.O=NYC\nsecret\n");
  EXPECT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.rfind(kPrompts, 0), 0u) << run.out;
  EXPECT_NE(run.out.find("\nQuorbix 1.6 "), std::string::npos);
  // The typed password is not echoed.
  EXPECT_EQ(run.out.find("secret"), std::string::npos);
  EXPECT_EQ(directory->Stream(kApp1, "App:Inventory"), AotFile({Mem(kGT, 300)}));
}

TEST(EndToEndStore, WrongPasswordEndsWithStatusFour) {
  std::string why;
  auto directory = E2eDirectory::Make(DirectoryKind::kStore, FixtureWithUser(), &why);
  ASSERT_TRUE(directory) << why;
  // One line that does not give the right login.
  RunResult run = RunQuorbix(*directory, {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300"},
                             "admin.NYC wrong\n");
  EXPECT_EQ(run.status, 4);
  // Status 4, with the login error right after the prompts. There is no log and no change.
  EXPECT_EQ(run.out, std::string(kPrompts) + "\nNWDSLogin returned -669");
  EXPECT_EQ(run.log, std::nullopt);
  EXPECT_EQ(directory->Stream(kApp1, "App:Inventory"), AotFile({Mem(kGT, 100)}));
}

// Over ldap:// no password-less bind is configured, so quorbix asks for a
// login and binds with the typed name as a DN.
class EndToEndLdapLogin : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    LdifBuilder ldif;
    ldif.Unit("ou=Apps,o=NYC", "Apps");
    ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
        .Binary("appInventory", AotFile({Mem(kGT, 100)}));
    ASSERT_TRUE(server_.Start(ldif.Ldif())) << server_.Error();
    workDir_ = MakeTempDir();
  }
  void TearDown() override {
    server_.Stop();
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_);
  }
  RunResult Run(const std::string& input) {
    return RunProgram(BinaryDir() + "/driver/quorbix",
                      {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300"}, workDir_,
                      server_.LdapUri(), input);
  }
  // The first stored value, or nullopt when the attribute is gone or has no values.
  std::optional<std::string> Inventory() {
    auto values = server_.Values("cn=App1,ou=Apps,o=NYC", "appInventory");
    if (!values || values->empty()) return std::nullopt;
    return values->front();
  }
  static std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  directory::TestLdapServer server_;
  std::string workDir_;
};

TEST_F(EndToEndLdapLogin, RightPasswordLogsInAndTheChangeLands) {
  // The admin's dotted name and the password TestLdapServer gives its admin.
  RunResult run = Run("CN=admin.O=NYC\n" + directory::TestLdapServer::AdminPassword() + "\n");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out.rfind(kPrompts, 0), 0u) << run.out;
  EXPECT_EQ(Inventory(), Text(AotFile({Mem(kGT, 300)})));
}

TEST_F(EndToEndLdapLogin, WrongPasswordEndsWithStatusFour) {
  RunResult run = Run("admin.NYC wrong\n");
  EXPECT_EQ(run.status, 4);
  EXPECT_EQ(run.out, std::string(kPrompts) + "\nNWDSLogin returned -669");
  EXPECT_EQ(Inventory(), Text(AotFile({Mem(kGT, 100)})));
}

// libldap's TIMEOUT, given as a user gives it (LDAPTIMEOUT in the
// environment), bounds the run against a server that does not answer.
class EndToEndTimeLimit : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // One second, set for this test's runs and removed in TearDown so no later test in the process
    // has it.
    setenv("LDAPTIMEOUT", "1", 1);
    workDir_ = MakeTempDir();
  }
  void TearDown() override {
    unsetenv("LDAPTIMEOUT");
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_);
  }
  RunResult Run(const std::string& uri, std::chrono::steady_clock::duration* took) {
    const auto start = std::chrono::steady_clock::now();
    RunResult run = RunProgram(BinaryDir() + "/driver/quorbix",
                               {"OU=Apps.O=NYC", "*", "SET", "MEM", "GT", "300"}, workDir_, uri);
    *took = std::chrono::steady_clock::now() - start;
    return run;
  }
  std::string workDir_;
};

TEST_F(EndToEndTimeLimit, SilentListenerAndStoppedServerEndTheRunWithinTheLimit) {
  // A loopback TCP socket bound to port 0, so the system picks the port. It listens but never
  // accepts, so a connection is queued yet never answered.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  // Reads back the port the system chose.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string silent = "ldap://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  directory::TestLdapServer server;
  LdifBuilder ldif;
  ldif.Unit("ou=Apps,o=NYC", "Apps");
  ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
      .Binary("appInventory", AotFile({Mem(kGT, 100)}));
  ASSERT_TRUE(server.Start(ldif.Ldif())) << server.Error();
  // Paused, the real server is started but gives no answer, the second case the loop tries.
  server.Pause();

  for (const std::string& uri : {silent, server.LdapUri()}) {
    SCOPED_TRACE(uri);
    std::chrono::steady_clock::duration took{};
    RunResult run = Run(uri, &took);
    // Both end with status 1 and the timeout message naming the URI, well within 10 seconds.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "quorbix: the LDAP server at '" + uri +
                           "' gave no answer within 1 s (TIMEOUT in ldap.conf, LDAPTIMEOUT); "
                           "the run ends\n");
    EXPECT_EQ(run.out, "\nNWCallsInit returned FFFFFD3A");
    EXPECT_LT(took, std::chrono::seconds(10));
  }
  close(listener);
  // Resumed, the server shows App1's inventory as it was loaded.
  server.Resume();
  auto values = server.Values("cn=App1,ou=Apps,o=NYC", "appInventory");
  ASSERT_TRUE(values && !values->empty());
  const Bytes before = AotFile({Mem(kGT, 100)});
  EXPECT_EQ(values->front(), std::string(before.begin(), before.end()));
}

// StartTLS against a server that demands TLS for binds, with a certificate
// from a private CA made for the test with the openssl tool.
class EndToEndTls : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    if (system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl tool";
    certDir_ = MakeTempDir();
    workDir_ = MakeTempDir();
    // Two self-signed CAs: ca signs the server certificate, and other signs nothing, so it serves
    // as the wrong trust anchor.
    ASSERT_TRUE(MakeCa("ca") && MakeCa("other")) << ReadFile(certDir_ + "/openssl.log");
    const std::string& d = certDir_;
    WriteFile(d + "/ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ASSERT_TRUE(Openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
                        "/server.key -out " + d + "/server.csr -subj /CN=127.0.0.1") &&
                Openssl("x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
                        "/ca.key -CAcreateserial -out " + d + "/server.pem -days 2 -extfile " + d +
                        "/ext.cnf"))
        << ReadFile(certDir_ + "/openssl.log");
    server_.UseTls(d + "/server.pem", d + "/server.key", true);
    LdifBuilder ldif;
    ldif.Unit("ou=Apps,o=NYC", "Apps");
    ldif.Application("cn=App1,ou=Apps,o=NYC", "App1")
        .Binary("appInventory", AotFile({Mem(kGT, 100)}));
    ASSERT_TRUE(server_.Start(ldif.Ldif())) << server_.Error();
  }
  void TearDown() override {
    unsetenv("LDAPTLS_CACERT");
    unsetenv("LDAPTLS_REQCERT");
    server_.Stop();
    for (const std::string& dir : {certDir_, workDir_}) {
      if (!dir.empty()) std::filesystem::remove_all(dir);
    }
  }
  // Runs the openssl tool through the shell, appending its output to openssl.log, which failure
  // messages print. Returns true on exit status 0.
  bool Openssl(const std::string& arguments) {
    return system(("openssl " + arguments + " >>" + certDir_ + "/openssl.log 2>&1").c_str()) == 0;
  }
  bool MakeCa(const std::string& name) {
    return Openssl("req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
                   certDir_ + "/" + name + ".key -out " + certDir_ + "/" + name +
                   ".pem -days 2 -subj /CN=Quorbix-test-" + name);
  }
  // Trusts only the named CA's certificate and demands a valid server certificate. TearDown clears
  // both variables.
  RunResult Run(const std::string& trusted) {
    setenv("LDAPTLS_CACERT", (certDir_ + "/" + trusted + ".pem").c_str(), 1);
    setenv("LDAPTLS_REQCERT", "demand", 1);
    return RunProgram(BinaryDir() + "/driver/quorbix",
                      {"OU=Apps.O=NYC", "App1", "SET", "MEM", "GT", "300"}, workDir_,
                      server_.LdapUri(),
                      "CN=admin.O=NYC\n" + directory::TestLdapServer::AdminPassword() + "\n");
  }
  std::string Inventory() {
    auto values = server_.Values("cn=App1,ou=Apps,o=NYC", "appInventory");
    return values && !values->empty() ? values->front() : "<none>";
  }
  static std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

  directory::TestLdapServer server_;
  std::string certDir_;
  std::string workDir_;
};

TEST_F(EndToEndTls, TrustedCertificateCarriesTheLogin) {
  RunResult run = Run("ca");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The login goes over StartTLS, and the change lands.
  EXPECT_TRUE(run.err.starts_with("Objects found: 1, changed: 1, unchanged: 0, failed: 0\n"))
      << run.err;
  EXPECT_EQ(Inventory(), Text(AotFile({Mem(kGT, 300)})));
}

TEST_F(EndToEndTls, UntrustedCertificateIsRefusedWithATlsMessage) {
  RunResult run = Run("other");
  // Status 3 and a TLS message naming the server. The admin password never reaches standard
  // output, and the inventory stays as loaded.
  EXPECT_EQ(run.status, 3) << run.out << run.err;
  const std::string head = "quorbix: TLS with the LDAP server at '" + server_.LdapUri() + "' failed: ";
  EXPECT_EQ(run.err.rfind(head, 0), 0u) << run.err;
  EXPECT_NE(run.err.find("; its certificate is not trusted or not valid for its name (TLS_CACERT "
                         "and TLS_REQCERT in ldap.conf)\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(run.out.find(directory::TestLdapServer::AdminPassword()), std::string::npos);
  EXPECT_EQ(Inventory(), Text(AotFile({Mem(kGT, 100)})));
}

}  // namespace
}  // namespace quorbix::e2e
