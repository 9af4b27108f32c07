/*
 * Runs the quorbix-tree program end to end through RunTreeProgram, each test against its own store
 * file in a fresh temporary directory. The fixture turns a word list into argv, gives the program
 * an in-memory standard input, and captures standard output and standard error in a StringConsole
 * that is cleared before each run. Most tests import LDIF first and then check the result through
 * the text the export command writes. Some open the store with StoreAdmin to look at the stored
 * attributes directly. The show test builds its stream values byte by byte with the requirements
 * codec, through the Record and Payload helpers.
 */
#include "driver/tree_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "directory/ldif_io.h"
#include "directory/store_admin.h"
#include "requirements/byte_codec.h"

namespace quorbix::driver {
namespace {

namespace dir = quorbix::directory;
namespace fs = std::filesystem;
namespace rq = quorbix::requirements;

// Five entries in which every parent comes before its children. Reader, which sits under Apps, is
// the last record. Spectra holds appPlatform 4 and a base64 appMacros value; Reader holds neither,
// and the apply test relies on both facts.
constexpr char kSmallTree[] =
    "version: 1\n"
    "\n"
    "dn: o=NYC\n"
    "objectClass: organization\n"
    "o: NYC\n"
    "\n"
    "dn: ou=Apps,o=NYC\n"
    "objectClass: organizationalUnit\n"
    "ou: Apps\n"
    "\n"
    "dn: ou=Labs,o=NYC\n"
    "objectClass: organizationalUnit\n"
    "ou: Labs\n"
    "\n"
    "dn: cn=Spectra,ou=Labs,o=NYC\n"
    "objectClass: appApplication\n"
    "cn: Spectra\n"
    "appPlatform: 4\n"
    "appMacros:: QU9UIEZJTEUKAAAAAQAAAB4AAAAGAAAAV0lORElSBAAAAEM6XEE=\n"
    "\n"
    "dn: cn=Reader,ou=Apps,o=NYC\n"
    "objectClass: appApplication\n"
    "cn: Reader\n";

// Each test gets one store path inside a directory that mkdtemp makes unique, so no two tests
// share a store, and the store is absent until a command creates it.
class TreeCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quorbix-tree-XXXXXX").string();
    // mkdtemp fills in the trailing XXXXXX in place and returns null on failure. The string's own
    // buffer is passed so that pattern ends up holding the created name.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // This is only a path: no file is made here, which lets tests check both that commands refuse
    // a missing store and that import creates one.
    store_ = (dir_ / "tree.db").string();
  }
  // remove_all drops the store together with every LDIF file that WriteFile put in the directory.
  void TearDown() override { fs::remove_all(dir_); }

  int Run(std::vector<std::string> args, const std::string& input = "") {
    // Run always targets the embedded store file; RunWith takes any setting, so the LDAP-refusal
    // test can pass its own.
    return RunWith(dir::DirectorySetting{dir::DirectorySetting::kStoreFile, store_},
                   std::move(args), input);
  }
  int RunWith(const dir::DirectorySetting& setting, std::vector<std::string> args,
              const std::string& input = "") {
    // The program name goes first, as in a real argv, so the command word lands at argv[1].
    args.insert(args.begin(), "quorbix-tree");
    std::vector<const char*> argv;
    // The pointers point into args, which lives until RunWith returns, so they stay valid for the
    // whole run.
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    // Clearing first makes Out() and Err() hold only this run's text, and every exact-match
    // assertion below depends on that.
    console_.Clear();
    // Serves as standard input for "import -" and "apply -"; it is empty when the test reads from
    // a file.
    std::istringstream in(input);
    return RunTreeProgram(static_cast<int>(argv.size()), argv.data(), setting, in, console_);
  }

  std::string WriteFile(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // Binary mode writes the bytes exactly as given, which the NUL-byte and line-number tests rely
    // on.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // The whole tree as export writes it, or the error text.
  std::string Export(const std::string& base = "") {
    // With an empty base, no BASE word is passed at all, so the whole tree is exported.
    int status = base.empty() ? Run({"export"}) : Run({"export", base});
    // The error text comes back prefixed with "failed: ", so an EXPECT_EQ on a failed export shows
    // why it failed and can never equal real LDIF.
    return status == kTreeExitSuccess ? console_.Out() : "failed: " + console_.Err();
  }

  fs::path dir_;
  std::string store_;
  base::StringConsole console_;
};

TEST_F(TreeCommandsTest, InitCreatesAPrivateStoreWithTheTreeName) {
  EXPECT_EQ(Run({"init", "--tree", "NYC_TREE"}), kTreeExitSuccess);
  EXPECT_EQ(console_.Out(), "Created the store " + store_ + " with the empty tree NYC_TREE\n");
  EXPECT_EQ(console_.Err(), "");
  struct stat info {};
  ASSERT_EQ(stat(store_.c_str(), &info), 0);
  // The new store is readable and writable by its owner only (mode 0600).
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::unique_ptr<dir::StoreAdmin> admin;
  ASSERT_EQ(dir::StoreAdmin::Open(store_, &admin), dir::kSuccess);
  EXPECT_EQ(admin->TreeName(), "NYC_TREE");

  // A second init on the existing file fails, and reopening the store shows that the first tree
  // name is still there.
  EXPECT_EQ(Run({"init"}), kTreeExitFailure);
  EXPECT_EQ(console_.Err(), "quorbix-tree: " + store_ + " already exists\n");
  ASSERT_EQ(dir::StoreAdmin::Open(store_, &admin), dir::kSuccess);
  EXPECT_EQ(admin->TreeName(), "NYC_TREE");
}

TEST_F(TreeCommandsTest, InitTakesTheDefaultTreeName) {
  EXPECT_EQ(Run({"init"}), kTreeExitSuccess);
  std::unique_ptr<dir::StoreAdmin> admin;
  ASSERT_EQ(dir::StoreAdmin::Open(store_, &admin), dir::kSuccess);
  EXPECT_EQ(admin->TreeName(), "QUORBIX_TREE");
  // This expects kTreeExitFailure, not kTreeExitUsage, for an empty --tree value given while the
  // store already exists.
  EXPECT_EQ(Run({"init", "--tree", ""}, ""), kTreeExitFailure);
}

TEST_F(TreeCommandsTest, ImportCreatesTheStoreAndExportGivesTheSameLdifBack) {
  std::string file = WriteFile("tree.ldif", kSmallTree);
  EXPECT_EQ(Run({"import", file}), kTreeExitSuccess) << console_.Err();
  // On a missing store, import first prints the same creation line that init prints, then counts
  // the five records it added as five entries.
  EXPECT_EQ(console_.Out(), "Created the store " + store_ +
                                " with the empty tree QUORBIX_TREE\nImported 5 entries into " +
                                store_ + "\n");
  // Reader comes right after Apps here, although it is the last record in kSmallTree, so export
  // follows the tree (a container, then its children) and not the file order. Values, including
  // the base64 appMacros, come back unchanged.
  EXPECT_EQ(Export(),
            "version: 1\n\n"
            "dn: o=NYC\nobjectClass: organization\no: NYC\n\n"
            "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Apps\n\n"
            "dn: cn=Reader,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: Reader\n\n"
            "dn: ou=Labs,o=NYC\nobjectClass: organizationalUnit\nou: Labs\n\n"
            "dn: cn=Spectra,ou=Labs,o=NYC\nobjectClass: appApplication\ncn: Spectra\n"
            "appPlatform: 4\n"
            "appMacros:: QU9UIEZJTEUKAAAAAQAAAB4AAAAGAAAAV0lORElSBAAAAEM6XEE=\n");
}

TEST_F(TreeCommandsTest, ImportThenExportKeepsEveryStreamByte) {
  // The stream holds every byte value three times, then NULs and runs of bare CR and LF: 10 + 768
  // + 6 = 784 bytes. Mishandling a line ending or a NUL anywhere would show up as a difference.
  std::string allBytes = "AOT FILE\r\n";
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 256; ++i) allBytes += static_cast<char>(i);
  }
  allBytes += std::string("\0\0\r\r\n\n", 6);
  // The entries use NDS-style names such as CN=Bytes.O=NYC and store attribute names; WriteLdif
  // turns them into the LDIF that import reads. The third stream is empty on purpose.
  std::vector<dir::StoreEntry> entries = {
      {"O=NYC", dir::kClassOrganization, {}},
      {"CN=Bytes.O=NYC",
       dir::kClassApplication,
       {{"App:Inventory", {dir::kSyntaxStream, 0, allBytes}},
        {"zenappInventoryTree", {dir::kSyntaxStream, 0, std::string("\n\0\r", 3)}},
        {"App:Macros", {dir::kSyntaxStream, 0, ""}}}},
  };
  std::string ldif;
  std::string error;
  ASSERT_TRUE(dir::WriteLdif(entries, &ldif, &error));
  ASSERT_EQ(Run({"import", "-"}, ldif), kTreeExitSuccess) << console_.Err();
  std::string exported = Export();
  // The export must equal WriteLdif's text exactly, so import and export must keep both the order
  // of the attributes and their encoding.
  EXPECT_TRUE(exported == ldif) << exported;

  std::unique_ptr<dir::StoreAdmin> admin;
  ASSERT_EQ(dir::StoreAdmin::Open(store_, &admin), dir::kSuccess);
  std::vector<dir::StoreEntry> stored;
  ASSERT_EQ(admin->ListEntries("CN=Bytes.O=NYC", &stored), dir::kSuccess);
  ASSERT_EQ(stored.size(), 1u);
  // The object class and the name's value come first, as the export wrote them.
  ASSERT_EQ(stored[0].attributes.size(), 5u);
  EXPECT_EQ(stored[0].attributes[0].first, "Object Class");
  EXPECT_EQ(stored[0].attributes[1].first, "CN");
  // The three streams follow at positions 2 to 4, in the order the entry gave them, and each is
  // compared as a whole byte string, NULs included.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(stored[0].attributes[i + 2].first, entries[1].attributes[i].first);
    EXPECT_TRUE(stored[0].attributes[i + 2].second.data == entries[1].attributes[i].second.data)
        << stored[0].attributes[i + 2].first;
  }
}

TEST_F(TreeCommandsTest, SampleTreeImportsAndExportsUnchanged) {
  const char* source = std::getenv("QUORBIX_SOURCE_DIR");
  // The sample file lives in the source tree; without QUORBIX_SOURCE_DIR the test is skipped
  // rather than failed.
  if (source == nullptr) GTEST_SKIP() << "QUORBIX_SOURCE_DIR is not set";
  std::ifstream in(fs::path(source) / "examples" / "sample_tree.ldif", std::ios::binary);
  std::string sample{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(sample.empty());
  ASSERT_EQ(Run({"import", "-"}, sample), kTreeExitSuccess) << console_.Err();
  std::string exported = Export();

  // Both texts are parsed again so that entries are matched by name, which ignores the order
  // export chooses. Within each entry, the attributes must still match in order, name, integer and
  // bytes.
  std::vector<dir::LdifRecord> fromSample;
  std::vector<dir::LdifRecord> fromExport;
  std::string error;
  ASSERT_TRUE(dir::ReadLdif(sample, "sample", &fromSample, &error)) << error;
  ASSERT_TRUE(dir::ReadLdif(exported, "export", &fromExport, &error)) << error;
  ASSERT_EQ(fromExport.size(), fromSample.size());
  for (const dir::LdifRecord& wanted : fromSample) {
    auto found = std::find_if(fromExport.begin(), fromExport.end(), [&](const auto& record) {
      return record.entry.name == wanted.entry.name;
    });
    ASSERT_NE(found, fromExport.end()) << wanted.entry.name;
    EXPECT_EQ(found->entry.objectClass, wanted.entry.objectClass);
    ASSERT_EQ(found->entry.attributes.size(), wanted.entry.attributes.size()) << wanted.entry.name;
    for (size_t i = 0; i < wanted.entry.attributes.size(); ++i) {
      EXPECT_EQ(found->entry.attributes[i].first, wanted.entry.attributes[i].first);
      EXPECT_EQ(found->entry.attributes[i].second.integer,
                wanted.entry.attributes[i].second.integer);
      EXPECT_TRUE(found->entry.attributes[i].second.data == wanted.entry.attributes[i].second.data)
          << wanted.entry.name << " " << wanted.entry.attributes[i].first;
    }
  }

  EXPECT_EQ(Run({"show"}), kTreeExitSuccess);
  // The closing line of show counts the application objects, and the sample holds twelve of them.
  EXPECT_NE(console_.Out().find("\n12 application objects\n"), std::string::npos) << console_.Out();
}

TEST_F(TreeCommandsTest, MalformedLdifNamesFileAndLineAndChangesNothing) {
  ASSERT_EQ(Run({"import", WriteFile("tree.ldif", kSmallTree)}), kTreeExitSuccess);
  // The text exported here is the reference: each bad import below must leave the export identical
  // to it.
  const std::string before = Export();
  struct Case {
    const char* ldif;
    const char* error;
  };
  const Case cases[] = {
      {"dn: cn=New,o=NYC\nobjectClass: appApplication\n\ndn: cn=Bad,o=NYC\ncn: Bad\n",
       ":4: the entry has no objectClass\n"},
      {"dn: cn=New,o=NYC\nobjectClass: appApplication\nappPlatform: W2K\n",
       ":3: appPlatform is not an integer: \"W2K\"\n"},
      {"dn: cn=New,o=NYC\nobjectClass: appApplication\n\ndn: cn=Lost,ou=Gone,o=NYC\n"
       "objectClass: appApplication\n",
       ":4: cannot add CN=Lost.OU=Gone.O=NYC: its container OU=Gone.O=NYC does not exist "
       "(it must be in the store or earlier in the file)\n"},
      {"dn: cn=New,o=NYC\nobjectClass: appApplication\n\ndn: cn=Reader,ou=Apps,o=NYC\n"
       "objectClass: appApplication\n",
       ":4: cannot add CN=Reader.OU=Apps.O=NYC: it exists already\n"},
      // A record that cannot be read is named before an entry that cannot be
      // added, wherever it is in the file.
      {"dn: cn=Reader,ou=Apps,o=NYC\nobjectClass: appApplication\n\n"
       "dn: cn=New,o=NYC\nobjectClass: appApplication\n\ndn: broken\n",
       ":7: bad dn \"broken\"\n"},
  };
  for (const Case& c : cases) {
    std::string file = WriteFile("bad.ldif", c.ldif);
    EXPECT_EQ(Run({"import", file}), kTreeExitFailure);
    // Each message is the file path, then ":LINE: " and the text, followed by one closing line;
    // nothing goes to standard output.
    EXPECT_EQ(console_.Err(), file + c.error + "quorbix-tree: nothing was imported\n");
    EXPECT_EQ(console_.Out(), "");
    EXPECT_EQ(Export(), before) << c.ldif;
  }
}

TEST_F(TreeCommandsTest, ImportWithContinueAddsWhatItCanAndReportsTheRest) {
  ASSERT_EQ(Run({"import", WriteFile("tree.ldif", kSmallTree)}), kTreeExitSuccess);
  const std::string file = WriteFile(
      "more.ldif",
      "dn: cn=One,o=NYC\nobjectClass: appApplication\n\n"
      "dn: cn=Reader,ou=Apps,o=NYC\nobjectClass: appApplication\n\n"
      "dn: cn=Lost,ou=Gone,o=NYC\nobjectClass: appApplication\n\n"
      "dn: cn=Broken,o=NYC\nobjectClass: appApplication\nappPlatform: four\n\n"
      "dn: ou=Skipped,ou=Gone,o=NYC\nobjectClass: organizationalUnit\n\n"
      "dn: cn=Child,ou=Skipped,ou=Gone,o=NYC\nobjectClass: appApplication\n\n"
      "dn: no dn\nobjectClass: device\n\n"
      "dn: cn=Two,o=NYC\nobjectClass: device\nserialNumber: 7\n");
  EXPECT_EQ(Run({"import", "-c", file}), kTreeExitFailure);
  EXPECT_EQ(console_.Err(),
            file + ":4: cannot add CN=Reader.OU=Apps.O=NYC: it exists already\n" + file +
                ":7: cannot add CN=Lost.OU=Gone.O=NYC: its container OU=Gone.O=NYC does not "
                "exist (it must be in the store or earlier in the file)\n" +
                file + ":12: appPlatform is not an integer: \"four\"\n" + file +
                ":14: cannot add OU=Skipped.OU=Gone.O=NYC: its container OU=Gone.O=NYC does not "
                "exist (it must be in the store or earlier in the file)\n" +
                file + ":17: cannot add CN=Child.OU=Skipped.OU=Gone.O=NYC: its container "
                "OU=Skipped.OU=Gone.O=NYC does not exist (it must be in the store or earlier in "
                "the file)\n" +
                file + ":20: bad dn \"no dn\"\n");
  // Six records are passed over (Reader, Lost, Broken, Skipped, Child and the bad dn) and only One
  // and Two are added. The status is still a failure.
  EXPECT_EQ(console_.Out(), "Imported 2 entries into " + store_ + ", skipped 6\n");
  const std::string exported = Export();
  EXPECT_NE(exported.find("dn: cn=One,o=NYC\n"), std::string::npos) << exported;
  // Two's record had no cn line; the export carries cn: Two, taken from the name and written after
  // serialNumber.
  EXPECT_NE(exported.find("dn: cn=Two,o=NYC\nobjectClass: device\nserialNumber: 7\ncn: Two\n"),
            std::string::npos)
      << exported;
  EXPECT_EQ(exported.find("Lost"), std::string::npos);

  // Without -c the same file adds nothing; with -c and nothing wrong the
  // status is success.
  const std::string before = Export();
  // Without -c the same file changes nothing, checked against the export taken just before.
  EXPECT_EQ(Run({"import", file}), kTreeExitFailure);
  EXPECT_EQ(Export(), before);
  // --continue is the long form of -c. With nothing passed over the status is success, and the
  // count reads "1 entry" in the singular.
  EXPECT_EQ(Run({"import", "--continue",
                 WriteFile("good.ldif", "dn: cn=Three,o=NYC\nobjectClass: device\n")}),
            kTreeExitSuccess);
  EXPECT_EQ(console_.Out(), "Imported 1 entry into " + store_ + ", skipped 0\n");
}

TEST_F(TreeCommandsTest, AnInputThatCannotBeReadWholeImportsNothingAndIsReportedAlone) {
  ASSERT_EQ(Run({"import", WriteFile("tree.ldif", kSmallTree)}), kTreeExitSuccess);
  const std::string before = Export();
  // Entries enough that the NUL byte is taken in long after the first ones
  // were added, and after an entry that -c passes over.
  std::string ldif = "dn: cn=Reader,ou=Apps,o=NYC\nobjectClass: appApplication\n\n";
  int lines = 3;
  for (int i = 0; i < 2000; ++i) {
    ldif += "dn: cn=App" + std::to_string(i) + ",o=NYC\nobjectClass: appApplication\n"
            "description: " + std::string(60, 'x') + "\n\n";
    lines += 4;
  }
  ldif += "dn: cn=Last,o=NYC\nobjectClass: appApplication\ndescription: a";
  ldif += '\0';
  const std::string file = WriteFile("nul.ldif", ldif);
  // With or without -c, a NUL anywhere makes the whole input unreadable: nothing is added, no
  // summary line is printed, and the first records do not stay in the store.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"import", "-c", file}, {"import", file}}) {
    EXPECT_EQ(Run(args), kTreeExitFailure) << args[1];
    EXPECT_EQ(console_.Err(), file + ":" + std::to_string(lines + 3) +
                                  ": the file contains a NUL byte\n"
                                  "quorbix-tree: nothing was imported\n");
    EXPECT_EQ(console_.Out(), "");
    EXPECT_EQ(Export(), before);
  }
}

TEST_F(TreeCommandsTest, ImportsAServerExportAndExportsItForAnAddWithoutOperationalAttributes) {
  // A server dump that carries operational attributes and a base64 value folded onto a
  // continuation line, the line that starts with a space.
  const std::string slapcat =
      "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\n"
      "objectClass: organization\no: Example\ndc: example\n"
      "structuralObjectClass: organization\n"
      "entryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f6d01\n"
      "creatorsName: cn=admin,dc=example,dc=com\n"
      "createTimestamp: 20240101120000Z\n"
      "entryCSN: 20240101120000.000000Z#000000#000#000000\n"
      "modifiersName: cn=admin,dc=example,dc=com\n"
      "modifyTimestamp: 20240101120000Z\n"
      "contextCSN: 20240101120000.000000Z#000000#000#000000\n\n"
      "dn: uid=jdoe,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: jdoe\n"
      "cn: John Doe\nsn: Doe\nuserPassword:: e1NTSEF9bGZsVmdkSnFoZ093NDdJTUcvdzh3TE9HQUhwaFl\n"
      " tTms=\nentryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f6d02\n";
  ASSERT_EQ(Run({"import", "-"}, slapcat), kTreeExitSuccess) << console_.Err();
  const std::string plain =
      "version: 1\n\n"
      "dn: dc=example,dc=com\nobjectClass: top\nobjectClass: dcObject\n"
      "objectClass: organization\no: Example\ndc: example\n\n"
      "dn: uid=jdoe,dc=example,dc=com\nobjectClass: inetOrgPerson\nuid: jdoe\n"
      "cn: John Doe\nsn: Doe\nuserPassword:: e1NTSEF9bGZsVmdkSnFoZ093NDdJTUcvdzh3TE9HQUhwaFltTms=\n";
  // A plain export leaves out the operational attributes and writes the folded base64 value back
  // as one line.
  EXPECT_EQ(Export(), plain);
  // A BASE naming the root entry gives the same text, since that entry's subtree is the whole
  // tree.
  EXPECT_EQ(Export("DC=example.DC=com"), plain);
  // --operational, or a "+" word placed before or after BASE, selects the operational attributes,
  // and the base matches whatever its case.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"export", "--operational"}, {"export", "+"}, {"export", "DC=example.DC=com", "+"},
           {"export", "+", "dc=example.dc=com"}}) {
    ASSERT_EQ(Run(args), kTreeExitSuccess) << args.back() << console_.Err();
    const std::string all = console_.Out();
    // The operational attributes come back after the user attributes, in the order they were
    // imported.
    EXPECT_NE(all.find("dc: example\nstructuralObjectClass: organization\nentryUUID: "
                       "1f0c5a56-6d8e-103e-8a0e-2b1d2f1f6d01\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("contextCSN: 20240101120000.000000Z#000000#000#000000\n"),
              std::string::npos);
    EXPECT_NE(all.find("entryUUID: 1f0c5a56-6d8e-103e-8a0e-2b1d2f1f6d02\n"), std::string::npos);
  }
  // Two BASE words are a parser error, so the status is kTreeExitUsage and the hint line follows
  // the message.
  EXPECT_EQ(Run({"export", "O=A", "O=B"}), kTreeExitUsage);
  EXPECT_EQ(console_.Err(),
            "quorbix-tree export: one BASE only, and + for the operational attributes\n"
            "Run with --help for more information.\n");
}

TEST_F(TreeCommandsTest, FailedImportCreatesNoStore) {
  // A failed import on a missing store leaves no store file. This first case has an unreadable
  // record; input from standard input is named "<stdin>" in the messages.
  EXPECT_EQ(Run({"import", "-"}, "dn: o=NYC\nobjectClass: organization\n\ndn: broken\n"),
            kTreeExitFailure);
  EXPECT_EQ(console_.Err(), "<stdin>:4: bad dn \"broken\"\nquorbix-tree: nothing was imported\n");
  EXPECT_FALSE(fs::exists(store_));

  // On a new, empty tree, a first entry whose container is not in the file cannot be added either,
  // and again no store file remains.
  EXPECT_EQ(Run({"import", "-"}, "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\n"),
            kTreeExitFailure);
  EXPECT_EQ(console_.Err(),
            "<stdin>:1: cannot add OU=Apps.O=NYC: its container O=NYC does not exist (it must be "
            "in the store or earlier in the file)\nquorbix-tree: nothing was imported\n");
  EXPECT_FALSE(fs::exists(store_));
  EXPECT_EQ(console_.Out(), "");
}

TEST_F(TreeCommandsTest, ExportsASubtree) {
  ASSERT_EQ(Run({"import", WriteFile("tree.ldif", kSmallTree)}), kTreeExitSuccess);
  // The base is given in lower case and still matches OU=Labs.O=NYC; the LDIF shows the names as
  // they are stored.
  EXPECT_EQ(Export("ou=labs.o=nyc"),
            "version: 1\n\n"
            "dn: ou=Labs,o=NYC\nobjectClass: organizationalUnit\nou: Labs\n\n"
            "dn: cn=Spectra,ou=Labs,o=NYC\nobjectClass: appApplication\ncn: Spectra\n"
            "appPlatform: 4\n"
            "appMacros:: QU9UIEZJTEUKAAAAAQAAAB4AAAAGAAAAV0lORElSBAAAAEM6XEE=\n");
  // A well-formed name that is not in the tree fails with that name in the message, while an empty
  // value after "OU=" is reported as a bad name.
  EXPECT_EQ(Export("OU=Gone.O=NYC"), "failed: quorbix-tree: OU=Gone.O=NYC does not exist\n");
  EXPECT_EQ(Export("OU=.O=NYC"), "failed: quorbix-tree: bad name \"OU=.O=NYC\"\n");
}

// Builds one requirement record as three int32 fields (type, subtype and total length) followed by
// the payload. The length includes the 12 header bytes, so Record(45, 2, Payload({10, 0})) is 12 +
// 8 = 20 bytes, the length show prints for record 0.
std::vector<uint8_t> Record(int32_t type, int32_t subtype, std::vector<uint8_t> payload) {
  std::vector<uint8_t> out;
  rq::AppendInt32(out, type);
  rq::AppendInt32(out, subtype);
  rq::AppendInt32(out, static_cast<int32_t>(12 + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Payload from int32 fields, then counted strings.
std::vector<uint8_t> Payload(std::initializer_list<int32_t> fields,
                             std::initializer_list<std::string_view> strings = {}) {
  // Each field adds four bytes. Each counted string adds four bytes plus its text, as the lengths
  // that show expects bear out.
  std::vector<uint8_t> out;
  for (int32_t field : fields) rq::AppendInt32(out, field);
  for (std::string_view text : strings) rq::AppendCountedString(out, text);
  return out;
}

TEST_F(TreeCommandsTest, ShowDescribesEveryRecordTypeOfTheCatalogue) {
  // Eight bytes of fields plus counted strings of 4 + 9, 4 + 4 and 4 + 4 bytes make a 37-byte
  // payload, so the record is 49 bytes, the length printed for record 2.
  std::vector<uint8_t> regValueData = Payload({1, 2}, {"HKLM\\Soft", "Path", "C:\\x"});
  // Three fields, two counted strings and two int32 values appended after them: 12 + 10 + 5 + 8 =
  // 35 bytes of payload, so the record is 47 bytes, the length printed for record 12.
  std::vector<uint8_t> regReqValue = Payload({0x04, 0, 4}, {"HKLM\\X", "V"});
  rq::AppendInt32(regReqValue, 4);
  rq::AppendInt32(regReqValue, 9);
  // One record for each row the expected output below names, in the same order; type 7 has no row
  // and appears as "Unknown 7". The fifteen records total 466 bytes, and the 8 bytes of "AOT FILE"
  // bring that to the 474 bytes show reports.
  std::vector<std::vector<uint8_t>> records = {
      Record(45, 2, Payload({10, 0})),
      Record(2, 1, Payload({0x1FF, 0x12, 3})),
      Record(5, 1, regValueData),
      Record(5, 2, Payload({0, 2}, {"HKLM\\Soft", "Path"})),
      Record(6, 1, Payload({0}, {"HKLM\\Soft"})),
      Record(10, 1, Payload({}, {"WINDIR", "C:\\A"})),
      Record(30, 1, Payload({0x10, 0, 3, 5, 1, 0})),
      Record(31, 1, Payload({0x80, 0, 100})),
      Record(32, 1, Payload({0x80, 0, 300}, {"%*WINSYSDIR%"})),
      Record(33, 1, Payload({0x80, 0, 7})),
      Record(35, 1, Payload({0x10000001, 0}, {"TEMP"})),
      Record(36, 1, Payload({2, 0, 1}, {"HKLM\\X"})),
      Record(36, 3, regReqValue),
      Record(44, 1, Payload({0x10000004, 0, 0})),
      Record(7, 1, Payload({1})),
  };
  std::string inventory = "AOT FILE";
  // The inventory stream is the literal "AOT FILE" followed directly by the records, with nothing
  // in between.
  for (const auto& record : records) inventory.append(record.begin(), record.end());
  // The tree stream is one 20-byte record followed by eight int32 fields (32 bytes). With the
  // 8-byte prefix added below it comes to 60 bytes, which show reports as two nodes.
  std::vector<uint8_t> tree = Record(45, 1, Payload({2, 0}));
  for (int32_t field : {2, 0, -1, 1, 0, 0, -1, 0}) rq::AppendInt32(tree, field);
  // App:Macros holds text that does not start with "AOT FILE", so show reports it as not an AOT
  // file, with its 7-byte length.
  std::vector<dir::StoreEntry> entries = {
      {"O=NYC", dir::kClassOrganization, {}},
      {"CN=Every Record.O=NYC",
       dir::kClassApplication,
       {{"App:Platform", {dir::kSyntaxInteger, 5, ""}},
        {"zenappInventory", {dir::kSyntaxStream, 0, inventory}},
        {"zenappInventoryTree",
         {dir::kSyntaxStream, 0, "AOT FILE" + std::string(tree.begin(), tree.end())}},
        {"App:Macros", {dir::kSyntaxStream, 0, "NOT AOT"}}}},
  };
  std::string ldif;
  std::string error;
  ASSERT_TRUE(dir::WriteLdif(entries, &ldif, &error));
  ASSERT_EQ(Run({"import", "-"}, ldif), kTreeExitSuccess) << console_.Err();

  // For each application object, show prints its name, then each attribute indented two spaces,
  // then stream records numbered from 0 with their type/subtype and length, and after a blank line
  // a closing count.
  EXPECT_EQ(Run({"show", "O=NYC"}), kTreeExitSuccess);
  EXPECT_EQ(
      console_.Out(),
      "CN=Every Record.O=NYC\n"
      "  App:Platform: 0x00000005 (W3X W2K)\n"
      "  zenappInventory: AOT file, 15 records, 474 bytes\n"
      "       0  type 45/2   length  20  ;Group               ;A members\n"
      "       1  type 2/1    length  24  ;Group stuff         ;Logic FF, First: 12, second: 3 \n"
      "       2  type 5/1    length  49  ;Registry value      ;HKLM\\Soft;Path\n"
      "       3  type 5/2    length  41  ;Registry value      ;HKLM\\Soft;Path\n"
      "       4  type 6/1    length  29  ;Registry key        ;HKLM\\Soft\n"
      "       5  type 10/1   length  30  ;Macro               ;WINDIR;C:\\A\n"
      "       6  type 30/1   length  36  ;OS                  ;LT;W2K;5;1;0;0\n"
      "       7  type 31/1   length  24  ;MEM                 ;GE;;100\n"
      "       8  type 32/1   length  40  ;Disk                ;%*WINSYSDIR%;GE;300\n"
      "       9  type 33/1   length  24  ;CPU                 ;GE;PIV\n"
      "      10  type 35/1   length  28  ;Environment var req ;TEMP;10000001;0;4\n"
      "      11  type 36/1   length  34  ;Registry key req    ;HKLM\\X;2;0;1\n"
      "      12  type 36/3   length  47  ;Registry key req    ;HKLM\\X;4;0;4\n"
      "      13  type 44/1   length  24  ;Terminal Server     ;4\n"
      "      14  type 7/1    length  16  ;Unknown 7           ;\n"
      "  zenappInventoryTree: inventory tree, 2 nodes, 60 bytes\n"
      "      Group elementCount 2\n"
      "      node 0  type 2  pointer 1\n"
      "        node 1  type 0  pointer 0\n"
      "  App:Macros: not an AOT file, 7 bytes\n"
      "\n"
      "1 application object\n");

  // A BASE that names the application object itself includes that object.
  EXPECT_EQ(Run({"show", "CN=Every Record.O=NYC"}), kTreeExitSuccess);
  EXPECT_EQ(console_.Out().substr(0, 22), "CN=Every Record.O=NYC\n");
}

TEST_F(TreeCommandsTest, ShowSaysWhenThereIsNothingToShow) {
  ASSERT_EQ(Run({"init"}), kTreeExitSuccess);
  EXPECT_EQ(Run({"show"}), kTreeExitSuccess);
  // On an empty tree, show prints a sentence in place of a count.
  EXPECT_EQ(console_.Out(), "No application objects in the tree\n");
  ASSERT_EQ(Run({"import", "-"}, "dn: o=NYC\nobjectClass: organization\n"), kTreeExitSuccess);
  EXPECT_EQ(Run({"show", "o=nyc"}), kTreeExitSuccess);
  // The base is echoed with its attribute type in upper case and its value exactly as typed.
  EXPECT_EQ(console_.Out(), "No application objects at or below O=nyc\n");
}

// apply reads a file (or standard input) through once before it applies
// anything: a record that cannot be read, even the last, applies nothing.
// Then each record is applied as it is read; without -c the first refused
// record ends the command, with -c the others still land.
TEST_F(TreeCommandsTest, ApplyReadsTheWholeInputFirstThenAppliesRecordByRecord) {
  const std::string spectra = "dn: cn=Spectra,ou=Labs,o=NYC\nchangetype: modify\n";
  const std::string reader = "dn: cn=Reader,ou=Apps,o=NYC\nchangetype: modify\n";
  // setPlatform replaces Reader's appPlatform with 7. refused asks to delete the value 9 from
  // Spectra's appPlatform, which kSmallTree sets to 4, and each case expects that record to fail.
  // dropMacros removes Spectra's appMacros.
  const std::string setPlatform = reader + "replace: appPlatform\nappPlatform: 7\n-\n\n";
  const std::string refused = spectra + "delete: appPlatform\nappPlatform: 9\n-\n\n";
  const std::string dropMacros = spectra + "delete: appMacros\n-\n\n";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> options;   // before the file
    bool fromStandardInput;
    int status;
    std::string out;
    std::string err;   // after "quorbix-tree: "; "" for none
    std::string platform;   // Reader's appPlatform afterwards ("" for none)
    bool macrosKept;        // Spectra's appMacros afterwards
  } cases[] = {
      {"all records", "# an undo file\nversion: 1\n\n" + setPlatform + dropMacros, {}, false,
       kTreeExitSuccess, "Applied 2 records, failed 0\n", "", "7", false},
      {"from standard input", setPlatform + dropMacros, {}, true, kTreeExitSuccess,
       "Applied 2 records, failed 0\n", "", "7", false},
      {"an unreadable last record", setPlatform + dropMacros + spectra + "put: x\n", {}, false,
       kTreeExitFailure, "",
       "F:14: expected add:, delete: or replace:, not \"put\"; nothing was applied", "", true},
      {"stops at a refused record", setPlatform + refused + dropMacros, {}, false, kTreeExitFailure,
       "Applied 1 records, failed 1\n", "F:7: cn=Spectra,ou=Labs,o=NYC: ", "7", true},
      {"goes on with -c", refused + setPlatform + dropMacros, {"-c"}, false, kTreeExitFailure,
       "Applied 2 records, failed 1\n", "F:1: cn=Spectra,ou=Labs,o=NYC: ", "7", false},
  };
  const std::string tree = WriteFile("tree.ldif", kSmallTree);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a fresh store imported from kSmallTree, so no case sees another
    // case's changes.
    fs::remove(store_);
    ASSERT_EQ(Run({"import", tree}), kTreeExitSuccess) << console_.Err();
    const std::string file = WriteFile("changes.ldif", c.text);
    std::vector<std::string> args = {"apply"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(c.fromStandardInput ? "-" : file);
    EXPECT_EQ(Run(args, c.fromStandardInput ? c.text : ""), c.status);
    EXPECT_EQ(console_.Out(), c.out);
    std::string err = console_.Err();
    const std::string source = c.fromStandardInput ? "<stdin>" : file;
    if (c.err.empty()) {
      EXPECT_EQ(err, "");
    } else {
      std::string expected = "quorbix-tree: " + c.err;
      // Only the "F" is replaced, so "F:14" becomes the source path followed by ":14".
      expected.replace(expected.find("F:"), 1, source);
      // The check is starts_with because, after the entry name, a refused record's message goes on
      // with the store's own reason.
      EXPECT_TRUE(err.starts_with(expected)) << err;
    }
    const std::string exported = Export();
    const size_t at = exported.find("dn: cn=Reader");
    ASSERT_NE(at, std::string::npos) << exported;
    // Reader's entry runs from its dn up to the next blank line.
    const std::string readerEntry = exported.substr(at, exported.find("\n\n", at) - at);
    // An empty platform means Reader must show no appPlatform line at all, as in kSmallTree.
    EXPECT_EQ(readerEntry.find("appPlatform: " + c.platform) != std::string::npos,
              !c.platform.empty())
        << readerEntry;
    // Only Spectra carries appMacros, so finding it anywhere in the export tells whether
    // dropMacros was applied.
    EXPECT_EQ(exported.find("appMacros::") != std::string::npos, c.macrosKept) << exported;
  }
  // A missing input file fails with the system's error text and prints no summary line.
  EXPECT_EQ(Run({"apply", (dir_ / "missing.ldif").string()}), kTreeExitFailure);
  EXPECT_EQ(console_.Err(), "quorbix-tree: cannot read " + (dir_ / "missing.ldif").string() +
                                ": No such file or directory\n");
}

TEST_F(TreeCommandsTest, CommandsNeedAStoreFile) {
  for (const char* command : {"export", "show"}) {
    // export and show on a missing store do not create one; the message points the user at init or
    // import instead.
    EXPECT_EQ(Run({command}), kTreeExitFailure);
    EXPECT_EQ(console_.Err(), "quorbix-tree: no directory store at '" + store_ +
                                  "'; create one with 'quorbix-tree init' or 'quorbix-tree "
                                  "import FILE'\n");
  }
  // A file that is not a store gets a different message from a missing store.
  WriteFile("tree.db", "not a database, just text");
  EXPECT_EQ(Run({"export"}), kTreeExitFailure);
  EXPECT_EQ(console_.Err(), "quorbix-tree: cannot open the directory store '" + store_ +
                                "': not a store or not readable\n");
  // The store path still holds the text written above, yet the only message is about the
  // unreadable input file.
  EXPECT_EQ(Run({"import", (dir_ / "missing.ldif").string()}), kTreeExitFailure);
  EXPECT_EQ(console_.Err(), "quorbix-tree: cannot read " + (dir_ / "missing.ldif").string() +
                                ": No such file or directory\n");
}

TEST_F(TreeCommandsTest, RefusesAnLdapDirectory) {
  dir::DirectorySetting ldap{dir::DirectorySetting::kLdap, "ldap://localhost"};
  for (std::vector<std::string> args :
       {std::vector<std::string>{"init"}, {"export"}, {"show"}, {"import", "-"}}) {
    // Every command, including init and "import -", fails with the same single message when the
    // setting names an LDAP server.
    EXPECT_EQ(RunWith(ldap, args, kSmallTree), kTreeExitFailure) << args[0];
    EXPECT_EQ(console_.Err(),
              "quorbix-tree works on the embedded store; QUORBIX_DIRECTORY names an LDAP server\n");
  }
}

TEST_F(TreeCommandsTest, UsageErrorsExitWithTwoAndHelpWithZero) {
  // No command at all, an unknown command, import with no FILE, --tree with no value, and two BASE
  // words are all parser errors.
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"frobnicate"},
                                        {"import"},
                                        {"init", "--tree"},
                                        {"export", "a", "b"}}) {
    EXPECT_EQ(Run(args), kTreeExitUsage) << (args.empty() ? "" : args[0]);
    EXPECT_NE(console_.Err().find("Run with --help for more information."), std::string::npos);
  }
  // --help, whether alone or after a command, succeeds and prints its usage text to standard
  // output.
  EXPECT_EQ(Run({"--help"}), kTreeExitSuccess);
  EXPECT_NE(console_.Out().find("Usage: quorbix-tree"), std::string::npos);
  EXPECT_EQ(Run({"show", "--help"}), kTreeExitSuccess);
  EXPECT_NE(console_.Out().find("BASE"), std::string::npos);
  // None of the runs in this test created a store.
  EXPECT_FALSE(fs::exists(store_));
}

}  // namespace
}  // namespace quorbix::driver
