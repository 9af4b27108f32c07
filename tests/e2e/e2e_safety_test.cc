// Safe bulk edits, run as processes against the store and a private slapd:
// parameters checked before anything is searched, the preview (-n), the undo
// file and its application, and a login that may not write.
#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/testing/ldap_test_server.h"
#include "directory/tool_attributes.h"
#include "tests/e2e/e2e_harness.h"

namespace quorbix::e2e {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Compare codes as the records store them; the preview prints a kGT record as ;GT.
constexpr int32_t kGT = 0x40, kLT = 0x10;

// A MEM record: type 31, subtype 1, then the compare code, a zero word and the size in megabytes.
// Fixture gives App0 Mem(kGT, 0), which the preview prints as ;MEM ;GT;;0.
Bytes Mem(int32_t compare, int32_t megabytes) {
  return RecordBuilder(31, 1).Int(compare).Int(0).Int(megabytes).Build();
}
// An OS record: type 30, then the compare code, a zero word, os, major and two zero words.
Bytes Os(int32_t compare, int32_t os, int32_t major) {
  return RecordBuilder(30, 1).Int(compare).Int(0).Int(os).Int(major).Int(0).Int(0).Build();
}
// A macro record: type 10, holding two counted strings, the name and then the value.
Bytes Macro(const std::string& name, const std::string& value) {
  return RecordBuilder(10, 1).Str(name).Str(value).Build();
}

std::string AppName(int i) { return "App" + std::to_string(i); }
// The dotted name quorbix prints and the backend reads, e.g. 3 gives CN=App3.OU=Apps.O=NYC. It
// holds no space, which Differing relies on.
std::string AppNds(int i) { return "CN=" + AppName(i) + ".OU=Apps.O=NYC"; }

// `count` applications with varied attributes: some with a MEM record GT,
// some with another one, some with no inventory, a platform value on some,
// macros on some.
std::string Fixture(int count) {
  LdifBuilder ldif;
  ldif.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
  for (int i = 0; i < count; ++i) {
    ldif.Application("cn=" + AppName(i) + ",ou=Apps,o=NYC", AppName(i));
    // The index picks the mix. i % 4 of 0 gives a MEM GT record, 1 an OS record plus a MEM LT
    // record, 2 only a macro, and 3 no tool stream. For i = 6 that is a macro of C:\old\App6 and,
    // 6 being a multiple of 3, appPlatform 6.
    switch (i % 4) {
      case 0: ldif.Binary("appInventory", AotFile({Mem(kGT, i)})); break;
      case 1: ldif.Binary("appInventory", AotFile({Os(kGT, 3, 5), Mem(kLT, i)})); break;
      case 2: ldif.Binary("appMacros", AotFile({Macro("WINDIR", "C:\\old\\" + AppName(i))}));
              break;
      default: break;
    }
    // Every third object gets a text platform value from 0 to 7; App3 gets 3 and App9 gets 1.
    if (i % 3 == 0) ldif.Text("appPlatform", std::to_string(i % 8));
  }
  return ldif.Ldif();
}

// Every tool attribute of every object, as the directory holds it.
using Snapshot = std::map<std::string, std::optional<std::vector<std::string>>>;

// Reads every attribute of kToolAttributes on App0 to App<count-1> through a fresh backend. A read
// that returns nonzero is stored as nullopt, so an absent attribute stays apart from one read with
// no values. When Open fails the snapshot is empty.
Snapshot Take(const E2eDirectory& directory, int count) {
  Snapshot snapshot;
  std::unique_ptr<directory::Backend> backend = directory.Open();
  if (!backend) return snapshot;
  for (int i = 0; i < count; ++i) {
    for (const directory::ToolAttribute& attribute : directory::kToolAttributes) {
      std::vector<directory::AttributeValue> values;
      std::optional<std::vector<std::string>> shown;
      if (backend->ReadAttribute(AppNds(i), attribute.nds, &values) == 0) {
        shown.emplace();
        for (const directory::AttributeValue& value : values) {
          // Integers are written in decimal so snapshots compare as strings; other syntaxes keep
          // their raw data.
          shown->push_back(value.syntax == directory::kSyntaxInteger
                               ? std::to_string(value.integer)
                               : value.data);
        }
      }
      // The key is the object name, a space and the attribute's name.
      snapshot[AppNds(i) + " " + std::string(attribute.nds)] = shown;
    }
  }
  return snapshot;
}

// The objects whose attributes differ between two snapshots.
std::vector<std::string> Differing(const Snapshot& a, const Snapshot& b) {
  std::vector<std::string> objects;
  for (const auto& [key, value] : a) {
    auto other = b.find(key);
    // A key missing from b, or holding another value there, marks its object. Keys found only in b
    // are not looked at.
    if (other != b.end() && other->second == value) continue;
    // The object is the text before the first space: object names hold none, though attribute
    // names may.
    std::string object = key.substr(0, key.find(' '));
    // Several attributes of one object can differ at once, so each object is listed only once.
    if (std::find(objects.begin(), objects.end(), object) == objects.end()) {
      objects.push_back(object);
    }
  }
  // Sorted so the result compares with the sorted list of names the preview gave.
  std::sort(objects.begin(), objects.end());
  return objects;
}

// Names, not paths, of the undo files in dir, sorted. An empty result means no run wrote one.
std::vector<std::string> UndoFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("quorbix-undo-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Applies an undo file as the README says: quorbix-tree apply -c for the
// store, ldapmodify -c for LDAP.
RunResult ApplyUndo(const E2eDirectory& directory, DirectoryKind kind, const std::string& file) {
  // The store is written back with quorbix-tree apply, given -c as ldapmodify is. Both run in the
  // working folder with the directory's setting.
  if (kind == DirectoryKind::kStore) {
    return RunProgram(BinaryDir() + "/driver/quorbix-tree", {"apply", "-c", file},
                      directory.WorkDir(), directory.Setting());
  }
  // ldapmodify binds with SASL EXTERNAL over the ldapi URI that Setting returns, so no password is
  // needed. -c keeps it going past entries that fail.
  return RunProgram("/usr/bin/ldapmodify",
                    {"-c", "-H", directory.Setting(), "-Y", "EXTERNAL", "-Q", "-f", file},
                    directory.WorkDir(), directory.Setting());
}

// Each test calls Load itself, since the fixture size differs from test to test (8, 12 or 300
// objects).
class SafeEdits : public testing::TestWithParam<DirectoryKind> {
 protected:
  void Load(int count) {
    count_ = count;
    std::string why;
    directory_ = E2eDirectory::Make(GetParam(), Fixture(count), &why);
    // GTEST_SKIP only returns from Load, so each test checks IsSkipped after calling it.
    if (!directory_) GTEST_SKIP() << why;
  }
  RunResult Run(const std::vector<std::string>& args) { return RunQuorbix(*directory_, args); }
  // A snapshot of the count_ objects that Load put in.
  Snapshot Now() const { return Take(*directory_, count_); }

  int count_ = 0;
  std::unique_ptr<E2eDirectory> directory_;
};

struct BadParameter {
  // The message is the whole of standard output, banner removed.
  std::vector<std::string> args;   // after container and pattern
  std::string message;
};

TEST_P(SafeEdits, BadParametersEndWithStatusTwoAndTouchNothing) {
  Load(8);
  if (HasFatalFailure() || IsSkipped()) return;
  // Shared tails of the messages: every number is checked against the int32 range, and version
  // parts may also be a word beginning with x.
  const std::string range = " must be a whole number from -2147483648 to 2147483647";
  const std::string version = range + " or a word beginning with x (not given), not: ";
  // Each row refuses one value in its own way. 99999999999999 is past 2147483647, '1 ' has a
  // trailing space, '0.1', '1e3' and '5GB' are not whole numbers, and X is refused although a word
  // beginning with x is allowed.
  const BadParameter rows[] = {
      {{"SET", "MEM", "GT", "lots"}, "\nMEM megabytes" + range + ", not: lots"},
      {{"SET", "MEM"}, "\nSET MEM needs a compare token: LT, LE, EQ, GE or GT"},
      {{"SET", "DISK", "C:\\", "GE", "99999999999999"},
       "\nDISK size" + range + ", not: 99999999999999"},
      {{"SET", "OS", "W2K", "GT", "5a"}, "\nOS major" + version + "5a"},
      {{"SET", "OS", "W2K", "GT", "5", "one"}, "\nOS minor" + version + "one"},
      {{"SET", "OS", "W2K", "GT", "5", "1", "0.1"}, "\nOS build" + version + "0.1"},
      {{"SET", "OS", "W2K", "GT", "5", "1", "0", "X", "-6"}, "\nOS fourth" + version + "X"},
      {{"SET", "CPU"}, "\nSET CPU needs a compare token: LT, LE, EQ, GE or GT"},
      {{"SET", "TS", "abc"}, "\nRequirement must be 0 or 1, not: abc"},
      {{"SET", "TS", "1", "1x"}, "\nShow must be 0 or 1, not: 1x"},
      {{"SET", "REGVAL", "K", "N", "v", "two"}, "\nREGVAL type" + range + ", not: two"},
      {{"SET", "REGVAL", "K", "N", "v", "2", "1 "}, "\nREGVAL flags" + range + ", not: 1 "},
      {{"SET", "REGVAL", "K", "N", "3e", "3"},
       "\nREGVAL value of type 3" + range + ", not: 3e"},
      {{"SET", "REGKEYREQ", "K", "yes"}, "\nExists must be 1 (exists) or 2 (not), not: yes"},
      {{"SET", "REGKEYREQ", "K", "1", "9"}, "\nShow must be 0 or 1, not: 9"},
      {{"SET", "REGVALREQ", "K", "N", "EQ", "v", "4x"}, "\nREGVALREQ type" + range + ", not: 4x"},
      {{"SET", "REGVALREQ", "K", "N", "EQ", "300ms", "4"},
       "\nREGVALREQ value of type 4" + range + ", not: 300ms"},
      {{"SET", "ENVVARREQ", "PATH", "2", "on"}, "\nShow must be 0 or 1, not: on"},
      {{"DEL", "MEM", "GT", "1e3"}, "\nMEM megabytes" + range + ", not: 1e3"},
      {{"RPT", "DISK", "C:", "GT", "5GB"}, "\nDISK size" + range + ", not: 5GB"},
  };
  // One snapshot for all twenty rows: together they must leave every attribute as it was.
  const Snapshot before = Now();
  for (const BadParameter& row : rows) {
    std::vector<std::string> args = {"O=NYC", "App*"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    // -s widens the search to every object under O=NYC, so any write that got through would show
    // in the snapshot.
    args.push_back("-s");
    RunResult run = Run(args);
    SCOPED_TRACE(row.message);
    EXPECT_EQ(run.status, 2);
    // Output is the message alone, with no search header, so nothing was searched.
    EXPECT_EQ(run.out, row.message);
    EXPECT_EQ(run.err, "");
    // No row leaves a quorbix.csv behind.
    EXPECT_EQ(run.csv, std::nullopt);
  }
  EXPECT_EQ(Now(), before);
  EXPECT_TRUE(UndoFiles(directory_->WorkDir()).empty());
}

TEST_P(SafeEdits, PreviewWritesNothingAndShowsWhatTheRunThenDoes) {
  Load(8);
  if (HasFatalFailure() || IsSkipped()) return;
  const std::vector<std::string> args = {"O=NYC", "App*", "SET", "MEM", "GT", "300", "-s"};
  const Snapshot before = Now();
  std::vector<std::string> preview = args;
  // The same command with -n becomes a preview.
  preview.push_back("-n");
  RunResult dry = Run(preview);
  EXPECT_EQ(dry.status, 0) << dry.err;
  // The preview writes no attribute and no undo file.
  EXPECT_EQ(Now(), before);
  EXPECT_TRUE(UndoFiles(directory_->WorkDir()).empty());
  // App0 holds Mem(kGT, 0), a similar record, so the preview lists its removal before the add of
  // the 300 MB record.
  EXPECT_NE(dry.err.find("Would change CN=App0.OU=Apps.O=NYC:\n"
                         "  App:Inventory: remove ;MEM ;GT;;0\n"
                         "  App:Inventory: add ;MEM ;GT;;300\n"),
            std::string::npos)
      << dry.err;
  // App2 (2 mod 4) has no inventory stream, so the preview first reports the stream created, then
  // the record added.
  EXPECT_NE(dry.err.find("Would change CN=App2.OU=Apps.O=NYC:\n"
                         "  App:Inventory: added, 32 bytes\n"
                         "  App:Inventory: add ;MEM ;GT;;300\n"),
            std::string::npos)
      << dry.err;
  // All eight would change. Even App1, whose MEM record is LT, gets a GT record added beside it.
  EXPECT_TRUE(dry.err.ends_with("Objects found: 8, would change: 8, unchanged: 0, failed: 0\n"))
      << dry.err;

  RunResult real = Run(args);
  EXPECT_EQ(real.status, 0) << real.err;
  // Preview and real run print the same console text; only standard error differs.
  EXPECT_EQ(real.out, dry.out);
  std::vector<std::string> previewed;
  // Collects the names on the preview's Would change lines. 13 is the length of 'Would change ',
  // and the name runs to the following ':\n'.
  for (size_t at = dry.err.find("Would change "); at != std::string::npos;
       at = dry.err.find("Would change ", at + 1)) {
    size_t start = at + 13;
    previewed.push_back(dry.err.substr(start, dry.err.find(":\n", start) - start));
  }
  std::sort(previewed.begin(), previewed.end());
  // The objects the preview named are exactly those whose attributes the real run changed.
  EXPECT_EQ(previewed, Differing(before, Now()));
  EXPECT_TRUE(real.err.starts_with("Objects found: 8, changed: 8, unchanged: 0, failed: 0\n"))
      << real.err;

  // Nothing left to change: the preview names no object.
  RunResult again = Run(preview);
  // Every object now holds MEM GT 300, so the second preview prints only its summary.
  EXPECT_EQ(again.err, "Objects found: 8, would change: 0, unchanged: 8, failed: 0\n");
}

TEST_P(SafeEdits, UndoOfAFewHundredObjectsGivesBackTheTree) {
  Load(300);
  if (HasFatalFailure() || IsSkipped()) return;
  const Snapshot before = Now();
  // quorbix-tree export output. It is taken for the store only; the LDAP form compares snapshots
  // alone.
  auto exported = [this] {
    return RunProgram(BinaryDir() + "/driver/quorbix-tree", {"export"}, directory_->WorkDir(),
                      directory_->Setting())
        .out;
  };
  const std::string exportBefore = GetParam() == DirectoryKind::kStore ? exported() : "";
  RunResult set = Run({"O=NYC", "App*", "SET", "MEM", "GT", "300", "-s"});
  ASSERT_EQ(set.status, 0) << set.err;
  std::vector<std::string> undo = UndoFiles(directory_->WorkDir());
  // One run writes one undo file, named on the last line of standard error.
  ASSERT_EQ(undo.size(), 1u);
  EXPECT_TRUE(set.err.ends_with("Undo file: " + undo.front() + "\n")) << set.err;
  // The undo file can be read and written by its owner only (mode 0600).
  EXPECT_EQ(fs::status(directory_->WorkDir() + "/" + undo.front()).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string text = ReadFile(directory_->WorkDir() + "/" + undo.front());
  EXPECT_TRUE(text.starts_with("# quorbix undo file")) << text.substr(0, 200);
  // The header records the command line, each argument followed by a space.
  EXPECT_NE(text.find("# command line: quorbix O=NYC App* SET MEM GT 300 -s \n"),
            std::string::npos);

  // Applied at once: the tree as it was.
  const Snapshot changed = Now();
  // All 300 objects changed, so applying the undo has something to put back on each.
  EXPECT_EQ(Differing(before, changed).size(), 300u);
  RunResult applied = ApplyUndo(*directory_, GetParam(), undo.front());
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  // After applying, the snapshot matches the tree before the run, and for the store so does the
  // full export.
  EXPECT_EQ(Now(), before);
  if (GetParam() == DirectoryKind::kStore) {
    EXPECT_EQ(exported(), exportBefore);
  }
}

TEST_P(SafeEdits, AnObjectChangedAgainKeepsItsLaterChange) {
  Load(12);
  if (HasFatalFailure() || IsSkipped()) return;
  const Snapshot before = Now();
  ASSERT_EQ(Run({"O=NYC", "App*", "SET", "MEM", "GT", "300", "-s"}).status, 0);
  std::vector<std::string> undo = UndoFiles(directory_->WorkDir());
  ASSERT_EQ(undo.size(), 1u);
  // A second run, one level under OU=Apps, changes only App5, after the undo file was written.
  ASSERT_EQ(Run({"OU=Apps.O=NYC", "App5", "SET", "MEM", "GT", "999"}).status, 0);
  const Snapshot later = Now();

  RunResult applied = ApplyUndo(*directory_, GetParam(), undo.front());
  // Applying ends with a nonzero status, since App5 no longer holds what the first run left there.
  EXPECT_NE(applied.status, 0);
  // Expected: the original tree, except App5's attributes, which keep their values from after the
  // second run.
  Snapshot expected = before;
  for (const auto& [key, value] : later) {
    if (key.starts_with(AppNds(5) + " ")) expected[key] = value;
  }
  EXPECT_EQ(Now(), expected);
}

INSTANTIATE_TEST_SUITE_P(Directories, SafeEdits,
                         testing::Values(DirectoryKind::kStore, DirectoryKind::kLdap),
                         [](const testing::TestParamInfo<DirectoryKind>& param) {
                           // Test names end in Store or Ldap.
                           return std::string(param.param == DirectoryKind::kStore ? "Store"
                                                                                   : "Ldap");
                         });

// A user that may read but not write (the test server's ACL gives write to
// the admin alone): every object's change fails, and the run says so.
TEST(SafeEditsLdap, ALoginWithoutWriteRightsEndsWithStatusOne) {
  // Skipped where no private slapd can be started.
  if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  LdifBuilder ldif;
  // The fixture holds a reader user and no o=NYC entry, which the server makes itself.
  ldif.User("cn=reader,o=NYC", "reader", "reader-secret").Unit("ou=Apps,o=NYC", "Apps");
  ldif.Application("cn=App1,ou=Apps,o=NYC", "App1").Binary("appInventory", AotFile({Mem(kGT, 1)}));
  ldif.Application("cn=App2,ou=Apps,o=NYC", "App2");
  directory::TestLdapServer server;
  ASSERT_TRUE(server.Start(ldif.Ldif())) << server.Error();
  std::string dir = MakeTempDir();
  RunResult run = RunProgram(BinaryDir() + "/driver/quorbix",
                             {"OU=Apps.O=NYC", "App*", "SET", "MEM", "GT", "300"}, dir,
                             server.LdapUri(), "CN=reader.O=NYC\nreader-secret\n");
  // Status 1: the run went through, but both objects failed to save.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("\nSaving CN=App1.OU=Apps.O=NYC failed: "), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("Objects found: 2, changed: 0, unchanged: 0, failed: 2\n"),
            std::string::npos)
      << run.err;
  // App1 still holds its MEM GT 1 record byte for byte; App2 still has no appInventory value.
  auto values = server.Values("cn=App1,ou=Apps,o=NYC", "appInventory");
  ASSERT_TRUE(values.has_value());
  Bytes before = AotFile({Mem(kGT, 1)});
  EXPECT_EQ(*values, std::vector<std::string>{std::string(before.begin(), before.end())});
  EXPECT_EQ(server.Values("cn=App2,ou=Apps,o=NYC", "appInventory"),
            std::vector<std::string>{});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorbix::e2e
