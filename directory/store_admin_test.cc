/*
 * Tests StoreAdmin against a real store file in the folder StoreFolderTest provides. The tests
 * cover creating and opening files, the name, parent and attribute rules of AddEntry, the order
 * and content that ListEntries and VisitEntries give back, batches and rollback, and how passwords
 * are kept. Most tests add entries, list them and compare the Show rendering with an expected
 * text, so the order of entries and of attributes is part of every such check. CreateStore only
 * uses EXPECT, so each test follows it with its own ASSERT_NE on the returned admin.
 */
#include "directory/store_admin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "directory/store_backend.h"
#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

namespace fs = std::filesystem;

class StoreAdminTest : public StoreFolderTest {
 protected:
  std::unique_ptr<StoreAdmin> CreateStore(std::string_view tree = "") {
    std::unique_ptr<StoreAdmin> admin;
    EXPECT_EQ(StoreAdmin::Create(path_, tree, &admin), kSuccess);
    return admin;
  }

  // Fields in StoreEntry order: name, kind, attributes.
  static StoreEntry Entry(std::string name, std::string objectClass,
                          std::vector<std::pair<std::string, AttributeValue>> attributes = {}) {
    return {std::move(name), std::move(objectClass), std::move(attributes)};
  }

  // Everything the store has written to disk, WAL included.
  std::string FileBytes() {
    std::string all;
    // A missing file opens as a failed stream and adds nothing, so a store without a WAL file is
    // read from its main file alone.
    for (const char* suffix : {"", "-wal"}) {
      std::ifstream in(path_ + suffix, std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
};

// One line per entry: "name (kind)", then " name=value" for each attribute. Integers print in
// decimal and streams as their byte count. Any value starting with {CRYPT} is cut to "{CRYPT}...",
// so the expected texts need not contain a hash.
std::string Show(const std::vector<StoreEntry>& entries) {
  std::string out;
  for (const StoreEntry& entry : entries) {
    out += entry.name + " (" + entry.objectClass + ")";
    for (const auto& [name, value] : entry.attributes) {
      out += " " + name + "=";
      if (value.syntax == kSyntaxInteger) {
        out += std::to_string(value.integer);
      } else if (value.syntax == kSyntaxStream) {
        out += "<" + std::to_string(value.data.size()) + " bytes>";
      } else {
        out += value.data.rfind("{CRYPT}", 0) == 0 ? "{CRYPT}..." : value.data;
      }
    }
    out += "\n";
  }
  return out;
}

TEST_F(StoreAdminTest, CreateMakesAPrivateFileWithTheTreeName) {
  // umask(0) makes the 0600 the store's own choice rather than the process mask's, and the old
  // mask is restored before any ASSERT can end the test. Masking st_mode with 07777 drops its
  // file-type bits.
  const mode_t old = umask(0);
  std::unique_ptr<StoreAdmin> admin = CreateStore("ACME_TREE");
  umask(old);
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->TreeName(), "ACME_TREE");
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(StoreAdminTest, CreateWithoutTreeNameUsesTheDefault) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->TreeName(), "QUORBIX_TREE");
  // Reopening shows that the default name is stored in the file, not only held by the open admin.
  admin.reset();
  ASSERT_EQ(StoreAdmin::Open(path_, &admin), kSuccess);
  EXPECT_EQ(admin->TreeName(), "QUORBIX_TREE");
}

TEST_F(StoreAdminTest, CreateNeverOverwritesAFile) {
  { std::ofstream(path_) << "keep me"; }
  std::unique_ptr<StoreAdmin> admin;
  // admin stays null, and the existing file keeps its bytes.
  EXPECT_EQ(StoreAdmin::Create(path_, "T", &admin), kErrDuplicateValue);
  EXPECT_EQ(admin, nullptr);
  std::ifstream in(path_);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "keep me");
}

TEST_F(StoreAdminTest, CreateInAMissingFolderFailsAndLeavesNothing) {
  std::unique_ptr<StoreAdmin> admin;
  // Create makes no missing folders, and its failure leaves no folder behind.
  EXPECT_EQ(StoreAdmin::Create((dir_ / "no" / "tree.db").string(), "T", &admin),
            kErrSystemFailure);
  EXPECT_FALSE(fs::exists(dir_ / "no"));
}

TEST_F(StoreAdminTest, OpenReportsMissingAndForeignFiles) {
  std::unique_ptr<StoreAdmin> admin;
  // Open neither creates a missing file nor accepts one that is not a store.
  EXPECT_EQ(StoreAdmin::Open(path_, &admin), kErrDirectoryMissing);
  EXPECT_FALSE(fs::exists(path_));
  { std::ofstream(path_) << "plain text, not a database"; }
  EXPECT_EQ(StoreAdmin::Open(path_, &admin), kErrSystemFailure);
}

TEST_F(StoreAdminTest, AddEntryChecksNamesAndParents) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(admin->AddEntry(Entry("O=NYC", kClassOrganization)), kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("OU=Apps.O=NYC", kClassOrganizationalUnit)), kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("CN=App1.OU=Apps.O=NYC", kClassApplication)), kSuccess);

  struct Row {
    const char* name;
    const char* objectClass;
    Code expected;
  };
  // The rows run in order against one store, so later rows build on earlier ones: App3 needs
  // OU=Sub, and UID=jdoe needs OU=People. Names compare ignoring case, so cn=app1... and O=nyc are
  // taken. OU=X.O=Nowhere, UID=x.OU=Staff... and O=Example.C=US lack a parent and are not
  // root-shaped; DC=mail.DC=example.DC=org lacks one but has only DC components. CN=Child and
  // OU=App4 show that neither the parent's kind nor the naming type is tied to the kind.
  const Row rows[] = {
      {"OU=Sub.OU=Apps.O=NYC", "organizational unit", kSuccess},
      {"CN=App2.OU=Apps.O=NYC", "app:application", kSuccess},
      {"CN=App3.OU=Sub.OU=Apps.O=NYC", kClassApplication, kSuccess},
      {"admin.NYC", kClassUser, kSuccess},
      {"O=LA", kClassOrganization, kSuccess},
      {"cn=app1.ou=apps.o=nyc", kClassApplication, kErrDuplicateValue},
      {"O=nyc", kClassOrganization, kErrDuplicateValue},
      {"CN=App9.OU=Missing.O=NYC", kClassApplication, kErrNoSuchEntry},
      {"OU=X.O=Nowhere", kClassOrganizationalUnit, kErrNoSuchEntry},
      {"CN=Child.CN=App1.OU=Apps.O=NYC", kClassApplication, kSuccess},
      {"CN=Top", kClassApplication, kSuccess},
      {"OU=Top", kClassOrganizationalUnit, kSuccess},
      {"O=Inner.O=NYC", kClassOrganization, kSuccess},
      {"OU=App4.O=NYC", kClassApplication, kSuccess},
      {"CN=App5.O=NYC", "Printer", kSuccess},
      {"DC=example.DC=com", "domain", kSuccess},
      {"OU=People.DC=example.DC=com", kClassOrganizationalUnit, kSuccess},
      {"UID=jdoe.OU=People.DC=example.DC=com", kClassUser, kSuccess},
      {"UID=x.OU=Staff.DC=example.DC=com", kClassUser, kErrNoSuchEntry},
      {"DC=mail.DC=example.DC=org", "domain", kSuccess},
      {"O=Example.C=US", kClassOrganization, kErrNoSuchEntry},
      {"CN=NoClass.O=NYC", "", kErrInvalidRequest},
      {"CN=bad..O=NYC", kClassApplication, kErrInvalidRequest},
      {"", kClassApplication, kErrInvalidRequest},
  };
  // The last three rows are refused before any lookup: no kind and no Object Class values, an
  // empty component, and an empty name.
  for (const Row& row : rows) {
    EXPECT_EQ(admin->AddEntry(Entry(row.name, row.objectClass)), row.expected)
        << "name: " << row.name << ", class: " << row.objectClass;
  }
}

TEST_F(StoreAdminTest, AddEntryChecksAttributes) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(admin->AddEntry(Entry("O=NYC", kClassOrganization)), kSuccess);

  struct Row {
    const char* label;
    StoreEntry entry;
    Code expected;
  };
  // Each row has its own name, so only its own check can refuse it. "x" and "X" fold to one value,
  // and App:Platform, a tool attribute, takes a single integer.
  const Row rows[] = {
      {"empty password", Entry("CN=u3.O=NYC", kClassUser, {{"userPassword", Text("")}}),
       kErrInvalidRequest},
      {"scheme without a hash", Entry("CN=u4.O=NYC", kClassUser, {{"userPassword", Text("{SSHA}")}}),
       kErrInvalidRequest},
      {"naming attribute disagrees",
       Entry("CN=A2.O=NYC", kClassApplication, {{"CN", Text("Other")}}), kErrInvalidRequest},
      {"same value twice, case ignored",
       Entry("CN=A3.O=NYC", "device", {{"description", Text("x")}, {"description", Text("X")}}),
       kErrDuplicateValue},
      {"platform as a stream",
       Entry("CN=A4.O=NYC", kClassApplication, {{"App:Platform", Stream("x")}}),
       kErrSyntaxViolation},
      {"two platforms",
       Entry("CN=A5.O=NYC", kClassApplication,
             {{"App:Platform", Integer(1)}, {"App:Platform", Integer(2)}}),
       kErrDuplicateValue},
      {"naming attribute and class repeated",
       Entry("CN=A6.O=NYC", kClassApplication,
             {{"cn", Text("a6")}, {"Object Class", {kSyntaxClassName, 0, "Top"}}}),
       kSuccess},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(admin->AddEntry(row.entry), row.expected) << row.label;
  }
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  // Only A6 was stored, so no refused row left anything behind. cn=a6 keeps the spelling given and
  // agrees with CN=A6 ignoring case. The explicit kind gives App:Application, while Top stays an
  // ordinary Object Class value.
  EXPECT_EQ(Show(entries),
            "O=NYC (Organization)\nCN=A6.O=NYC (App:Application) cn=a6 Object Class=Top\n");
}

TEST_F(StoreAdminTest, ListEntriesGivesParentsFirstAndAttributesBack) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  // The explicit length of 12 keeps the bytes after the embedded NUL. Show prints only the size,
  // so the exact bytes are checked through attributes[1] further down.
  const std::string binary("AOT FILE\0\r\n\xff", 12);
  // Added out of tree order, with O=LA before OU=Sub and Beta after Alpha, so the listing must
  // follow the tree: parents first, and siblings under Apps in the order Zeta, Sub, Beta.
  const StoreEntry added[] = {
      Entry("O=NYC", kClassOrganization),
      Entry("OU=Apps.O=NYC", kClassOrganizationalUnit),
      Entry("CN=Zeta.OU=Apps.O=NYC", kClassApplication,
            {{"App:Platform", Integer(6)}, {"App:Inventory", Stream(binary)},
             {"Description", Text("first")}, {"Description", Text("second")}}),
      Entry("O=LA", kClassOrganization),
      Entry("OU=Sub.OU=Apps.O=NYC", kClassOrganizationalUnit),
      Entry("CN=Alpha.OU=Sub.OU=Apps.O=NYC", kClassApplication, {{"App:Macros", Stream("")}}),
      Entry("CN=Beta.OU=Apps.O=NYC", kClassApplication),
      Entry("CN=Gamma.O=LA", kClassApplication),
  };
  // One batch around all eight AddEntry calls; each child finds its parent, which was added
  // earlier in the same transaction.
  ASSERT_EQ(admin->Begin(), kSuccess);
  for (const StoreEntry& entry : added) ASSERT_EQ(admin->AddEntry(entry), kSuccess) << entry.name;
  ASSERT_EQ(admin->Commit(), kSuccess);

  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  EXPECT_EQ(Show(entries),
            "O=NYC (Organization)\n"
            "OU=Apps.O=NYC (Organizational Unit)\n"
            "CN=Zeta.OU=Apps.O=NYC (App:Application) App:Platform=6 App:Inventory=<12 bytes> "
            "Description=first Description=second\n"
            "OU=Sub.OU=Apps.O=NYC (Organizational Unit)\n"
            "CN=Alpha.OU=Sub.OU=Apps.O=NYC (App:Application) App:Macros=<0 bytes>\n"
            "CN=Beta.OU=Apps.O=NYC (App:Application)\n"
            "O=LA (Organization)\n"
            "CN=Gamma.O=LA (App:Application)\n");
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[2].attributes[1].second.data, binary);

  // The base lookup ignores case. The base comes first, then its subtree in the same order as in
  // the full listing.
  ASSERT_EQ(admin->ListEntries("ou=apps.o=nyc", &entries), kSuccess);
  EXPECT_EQ(Show(entries),
            "OU=Apps.O=NYC (Organizational Unit)\n"
            "CN=Zeta.OU=Apps.O=NYC (App:Application) App:Platform=6 App:Inventory=<12 bytes> "
            "Description=first Description=second\n"
            "OU=Sub.OU=Apps.O=NYC (Organizational Unit)\n"
            "CN=Alpha.OU=Sub.OU=Apps.O=NYC (App:Application) App:Macros=<0 bytes>\n"
            "CN=Beta.OU=Apps.O=NYC (App:Application)\n");
  // A failed listing leaves the vector empty, not holding the previous result.
  EXPECT_EQ(admin->ListEntries("OU=Gone.O=NYC", &entries), kErrNoSuchEntry);
  EXPECT_TRUE(entries.empty());

  // The same entries one at a time: of one kind, by name only, up to where
  // the visitor stops.
  using Detail = StoreAdmin::EntryDetail;
  struct Case {
    const char* base;
    const char* kind;
    Detail detail;
    size_t stopAfter;
    const char* visited;
  };
  // The cases cover a kind filter over the whole tree with attributes, a subtree by names only, a
  // base that matches its kind, and a subtree with no organization, which visits nothing. The last
  // case stops after 2: the visitor returns 1 < 2 (true) for the first entry and 2 < 2 (false) for
  // the second, and the call still returns kSuccess.
  const Case cases[] = {
      {"", kClassApplication, Detail::kAttributes, 99,
       "CN=Zeta.OU=Apps.O=NYC (App:Application) App:Platform=6 App:Inventory=<12 bytes> "
       "Description=first Description=second\n"
       "CN=Alpha.OU=Sub.OU=Apps.O=NYC (App:Application) App:Macros=<0 bytes>\n"
       "CN=Beta.OU=Apps.O=NYC (App:Application)\nCN=Gamma.O=LA (App:Application)\n"},
      {"OU=Sub.OU=Apps.O=NYC", "", Detail::kNames, 99,
       "OU=Sub.OU=Apps.O=NYC (Organizational Unit)\nCN=Alpha.OU=Sub.OU=Apps.O=NYC (App:Application)\n"},
      {"CN=Alpha.OU=Sub.OU=Apps.O=NYC", kClassApplication, Detail::kNames, 99,
       "CN=Alpha.OU=Sub.OU=Apps.O=NYC (App:Application)\n"},
      {"OU=Apps.O=NYC", kClassOrganization, Detail::kNames, 99, ""},
      {"O=NYC", "", Detail::kNames, 2, "O=NYC (Organization)\nOU=Apps.O=NYC (Organizational Unit)\n"},
  };
  for (const Case& c : cases) {
    std::vector<StoreEntry> visited;
    EXPECT_EQ(admin->VisitEntries(c.base, c.kind, c.detail,
                                  [&](const StoreEntry& entry) {
                                    visited.push_back(entry);
                                    return visited.size() < c.stopAfter;
                                  }),
              kSuccess);
    EXPECT_EQ(Show(visited), c.visited) << c.base << " " << c.kind;
  }
  // A missing base is reported as kErrNoSuchEntry rather than as an empty visit.
  EXPECT_EQ(admin->VisitEntries("OU=Gone.O=NYC", "", Detail::kNames,
                                [](const StoreEntry&) { return true; }),
            kErrNoSuchEntry);
}

TEST_F(StoreAdminTest, RollbackDropsTheBatch) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  // O=NYC is added before Begin, outside the batch, and so survives the rollback.
  ASSERT_EQ(admin->AddEntry(Entry("O=NYC", kClassOrganization)), kSuccess);
  ASSERT_EQ(admin->Begin(), kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("OU=Apps.O=NYC", kClassOrganizationalUnit)), kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("CN=App1.OU=Apps.O=NYC", kClassApplication)), kSuccess);
  // Refused because App1 was already added earlier in the same batch.
  EXPECT_EQ(admin->AddEntry(Entry("CN=App1.OU=Apps.O=NYC", kClassApplication)),
            kErrDuplicateValue);
  admin->Rollback();
  // After Rollback no transaction is open, so Commit has nothing to finish.
  EXPECT_EQ(admin->Commit(), kErrInvalidRequest);
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  EXPECT_EQ(Show(entries), "O=NYC (Organization)\n");
}

TEST_F(StoreAdminTest, AFailedEntryLeavesNothingBehind) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  ASSERT_EQ(admin->AddEntry(Entry("O=NYC", kClassOrganization)), kSuccess);
  // App:Platform is valid, but App:Macros takes streams. Because every attribute is checked before
  // anything is written, nothing of the entry is stored, and the same name is free right
  // afterwards.
  EXPECT_EQ(admin->AddEntry(Entry("CN=A.O=NYC", kClassApplication,
                                  {{"App:Platform", Integer(1)}, {"App:Macros", Integer(1)}})),
            kErrSyntaxViolation);
  EXPECT_NE(admin->LastError(), "");
  ASSERT_EQ(admin->AddEntry(Entry("CN=A.O=NYC", kClassApplication)), kSuccess);
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  EXPECT_EQ(Show(entries), "O=NYC (Organization)\nCN=A.O=NYC (App:Application)\n");
}

TEST_F(StoreAdminTest, PasswordsAreKeptOnlyAsHashes) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  // A hash made outside the store and given with a {CRYPT} prefix must be kept exactly as given.
  const std::string given = HashPassword("given-secret");
  ASSERT_FALSE(given.empty());
  ASSERT_EQ(admin->AddEntry(Entry("O=NYC", kClassOrganization)), kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("CN=admin.O=NYC", kClassUser,
                                  {{"userPassword", Text("Clear-Text-Secret-42")}})),
            kSuccess);
  ASSERT_EQ(admin->AddEntry(Entry("CN=other.O=NYC", kClassUser,
                                  {{"userPassword", Text("{CRYPT}" + given)}})),
            kSuccess);
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("", &entries), kSuccess);
  ASSERT_EQ(entries.size(), 3u);
  ASSERT_EQ(entries[1].attributes.size(), 1u);
  const std::string& hashed = entries[1].attributes[0].second.data;
  EXPECT_EQ(entries[1].attributes[0].first, "userPassword");
  // The cleartext comes back only as a {CRYPT} hash, which still verifies against that cleartext.
  EXPECT_EQ(hashed.rfind("{CRYPT}$", 0), 0u) << hashed;
  EXPECT_TRUE(CheckPassword("Clear-Text-Secret-42", hashed));
  EXPECT_EQ(entries[2].attributes[0].second.data, "{CRYPT}" + given);
  // The admin is closed before the bytes are read; neither the main file nor its WAL may contain
  // the cleartext.
  admin.reset();
  EXPECT_EQ(FileBytes().find("Clear-Text-Secret-42"), std::string::npos);

  std::unique_ptr<Backend> backend;
  // The backend logs in with the cleartext behind the hash that was kept as given.
  ASSERT_EQ(OpenStoreBackend(path_, &backend), kSuccess);
  EXPECT_EQ(backend->Login("CN=other.O=NYC", "given-secret"), kSuccess);
}

TEST_F(StoreAdminTest, KeepsAnyEntryAsGivenWithHashesOfEveryScheme) {
  std::unique_ptr<StoreAdmin> admin = CreateStore();
  ASSERT_NE(admin, nullptr);
  // No kind is given, so it follows from the Object Class values. Both CN values pass because one
  // of them matches the name. Both passwords carry a scheme and are kept as given, and the
  // jpegPhoto text holds an embedded NUL that must come back unchanged.
  const StoreEntry role = Entry(
      "CN=Ops.DC=example.DC=com", "",
      {{"Object Class", {kSyntaxClassName, 0, "organizationalRole"}},
       {"Object Class", {kSyntaxClassName, 0, "simpleSecurityObject"}},
       {"CN", Text("Ops")},
       {"CN", Text("Operators")},
       {"userPassword", Text("{SSHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=")},
       {"userPassword", Text("{PBKDF2-SHA512}10000$abc$def")},
       {"jpegPhoto", Text(std::string("\xFF\xD8\0\x01", 4))},
       {"entryUUID", Text("6f1c2a4e-0000-4000-8000-000000000001")}});
  ASSERT_EQ(admin->AddEntry(Entry("DC=example.DC=com", "domain")), kSuccess);
  ASSERT_EQ(admin->AddEntry(role), kSuccess) << admin->LastError();
  std::vector<StoreEntry> entries;
  ASSERT_EQ(admin->ListEntries("CN=Ops.DC=example.DC=com", &entries), kSuccess);
  ASSERT_EQ(entries.size(), 1u);
  // The kind derived from the two class values is organizationalRole.
  EXPECT_EQ(entries[0].objectClass, "organizationalRole");
  // The passwords come after the other attributes.
  std::vector<std::pair<std::string, AttributeValue>> expected(role.attributes.begin(),
                                                               role.attributes.begin() + 4);
  // Expected order: the four attributes before the passwords, then jpegPhoto and entryUUID, then
  // the two passwords, which ListAttributes reads last.
  expected.insert(expected.end(), role.attributes.begin() + 6, role.attributes.end());
  expected.insert(expected.end(), role.attributes.begin() + 4, role.attributes.begin() + 6);
  ASSERT_EQ(entries[0].attributes.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(entries[0].attributes[i].first, expected[i].first);
    EXPECT_EQ(entries[0].attributes[i].second.syntax, expected[i].second.syntax);
    // EXPECT_TRUE with == reports a mismatch by its index rather than by printing the binary
    // bytes.
    EXPECT_TRUE(entries[0].attributes[i].second.data == expected[i].second.data) << i;
  }
}

}  // namespace
}  // namespace quorbix::directory
