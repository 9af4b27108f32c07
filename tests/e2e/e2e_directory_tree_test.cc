// A directory tree as servers hold it: a dc= suffix, uid-named inetOrgPerson
// users, a groupOfNames, a device and organizational roles beside the
// application objects under ou=Apps. The tree is written the way slapcat
// writes it (operational attributes, base64 values, folded lines, {SSHA}
// passwords). The same runs of quorbix, each with a login, go against the
// store made from that LDIF and against a private slapd loaded with it (less
// its operational attributes); and the store's export, after edits, loads
// into a fresh slapd as the entries that went in.
#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/ldif_io.h"
#include "directory/testing/ldap_test_server.h"
#include "tests/e2e/e2e_harness.h"

namespace quorbix::e2e {
namespace {

using Bytes = std::vector<uint8_t>;

// The same code the compare-token table gives "GT"; it is written into the MEM records as their
// comparison.
constexpr int32_t kGT = 0x40;
constexpr char kSuffix[] = "dc=example,dc=com";
constexpr char kAdminPassword[] = "AdminSecret";
constexpr char kUserPassword[] = "s3cret";
// Object names in the dotted form quorbix prints and streams are read by; ContentOf keys entries
// the same way, so these also index its maps.
constexpr char kEditor[] = "CN=Editor.OU=Apps.DC=example.DC=com";
constexpr char kViewer[] = "CN=Viewer.OU=Apps.DC=example.DC=com";
constexpr char kOldTool[] = "CN=Old Tool.OU=Legacy.OU=Apps.DC=example.DC=com";

// One record of type 31, subtype 1, holding the comparison code, a zero and a size in megabytes;
// RPT reports the one in Editor's fixture as the CSV line " ;MEM ;GT;;100".
Bytes Mem(int32_t compare, int32_t megabytes) {
  return RecordBuilder(31, 1).Int(compare).Int(0).Int(megabytes).Build();
}
// A record of type 10, subtype 1, holding a macro's name and value as counted strings; CHG MACRO
// rewrites the text "old" in its value to "new".
Bytes Macro(const std::string& name, const std::string& value) {
  return RecordBuilder(10, 1).Str(name).Str(value).Build();
}

// The operational attributes slapcat writes for an entry.
std::string Operational(int serial) {
  // Adding 1000 gives each entry a distinct four-digit tail in its entryUUID and entryCSN; serial
  // 9, the Editor entry, yields the UUID ending in 1009 that the round trip looks for.
  const std::string n = std::to_string(1000 + serial);
  return "structuralObjectClass: x\n"
         "entryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f" + n + "\n"
         "creatorsName: cn=admin,dc=example,dc=com\n"
         "createTimestamp: 20240101120000Z\n"
         "entryCSN: 20240101120000.00" + n + "Z#000000#000#000000\n"
         "modifiersName: cn=admin,dc=example,dc=com\n"
         "modifyTimestamp: 20240101120000Z\n";
}

// The tree; with `operational` as slapcat writes it, without as
// "ldapsearch -LLL" does (both fold long lines).
std::string TreeLdif(bool operational) {
  // Empty when operational attributes are left out, so each entry's text then ends at its own
  // attributes.
  auto op = [&](int serial) { return operational ? Operational(serial) : std::string(); };
  std::string ldif;
  ldif += "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\n"
          "objectClass: organization\no: Example Inc.\ndc: example\n" + op(1);
  // Only the suffix entry carries contextCSN, and only in the slapcat form.
  if (operational) ldif += "contextCSN: 20240101120000.001001Z#000000#000#000000\n";
  // The admin's password as slapcat writes userPassword values: in base64.
  ldif += "\ndn: cn=admin,dc=example,dc=com\nobjectClass: simpleSecurityObject\n"
          "objectClass: organizationalRole\ncn: admin\ndescription: LDAP administrator\n"
          "userPassword:: e1NTSEF9bGZsVmdkSnFoZ093NDdJTUcvdzh3TE9HQUhwaFltTms=\n" + op(2);
  ldif += "\ndn: ou=People,dc=example,dc=com\nobjectClass: organizationalUnit\nou: People\n" +
          op(3);
  // The user carries what plain entries lack: two cn values, base64 text and binary values, a
  // description folded onto a continuation line that begins with a space, and a hashed password
  // written as plain text.
  ldif += "\ndn: uid=jdoe,ou=People,dc=example,dc=com\nobjectClass: inetOrgPerson\n"
          "objectClass: posixAccount\nuid: jdoe\ncn: John Doe\ncn: Johnny\nsn: Doe\n"
          "givenName: John\nmail: jdoe@example.com\ndisplayName:: SsO2aG4gRMO2ZQ==\n"
          "uidNumber: 1000\ngidNumber: 1000\nhomeDirectory: /home/jdoe\n"
          "jpegPhoto:: /9j/4AAQSkZJRgABDQog\n"
          "description: A description long enough that the tools fold it onto a second l\n"
          " ine, as slapcat and ldapsearch do\n"
          "userPassword: {SSHA}Z3qdPcUNBC+VArm98eiIujAOhfABAgME/v8AEA==\n" + op(4);
  ldif += "\ndn: ou=Groups,dc=example,dc=com\nobjectClass: organizationalUnit\nou: Groups\n" +
          op(5);
  ldif += "\ndn: cn=staff,ou=Groups,dc=example,dc=com\nobjectClass: groupOfNames\ncn: staff\n"
          "member: uid=jdoe,ou=People,dc=example,dc=com\n"
          "member: cn=admin,dc=example,dc=com\n" + op(6);
  // A device directly under the suffix, not an application, so no search counts it.
  ldif += "\ndn: cn=printer1,dc=example,dc=com\nobjectClass: device\ncn: printer1\n"
          "serialNumber: 12345\nl: Floor 3\n" + op(7);
  ldif += "\ndn: ou=Apps,dc=example,dc=com\nobjectClass: organizationalUnit\nou: Apps\n" + op(8);
  // Editor's inventory holds one MEM GT 100 record; the cases edit it and the round trip checks
  // the result.
  ldif += "\ndn: cn=Editor,ou=Apps,dc=example,dc=com\nobjectClass: appApplication\ncn: Editor\n"
          "appPlatform: 4\nappInventory:: " + Base64(AotFile({Mem(kGT, 100)})) + "\n" + op(9);
  // A role whose name fits "Viewer*", placed beside the application so a pattern search must pass
  // over objects of other classes.
  ldif += "\ndn: cn=Viewer Role,ou=Apps,dc=example,dc=com\nobjectClass: organizationalRole\n"
          "cn: Viewer Role\n" + op(10);
  // Viewer starts with no inventory, so SET has to create one holding just the new record.
  ldif += "\ndn: cn=Viewer,ou=Apps,dc=example,dc=com\nobjectClass: appApplication\n"
          "cn: Viewer\n" + op(11);
  // Legacy sits a level below Apps, so Old Tool is reached only by a subtree search from Apps or
  // the suffix, or by a search rooted at Legacy.
  ldif += "\ndn: ou=Legacy,ou=Apps,dc=example,dc=com\nobjectClass: organizationalUnit\n"
          "ou: Legacy\n" + op(12);
  ldif += "\ndn: cn=Old Tool,ou=Legacy,ou=Apps,dc=example,dc=com\nobjectClass: appApplication\n"
          "cn: Old Tool\nappMacros:: " + Base64(AotFile({Macro("WINDIR", "C:\\old\\bin")})) +
          "\n" + op(13);
  // Another non-application in Legacy, so the DUMP over Legacy still finds only Old Tool.
  ldif += "\ndn: cn=Old Device,ou=Legacy,ou=Apps,dc=example,dc=com\nobjectClass: device\n"
          "cn: Old Device\n" + op(14);
  return ldif;
}

// The header quorbix prints for a search, with its count; Processing is the line printed before
// each object handled. Expected outputs are built from both.
std::string Searching(const std::string& container, int found) {
  return "\nSearching subtree " + container + "\nTotal objects found in search: " +
         std::to_string(found);
}
std::string Processing(const std::string& object) { return "\nProcessing " + object + ":\n\n"; }

// Login input fed on standard input: a name line, then a password line. The admin logs in by the
// dotted name or by DN, the user only by DN.
const std::string kAdminNds = "CN=admin.DC=example.DC=com\n" + std::string(kAdminPassword) + "\n";
const std::string kAdminDn = "cn=admin,dc=example,dc=com\n" + std::string(kAdminPassword) + "\n";
const std::string kUserDn = "uid=jdoe,ou=People,dc=example,dc=com\n" + std::string(kUserPassword) +
                            "\n";

// A stream to read back after the run; nullopt expects the read to fail.
struct StreamExpectation {
  std::string object;
  std::string attribute;
  std::optional<Bytes> bytes;
};

// One run: its login and arguments, the exit status, the standard output with banner and prompts
// removed, the CSV (nullopt when quorbix.csv must not exist), the streams to check and texts the
// log must contain.
struct TreeCase {
  std::string name;
  std::string login;
  std::vector<std::string> args;
  int status = 0;
  std::string out;
  std::optional<std::string> csv;
  std::vector<StreamExpectation> streams;
  std::vector<std::string> logHolds;
};

std::vector<TreeCase> TreeCases() {
  // Editor's inventory as loaded, for cases that must leave it unchanged.
  const Bytes editorBefore = AotFile({Mem(kGT, 100)});
  std::vector<TreeCase> cases;
  // With -s the whole tree is searched and only the three applications are counted; the CSV holds
  // Editor's single MEM line, since the other two hold no MEM record.
  cases.push_back({.name = "ReportOverTheWholeTreeWithAnNdsLogin",
                   .login = kAdminNds,
                   .args = {"DC=example.DC=com", "*", "RPT", "MEM", "GT", "-s"},
                   .out = Searching("DC=example.DC=com", 3) + Processing(kEditor) +
                          Processing(kViewer) + Processing(kOldTool),
                   .csv = std::string(kEditor) + " ;MEM ;GT;;100\n"});
  // Without -s only the container's direct children are searched, and the pattern names Editor
  // alone.
  cases.push_back({.name = "ReportWithAUidUserLoggedInByDn",
                   .login = kUserDn,
                   .args = {"OU=Apps.DC=example.DC=com", "Editor", "RPT", "MEM", "GT"},
                   .out = Searching("OU=Apps.DC=example.DC=com", 1) + Processing(kEditor),
                   .csv = std::string(kEditor) + " ;MEM ;GT;;100\n"});
  cases.push_back({.name = "SetOneLevelWithADnLogin",
                   .login = kAdminDn,
                   .args = {"OU=Apps.DC=example.DC=com", "Editor", "SET", "MEM", "GT", "300"},
                   .out = Searching("OU=Apps.DC=example.DC=com", 1) + Processing(kEditor),
                   .streams = {{kEditor, "App:Inventory", AotFile({Mem(kGT, 300)})}}});
  // Viewer Role also fits the pattern but is not counted; Viewer gets a new inventory holding the
  // single record.
  cases.push_back({.name = "SetPassesOverTheRoleThatMatchesThePattern",
                   .login = kAdminNds,
                   .args = {"DC=example.DC=com", "Viewer*", "SET", "MEM", "GT", "64", "-s"},
                   .out = Searching("DC=example.DC=com", 1) + Processing(kViewer),
                   .streams = {{kViewer, "App:Inventory", AotFile({Mem(kGT, 64)})}}});
  // Without -s only the suffix's direct children are searched; none are applications, so nothing
  // is found and Editor's inventory stays as loaded.
  cases.push_back({.name = "OneLevelAtTheSuffixFindsNoApplications",
                   .login = kAdminNds,
                   .args = {"DC=example.DC=com", "*", "SET", "MEM", "GT", "1"},
                   .out = Searching("DC=example.DC=com", 0),
                   .streams = {{kEditor, "App:Inventory", editorBefore}}});
  // Deleting the only MEM GT record leaves the file header alone.
  cases.push_back({.name = "DelInASubtree",
                   .login = kAdminNds,
                   .args = {"OU=Apps.DC=example.DC=com", "Ed*", "DEL", "MEM", "GT", "-s"},
                   .out = Searching("OU=Apps.DC=example.DC=com", 1) + Processing(kEditor),
                   .streams = {{kEditor, "App:Inventory", AotFile({})}}});
  // Only the text "old" in the WINDIR value changes; the rest of the path is kept.
  cases.push_back({.name = "ChangeMacroBelowTheSuffix",
                   .login = kAdminNds,
                   .args = {"DC=example.DC=com", "Old*", "CHG", "MACRO", "WINDIR", "old", "new",
                            "-s"},
                   .out = Searching("DC=example.DC=com", 1) + Processing(kOldTool),
                   .streams = {{kOldTool, "App:Macros",
                                AotFile({Macro("WINDIR", "C:\\new\\bin")})}}});
  // -l sends the dump to quorbix.log, which must hold the object's name on its own line followed
  // by its length.
  cases.push_back({.name = "DumpIntoTheLog",
                   .login = kAdminDn,
                   .args = {"OU=Legacy.OU=Apps.DC=example.DC=com", "*", "DUMP", "-l"},
                   .out = Searching("OU=Legacy.OU=Apps.DC=example.DC=com", 1) +
                          Processing(kOldTool),
                   .logHolds = {std::string("\n") + kOldTool + " length: "}});
  // A wrong password ends the run with status 4 after the login error, before any search, and the
  // inventory is untouched.
  cases.push_back({.name = "WrongPasswordIsRefused",
                   .login = "CN=admin.DC=example.DC=com\nwrong\n",
                   .args = {"OU=Apps.DC=example.DC=com", "*", "SET", "MEM", "GT", "1"},
                   .status = 4,
                   .out = "\nNWDSLogin returned -669",
                   .streams = {{kEditor, "App:Inventory", editorBefore}}});
  return cases;
}

// Each case runs once against the store and once against LDAP.
struct Param {
  DirectoryKind kind;
  TreeCase c;
};

std::vector<Param> Params() {
  std::vector<Param> params;
  for (DirectoryKind kind : {DirectoryKind::kStore, DirectoryKind::kLdap}) {
    // TreeCases is called afresh for each kind, so moving out of its result leaves no case shared
    // between the kinds.
    for (TreeCase& c : TreeCases()) params.push_back({kind, std::move(c)});
  }
  return params;
}

// Lets gtest print a parameter by its case name instead of its bytes.
void PrintTo(const Param& param, std::ostream* out) { *out << param.c.name; }

class ServerTree : public testing::TestWithParam<Param> {};

// The store gets the tree as slapcat writes it, the LDAP server the form without operational
// attributes. If either directory cannot be set up, the reason is reported and the case skipped.
TEST_P(ServerTree, Run) {
  const TreeCase& c = GetParam().c;
  const bool store = GetParam().kind == DirectoryKind::kStore;
  std::string why;
  auto directory = E2eDirectory::Make(GetParam().kind, TreeLdif(store), &why, {kSuffix});
  if (!directory) GTEST_SKIP() << why;
  RunResult run = RunQuorbixWithLogin(*directory, c.args, c.login);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_EQ(run.out, c.out);
  // Standard error holds only the run's summary (none when the login is
  // refused), the name of its undo file and libldap's own texts.
  std::istringstream errLines(run.err);
  // Each line of standard error must begin with one of the three allowed prefixes.
  for (std::string line; std::getline(errLines, line);) {
    EXPECT_TRUE(line.starts_with("Objects found: ") || line.starts_with("Undo file: ") ||
                line.starts_with("quorbix: LDAP: "))
        << line;
  }
  // Status 4 is the refused login, which prints no summary; every other case must print one.
  if (c.status != 4) {
    EXPECT_NE(run.err.find("Objects found: "), std::string::npos) << run.err;
  }
  EXPECT_EQ(run.csv, c.csv);
  for (const std::string& text : c.logHolds) {
    // An ASSERT here ends the case when no log was written, since none of the texts could then be
    // found.
    ASSERT_TRUE(run.log.has_value()) << "no quorbix.log";
    EXPECT_NE(run.log->find(text), std::string::npos) << "log lacks: " << text << "\n" << *run.log;
  }
  for (const StreamExpectation& s : c.streams) {
    // Each stream is read through a new backend opened on the directory after the run, so it shows
    // what quorbix stored.
    EXPECT_EQ(directory->Stream(s.object, s.attribute), s.bytes) << s.object << " " << s.attribute;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ServerTree, testing::ValuesIn(Params()),
                         [](const testing::TestParamInfo<Param>& param) {
                           // The Store_ or Ldap_ prefix keeps the two runs of one case apart in
                           // test names.
                           return std::string(param.param.kind == DirectoryKind::kStore ? "Store_"
                                                                                        : "Ldap_") +
                                  param.param.c.name;
                         });

// Each entry as attribute -> values, names folded, values sorted; the
// operational attributes left out.
using Content = std::map<std::string, std::map<std::string, std::vector<std::string>>>;

// A parse failure is recorded but the function goes on with whatever records were read. Names are
// lowered for ASCII letters only, integer values become decimal text and each value list is
// sorted, so LDIFs differing only in name case, value order or integer versus text form compare
// equal.
Content ContentOf(const std::string& ldif, const std::string& source) {
  std::vector<directory::LdifRecord> records;
  std::string error;
  EXPECT_TRUE(directory::ReadLdif(ldif, source, &records, &error)) << error << "\n" << ldif;
  Content content;
  for (const directory::LdifRecord& record : records) {
    auto& entry = content[record.entry.name];
    for (const auto& [name, value] : record.entry.attributes) {
      if (directory::IsOperationalAttribute(name)) continue;
      std::string folded = name;
      std::transform(folded.begin(), folded.end(), folded.begin(),
                     [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
      entry[folded].push_back(value.syntax == directory::kSyntaxInteger
                                  ? std::to_string(value.integer)
                                  : value.data);
    }
    for (auto& [name, values] : entry) std::sort(values.begin(), values.end());
  }
  return content;
}

// Imports the slapcat form into a store, edits it twice through quorbix, exports it and loads that
// into a new server; its entries must equal the input less operational attributes, with only the
// two edited values changed. The export with operational attributes must then pass through a
// second store byte for byte.
TEST(ServerTreeRoundTrip, ImportEditExportLoadsIntoAFreshServerUnchanged) {
  if (std::string why = directory::TestLdapServer::UnavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  const std::string dir = MakeTempDir();
  const std::string store = dir + "/quorbix.db";
  const std::string tree = TreeLdif(true);
  WriteFile(dir + "/slapcat.ldif", tree);
  const std::string treeTool = BinaryDir() + "/driver/quorbix-tree";
  // The store path is given as the directory setting; the LDIF name resolves in dir, where it was
  // written.
  RunResult import = RunProgram(treeTool, {"import", "slapcat.ldif"}, dir, store);
  ASSERT_EQ(import.status, 0) << import.err;

  // Two edits, one logged in by NDS name, one by DN.
  RunResult set = RunProgram(BinaryDir() + "/driver/quorbix",
                             {"OU=Apps.DC=example.DC=com", "Editor", "SET", "MEM", "GT", "300"},
                             dir, store, kAdminNds);
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  RunResult change = RunProgram(
      BinaryDir() + "/driver/quorbix",
      {"DC=example.DC=com", "Old*", "CHG", "MACRO", "WINDIR", "old", "new", "-s"}, dir, store,
      kUserDn);
  ASSERT_EQ(change.status, 0) << change.out << change.err;

  RunResult exported = RunProgram(treeTool, {"export"}, dir, store);
  ASSERT_EQ(exported.status, 0) << exported.err;
  // The default export must leave operational attributes out; entryUUID stands for them.
  EXPECT_EQ(exported.out.find("entryUUID"), std::string::npos);

  directory::TestLdapServer server;
  ASSERT_TRUE(server.Start("", {kSuffix})) << server.Error();
  ASSERT_TRUE(server.Apply(exported.out)) << server.Error();
  std::optional<std::string> loaded = server.Entries(kSuffix);
  ASSERT_TRUE(loaded.has_value()) << server.Error();

  Content expected = ContentOf(tree, "slapcat.ldif");
  // The two edited attributes hold the new record bytes as raw text, keyed by the folded names
  // ContentOf gives them.
  expected[kEditor]["app:inventory"] = {
      [] { Bytes b = AotFile({Mem(kGT, 300)}); return std::string(b.begin(), b.end()); }()};
  expected[kOldTool]["app:macros"] = {[] {
    Bytes b = AotFile({Macro("WINDIR", "C:\\new\\bin")});
    return std::string(b.begin(), b.end());
  }()};
  const Content got = ContentOf(*loaded, "ldapsearch");
  // The size check catches entries the server holds beyond the expected ones, which the loop alone
  // would miss.
  EXPECT_EQ(got.size(), expected.size());
  for (const auto& [name, attributes] : expected) {
    auto found = got.find(name);
    ASSERT_NE(found, got.end()) << name << " is missing from the server";
    EXPECT_EQ(found->second, attributes) << name;
  }

  // The LDIF with the operational attributes, as ldapsearch's + gives them,
  // goes back into a new store unchanged.
  RunResult all = RunProgram(treeTool, {"export", "+"}, dir, store);
  ASSERT_EQ(all.status, 0) << all.err;
  // Editor's entryUUID, from serial 9, must survive into the export with operational attributes.
  EXPECT_NE(all.out.find("entryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f1009\n"), std::string::npos);
  // The text goes in on standard input, named by "-", and into a second store.
  RunResult again = RunProgram(treeTool, {"import", "-"}, dir, dir + "/second.db", all.out);
  ASSERT_EQ(again.status, 0) << again.err;
  RunResult second = RunProgram(treeTool, {"export", "--operational"}, dir, dir + "/second.db");
  // The second store must export exactly the bytes it was given.
  EXPECT_EQ(second.out, all.out);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quorbix::e2e
