/*
 * Tests the store backend only through OpenStoreBackend and the Backend calls, on store files
 * built fresh in the fixture's folder. Most tests build a store from a list of StoreEntry values
 * with MakeStore, which leaves backend_ open on it. They then check the codes and contents
 * returned by login, attribute reads, stream reads and writes, Modify, units (BeginUnit…EndUnit)
 * and paged search. Some tests open a second connection to the same file, either a StoreDatabase
 * or another backend, or fork child processes with RunChild, to check what each of them sees.
 * TearDown closes backend_ before the fixture's own teardown.
 */
#include "directory/store_backend.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "directory/store_admin.h"
#include "directory/store_schema.h"
#include "directory/store_test_support.h"

namespace quorbix::directory {
namespace {

namespace fs = std::filesystem;

// Attribute names shared by several tests; other tests reach them in other case, such as
// "app:platform", to show that lookups ignore case.
constexpr char kInventory[] = "App:Inventory";
constexpr char kPlatform[] = "App:Platform";

// Views the string's bytes as the span that WriteStream takes, without copying. The span points
// into `text`, so the string must live until the call returns; a temporary such as Bytes("x")
// lives to the end of the full expression.
std::span<const uint8_t> Bytes(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Copies stream bytes into a string, so comparisons print readably and embedded zero bytes are
// kept.
std::string AsText(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

class StoreBackendTest : public StoreFolderTest {
 protected:
  // Drops backend_ first, so its connection to the store is closed before StoreFolderTest's
  // teardown runs.
  void TearDown() override {
    backend_.reset();
    StoreFolderTest::TearDown();
  }

  // A store with `entries` in it, and backend_ open on it.
  void MakeStore(const std::vector<StoreEntry>& entries, std::string_view tree = "ACME") {
    // A fatal assertion inside CreateStoreFile only returns from that helper, so HasFatalFailure
    // is what stops MakeStore from opening a store that was never fully made.
    CreateStoreFile(entries, tree);
    if (HasFatalFailure()) return;
    ASSERT_EQ(OpenStoreBackend(path_, &backend_), kSuccess);
  }

  // Names chosen for the edge cases of search and login: mixed case (Balwick/balwick), the
  // characters %, _, [, ] and ?, an escaped dot, a nested unit, a second organization, and one
  // user with a password, which makes the store ask for a login. Index 3 is App2, which a later
  // test extends. App1's stream is built with an explicit length of 11 so that the embedded NUL,
  // CR and LF are kept; the one-argument string constructor would stop at the NUL.
  static std::vector<StoreEntry> SampleTree() {
    return {
        {"O=NYC", kClassOrganization, {}},
        {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
        {"CN=App1.OU=Apps.O=NYC", kClassApplication,
         {{kPlatform, Integer(4)}, {kInventory, Stream(std::string("AOT FILE\0\r\n", 11))}}},
        {"CN=App2.OU=Apps.O=NYC", kClassApplication, {{"App:Macros", Stream("")}}},
        {"CN=Balwick One.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=balwick two.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=50%_off.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=x_y.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=xAy.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=a[1].OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=what?.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=whatX.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=a\\.b.OU=Apps.O=NYC", kClassApplication, {}},
        {"OU=Sub.OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
        {"CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=App3.OU=Sub.OU=Apps.O=NYC", kClassApplication, {}},
        {"CN=admin.O=NYC", kClassUser, {{kPasswordAttribute, Text("secret")}}},
        {"O=LA", kClassOrganization, {}},
        {"CN=Balwick LA.O=LA", kClassApplication, {}},
    };
  }

  // All names of a search, page after page, in the order given.
  Code SearchAll(SearchQuery query, std::vector<std::string>* all, size_t* pages = nullptr) {
    // Clears `all` first, so the caller's vector only ever holds this search's names.
    all->clear();
    // An empty cookie asks for the first page; each call replaces it, and an empty cookie after a
    // page means there are no more pages.
    std::string cookie;
    size_t count = 0;
    do {
      std::vector<std::string> names;
      const Code code = backend_->SearchPage(query, &cookie, &names);
      if (code != kSuccess) return code;
      // A page may never exceed the page size. Page size 0 is bounded as 1, which matches the
      // one-name pages expected for size 0 further down.
      EXPECT_LE(names.size(), std::max<size_t>(query.pageSize, 1));
      all->insert(all->end(), names.begin(), names.end());
      // Stops a cookie that never empties from looping forever, returning a failure code after
      // 100000 pages.
      if (++count > 100000) return kErrInvalidRequest;
    } while (!cookie.empty());
    // The count includes the last page, so a result that fits exactly into one page reports 1.
    if (pages != nullptr) *pages = count;
    return kSuccess;
  }

  std::unique_ptr<Backend> backend_;
};

// Sorting makes the joined text independent of the order in which the backend returns names; an
// empty list gives "".
std::string Join(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : " | ") + name;
  return out;
}

TEST_F(StoreBackendTest, OpenNeverCreatesAStore) {
  // path_ has no file yet, so the call reports a missing store and leaves the path as it was.
  EXPECT_EQ(OpenStoreBackend(path_, &backend_), kErrDirectoryMissing);
  EXPECT_FALSE(fs::exists(path_));
  // A path whose parent folder does not exist is also reported as missing, not as a system
  // failure.
  EXPECT_EQ(OpenStoreBackend((dir_ / "none" / "tree.db").string(), &backend_),
            kErrDirectoryMissing);
}

TEST_F(StoreBackendTest, OpenRefusesWhatIsNotAStore) {
  // A folder at the path exists but cannot be read as a store, so the code is a system failure and
  // not "missing".
  EXPECT_EQ(OpenStoreBackend(dir_.string(), &backend_), kErrSystemFailure);

  { std::ofstream(path_) << "SQLite format 2? no, just text that is long enough to look at\n"; }
  EXPECT_EQ(OpenStoreBackend(path_, &backend_), kErrSystemFailure);

  { std::ofstream truncate(path_, std::ios::trunc); }   // an empty SQLite database
  // Even an empty file is refused as a store.
  EXPECT_EQ(OpenStoreBackend(path_, &backend_), kErrSystemFailure);
  // After failed opens backend_ is still empty.
  EXPECT_EQ(backend_, nullptr);
}

TEST_F(StoreBackendTest, OpenRefusesAnotherApplicationsDatabase) {
  MakeStore({});
  // Closes the connection before the file's bytes are edited in place.
  backend_.reset();
  // Another application's SQLite file: same format, another application id
  // (header bytes 68..71).
  std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(68);
  // Only the four bytes named above change, and the rest of the file stays a valid database, so
  // that field alone must make the open fail.
  file.write("\0\0\0\1", 4);
  file.close();
  EXPECT_EQ(OpenStoreBackend(path_, &backend_), kErrSystemFailure);
}

TEST_F(StoreBackendTest, OpenRefusesADamagedStore) {
  MakeStore(SampleTree());
  backend_.reset();
  // The first 4096 bytes are kept and everything after them is overwritten with one repeated byte;
  // the ASSERT makes sure there is something after them to damage.
  const auto size = fs::file_size(path_);
  ASSERT_GT(size, 4096u);
  std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(4096);
  const std::string junk(size - 4096, '\x5a');
  file.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  file.close();
  const Code code = OpenStoreBackend(path_, &backend_);
  // The damage may be found at open or only at the first query; either way the only failure
  // accepted is kErrSystemFailure.
  if (code == kSuccess) {
    std::vector<std::string> names;
    // The query fields are base, scope, class, pattern and page size, in that order, as in
    // SearchRow further down.
    EXPECT_EQ(SearchAll({"O=NYC", 2, kClassApplication, "*", 10}, &names), kErrSystemFailure);
  } else {
    EXPECT_EQ(code, kErrSystemFailure);
  }
}

TEST_F(StoreBackendTest, SelectTreeIgnoresCase) {
  MakeStore({}, "Acme_Tree");
  // Tree names are compared ignoring case, and an empty name never matches.
  EXPECT_EQ(backend_->SelectTree("Acme_Tree"), kSuccess);
  EXPECT_EQ(backend_->SelectTree("ACME_TREE"), kSuccess);
  EXPECT_EQ(backend_->SelectTree("OTHER"), kErrUnknownTree);
  EXPECT_EQ(backend_->SelectTree(""), kErrUnknownTree);
}

TEST_F(StoreBackendTest, AStoreWithoutUsersNeedsNoLogin) {
  MakeStore({{"O=NYC", kClassOrganization, {}}});
  // No user and no password in the store, so the backend starts authenticated.
  EXPECT_TRUE(backend_->IsAuthenticated());
}

TEST_F(StoreBackendTest, LoginChecksUserAndPassword) {
  MakeStore(SampleTree());
  // SampleTree holds CN=admin with a password, so a login is required from the start.
  EXPECT_FALSE(backend_->IsAuthenticated());
  struct Row {
    const char* user;
    const char* password;
    Code expected;
  };
  // The password check is case sensitive ("Secret" fails). The name forms accepted are the typed
  // name, the untyped "admin.NYC", and a leading dot with lowercase types and values. An empty
  // part ("admin..NYC"), an unknown user and an application without a password all fail with the
  // same code.
  const Row rows[] = {
      {"CN=admin.O=NYC", "wrong", kErrFailedAuthentication},
      {"CN=admin.O=NYC", "Secret", kErrFailedAuthentication},
      {"CN=admin.O=NYC", "", kErrFailedAuthentication},
      {"CN=nobody.O=NYC", "secret", kErrFailedAuthentication},
      {"CN=App1.OU=Apps.O=NYC", "secret", kErrFailedAuthentication},
      {"admin..NYC", "secret", kErrFailedAuthentication},
      {"CN=admin.O=NYC", "secret", kSuccess},
      {"admin.NYC", "secret", kSuccess},
      {".cn=ADMIN.o=nyc", "secret", kSuccess},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backend_->Login(row.user, row.password), row.expected)
        << "user: " << row.user << ", password: " << row.password;
  }
  // The successful logins come last in the table, so the backend ends authenticated; Logout then
  // clears that.
  EXPECT_TRUE(backend_->IsAuthenticated());
  EXPECT_EQ(backend_->Logout(), kSuccess);
  EXPECT_FALSE(backend_->IsAuthenticated());
}

TEST_F(StoreBackendTest, AnyEntryWithAPasswordLogsInInEveryKnownSchemeAndTheOthersAreNamed) {
  // The AttributeValue fields are syntax, integer and data. These entries are given an empty class
  // and an explicit "Object Class" value, to show that any entry with a userPassword value can log
  // in, not only users.
  AttributeValue objectClass{kSyntaxClassName, 0, "organizationalRole"};
  MakeStore({{"DC=example.DC=com", "domain", {}},
             {"CN=admin.DC=example.DC=com", "",
              {{"Object Class", objectClass},
               {"userPassword", Text("{PBKDF2-SHA512}10000$c2FsdA$aGFzaA")},
               {"userPassword", Text("{SSHA}lflVgdJqhgOw47IMG/w8wLOGAHphYmNk")}}},
             {"CN=legacy.DC=example.DC=com", "",
              {{"Object Class", objectClass},
               {"userPassword", Text("{ARGON2}$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA")}}},
             {"UID=jdoe.DC=example.DC=com", "",
              {{"Object Class", {kSyntaxClassName, 0, "inetOrgPerson"}},
               {"userPassword", Text("s3cret")}}}});
  std::vector<std::string> notices;
  // MakeStore opened the store without a notice callback, so the store is reopened with one that
  // collects the lines.
  backend_.reset();
  ASSERT_EQ(OpenStoreBackend(path_, &backend_,
                             [&](std::string_view line) { notices.emplace_back(line); }),
            kSuccess);
  EXPECT_FALSE(backend_->IsAuthenticated());
  // A userPassword value without a scheme prefix is matched as given.
  EXPECT_EQ(backend_->Login("UID=jdoe.DC=example.DC=com", "s3cret"), kSuccess);
  // One of admin's two values must match. No notice appears here, since notices come only from a
  // failed login.
  EXPECT_EQ(backend_->Login("CN=admin.DC=example.DC=com", "AdminSecret"), kSuccess);
  EXPECT_TRUE(notices.empty());
  // The failed login for admin produces a notice for its {PBKDF2-SHA512} value.
  EXPECT_EQ(backend_->Login("CN=admin.DC=example.DC=com", "wrong"), kErrFailedAuthentication);
  // legacy holds only a {ARGON2} value, so no password can log it in, and the failure names that
  // scheme.
  EXPECT_EQ(backend_->Login("CN=legacy.DC=example.DC=com", "anything"), kErrFailedAuthentication);
  // Exactly two lines, in login order, each ending in a newline. admin's {SSHA} value, which the
  // store does check, produces no line.
  EXPECT_EQ(notices, (std::vector<std::string>{
                         "quorbix: the password of CN=admin.DC=example.DC=com is a "
                         "{PBKDF2-SHA512} hash, which quorbix cannot check\n",
                         "quorbix: the password of CN=legacy.DC=example.DC=com is a {ARGON2} "
                         "hash, which quorbix cannot check\n"}));
}

TEST_F(StoreBackendTest, ReadAttributeAnswers) {
  MakeStore(SampleTree());
  std::vector<AttributeValue> values;
  // Object and attribute names are both matched ignoring case, and an integer value comes back
  // with its syntax.
  ASSERT_EQ(backend_->ReadAttribute("cn=app1.ou=apps.o=nyc", "app:platform", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxInteger);
  EXPECT_EQ(values[0].integer, 4);

  ASSERT_EQ(backend_->ReadAttribute("CN=App1.OU=Apps.O=NYC", kInventory, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, std::string("AOT FILE\0\r\n", 11));

  // CN is readable although SampleTree never sets it, and its value is the name part of the entry.
  ASSERT_EQ(backend_->ReadAttribute("CN=App1.OU=Apps.O=NYC", "CN", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, "App1");
  ASSERT_EQ(backend_->ReadAttribute("CN=App1.OU=Apps.O=NYC", "Object Class", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxClassName);
  EXPECT_EQ(values[0].data, "App:Application");

  // An existing object without the attribute gives kErrNoSuchAttribute and leaves `values` empty,
  // even though the earlier reads had filled it.
  EXPECT_EQ(backend_->ReadAttribute("CN=App2.OU=Apps.O=NYC", kPlatform, &values),
            kErrNoSuchAttribute);
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(backend_->ReadAttribute("CN=Gone.OU=Apps.O=NYC", kPlatform, &values), kErrNoSuchEntry);
  // The password attribute is refused with kErrNoAccess here, while a read of any other missing
  // attribute gives kErrNoSuchAttribute.
  EXPECT_EQ(backend_->ReadAttribute("CN=admin.O=NYC", kPasswordAttribute, &values), kErrNoAccess);
}

TEST_F(StoreBackendTest, StreamPaths) {
  MakeStore(SampleTree());
  {
    // A second connection, made through the database layer, leaves App:Macros with no value at
    // all. The block closes that connection before the backend reads.
    std::unique_ptr<StoreDatabase> db;
    ASSERT_EQ(StoreDatabase::Open(path_, &db), kSuccess);
    ASSERT_EQ(db->ClearStreamValueForTesting("CN=App2.OU=Apps.O=NYC", "App:Macros"), kSuccess);
  }
  // Starting with a "stale" value shows that ReadAttribute replaces the contents: an attribute
  // with no values reads as an empty list with kSuccess.
  std::vector<AttributeValue> values{Text("stale")};
  EXPECT_EQ(backend_->ReadAttribute("CN=App2.OU=Apps.O=NYC", "App:Macros", &values), kSuccess);
  EXPECT_TRUE(values.empty());
  std::vector<uint8_t> content{1, 2, 3};
  struct Row {
    const char* object;
    const char* attribute;
    Code expected;
  };
  // A stream read fails in different ways. The attribute is absent on App1 (no such attribute);
  // the attribute is not a stream, such as an integer or the naming CN (illegal attribute); the
  // attribute exists with no value (no such value); or the object is missing.
  const Row rows[] = {
      {"CN=App1.OU=Apps.O=NYC", kInventory, kSuccess},
      {"CN=App1.OU=Apps.O=NYC", "App:Macros", kErrNoSuchAttribute},
      {"CN=App1.OU=Apps.O=NYC", kPlatform, kErrIllegalAttribute},
      {"CN=App1.OU=Apps.O=NYC", "CN", kErrIllegalAttribute},
      {"CN=App2.OU=Apps.O=NYC", "App:Macros", kErrNoSuchValue},
      {"CN=Gone.OU=Apps.O=NYC", kInventory, kErrNoSuchEntry},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(backend_->ReadStream(row.object, row.attribute, &content), row.expected)
        << "read " << row.object << " " << row.attribute;
    // Each failing read is also tried as a write. Writes fail with the read's code, except that a
    // missing stream value is created, which the read right after the loop shows as "x".
    if (row.expected != kSuccess) {
      EXPECT_EQ(backend_->WriteStream(row.object, row.attribute, Bytes("x")),
                row.expected == kErrNoSuchValue ? kSuccess : row.expected)
          << "write " << row.object << " " << row.attribute;
    }
  }
  ASSERT_EQ(backend_->ReadStream("CN=App2.OU=Apps.O=NYC", "App:Macros", &content), kSuccess);
  EXPECT_EQ(AsText(content), "x");

  // An 8-byte prefix followed by every byte value 0..255 gives 264 bytes, written under lowercase
  // names and read back unchanged under the stored case.
  std::string bytes("AOT FILE", 8);
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  ASSERT_EQ(backend_->WriteStream("cn=app1.ou=apps.o=nyc", "app:inventory", Bytes(bytes)),
            kSuccess);
  ASSERT_EQ(backend_->ReadStream("CN=App1.OU=Apps.O=NYC", kInventory, &content), kSuccess);
  EXPECT_EQ(AsText(content), bytes);
  // An empty span stores an empty stream, which reads back as empty content with kSuccess rather
  // than as a missing value.
  ASSERT_EQ(backend_->WriteStream("CN=App1.OU=Apps.O=NYC", kInventory, {}), kSuccess);
  ASSERT_EQ(backend_->ReadStream("CN=App1.OU=Apps.O=NYC", kInventory, &content), kSuccess);
  EXPECT_TRUE(content.empty());
}

TEST_F(StoreBackendTest, ModifyFollowsTheAttributeRules) {
  MakeStore(SampleTree());
  const std::string object = "CN=App2.OU=Apps.O=NYC";
  struct Row {
    const char* label;
    Change change;
    Code expected;
  };
  // Platform holds one integer, so a second add is a duplicate while an overwrite replaces it.
  // Description holds many text values, and a duplicate is judged ignoring case ("ONE" against
  // "one"). The naming attribute, the class and the password cannot be changed, and change kind 7
  // is not a known kind.
  const Row rows[] = {
      {"add missing platform", {kChangeAddValue, kPlatform, Integer(2)}, kSuccess},
      {"add platform again", {kChangeAddValue, "app:platform", Integer(3)}, kErrDuplicateValue},
      {"overwrite platform", {kChangeOverwriteValue, kPlatform, Integer(7)}, kSuccess},
      {"platform as text", {kChangeOverwriteValue, kPlatform, Text("7")}, kErrSyntaxViolation},
      {"add missing stream", {kChangeAddValue, kInventory, {kSyntaxStream, 2, {}}}, kSuccess},
      {"add stream again", {kChangeAddValue, kInventory, Stream("")}, kErrDuplicateValue},
      {"stream as integer", {kChangeAddValue, "zenappInventoryTree", Integer(2)},
       kErrSyntaxViolation},
      {"first text value", {kChangeAddValue, "Description", Text("one")}, kSuccess},
      {"second text value", {kChangeAddValue, "description", Text("two")}, kSuccess},
      {"same text value", {kChangeAddValue, "Description", Text("ONE")}, kErrDuplicateValue},
      {"text as integer", {kChangeAddValue, "Description", Integer(1)}, kErrSyntaxViolation},
      {"unknown syntax", {kChangeAddValue, "Other", {99, 0, "x"}}, kErrSyntaxViolation},
      {"naming attribute", {kChangeOverwriteValue, "CN", Text("Renamed")}, kErrIllegalAttribute},
      {"class", {kChangeAddValue, "Object Class", {kSyntaxClassName, 0, "User"}},
       kErrIllegalAttribute},
      {"password", {kChangeAddValue, "userPassword", Text("pw")}, kErrIllegalAttribute},
      {"unknown change kind", {7, "Description", Text("x")}, kErrInvalidRequest},
  };
  // Each row is a separate Modify on the same App2, in table order, so later rows depend on
  // earlier ones. For example, "add platform again" is a duplicate only because the first row
  // added a value.
  for (const Row& row : rows) {
    EXPECT_EQ(backend_->Modify(object, std::span<const Change>(&row.change, 1)), row.expected)
        << row.label;
  }
  std::vector<AttributeValue> values;
  // The final state is platform 7 from the overwrite, the two descriptions in the order they were
  // added, and an empty inventory stream from the stream add.
  ASSERT_EQ(backend_->ReadAttribute(object, kPlatform, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].integer, 7);
  ASSERT_EQ(backend_->ReadAttribute(object, "Description", &values), kSuccess);
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0].data, "one");
  EXPECT_EQ(values[1].data, "two");
  std::vector<uint8_t> content{9};
  EXPECT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  EXPECT_TRUE(content.empty());

  const Change missing{kChangeAddValue, kPlatform, Integer(1)};
  EXPECT_EQ(backend_->Modify("CN=Gone.O=NYC", std::span<const Change>(&missing, 1)),
            kErrNoSuchEntry);
}

TEST_F(StoreBackendTest, ModifyAppliesAllChangesOrNone) {
  MakeStore(SampleTree());
  const std::string object = "CN=App1.OU=Apps.O=NYC";
  // The first two changes would succeed on their own; the third makes the whole Modify fail.
  const std::vector<Change> changes = {
      {kChangeOverwriteValue, kPlatform, Integer(99)},
      {kChangeOverwriteValue, kInventory, Stream("changed")},
      {kChangeAddValue, kPlatform, Integer(5)},   // fails: single-valued
  };
  // The call returns the failing change's code, and neither of the earlier changes is kept:
  // platform stays 4 and the inventory keeps its original 11 bytes.
  EXPECT_EQ(backend_->Modify(object, changes), kErrDuplicateValue);
  std::vector<AttributeValue> values;
  ASSERT_EQ(backend_->ReadAttribute(object, kPlatform, &values), kSuccess);
  EXPECT_EQ(values[0].integer, 4);
  std::vector<uint8_t> content;
  ASSERT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  EXPECT_EQ(AsText(content), std::string("AOT FILE\0\r\n", 11));

  // The same inside a unit: a failed write fails the whole unit, so the
  // object is never left half-written; EndUnit answers with the failure.
  ASSERT_EQ(backend_->BeginUnit(object), kSuccess);
  ASSERT_EQ(backend_->WriteStream(object, kInventory, Bytes("not kept")), kSuccess);
  EXPECT_EQ(backend_->Modify(object, changes), kErrDuplicateValue);
  // The unit's WriteStream succeeded on its own. The failed Modify inside the unit still makes
  // EndUnit return that same code and discard the write.
  EXPECT_EQ(backend_->EndUnit(object), kErrDuplicateValue);
  ASSERT_EQ(backend_->ReadAttribute(object, kPlatform, &values), kSuccess);
  EXPECT_EQ(values[0].integer, 4);
  ASSERT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  EXPECT_EQ(AsText(content), std::string("AOT FILE\0\r\n", 11));

  // The next unit starts clean.
  ASSERT_EQ(backend_->BeginUnit(object), kSuccess);
  // A failed unit does not carry over, so this unit's write is kept.
  ASSERT_EQ(backend_->WriteStream(object, kInventory, Bytes("kept")), kSuccess);
  ASSERT_EQ(backend_->EndUnit(object), kSuccess);
  ASSERT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  EXPECT_EQ(AsText(content), "kept");
}

// Inside a unit the backend answers later reads from what the unit read and
// wrote. Every read must still see the unit's own changes, made in whatever
// order, a failed Modify must leave what was there before it (and fail the
// unit), and the next unit must see what another client wrote in between.
TEST_F(StoreBackendTest, InsideAUnitEveryReadSeesTheUnitsOwnChanges) {
  std::vector<StoreEntry> tree = SampleTree();
  // App2 (index 3) gets an attribute with two stream values, so that reading one stream and
  // reading all values can be compared inside a unit.
  tree[3].attributes.push_back({"Extra Streams", Stream("one")});
  tree[3].attributes.push_back({"Extra Streams", Stream("two")});
  MakeStore(tree);
  {
    std::unique_ptr<StoreDatabase> db;
    ASSERT_EQ(StoreDatabase::Open(path_, &db), kSuccess);
    // App:Macros loses its value, as in StreamPaths, so the unit has to create one.
    ASSERT_EQ(db->ClearStreamValueForTesting("CN=App2.OU=Apps.O=NYC", "App:Macros"), kSuccess);
  }
  const std::string app1 = "CN=App1.OU=Apps.O=NYC";
  const std::string app2 = "CN=App2.OU=Apps.O=NYC";
  auto read = [this](const std::string& object, const char* attribute) {
    std::vector<uint8_t> content;
    const Code code = backend_->ReadStream(object, attribute, &content);
    // Failures show up as "<code N>", so a mismatch prints the code received instead of content.
    return code == kSuccess ? AsText(content) : "<code " + std::to_string(code) + ">";
  };
  auto modify = [this](const std::string& object, std::vector<Change> changes) {
    return backend_->Modify(object, changes);
  };
  // Every value ReadAttribute gives, in order, each in brackets.
  auto valuesOf = [this](const std::string& object, const char* attribute) {
    std::vector<AttributeValue> all;
    const Code code = backend_->ReadAttribute(object, attribute, &all);
    if (code != kSuccess) return "<code " + std::to_string(code) + ">";
    std::string text;
    for (const AttributeValue& value : all) text += "[" + value.data + "]";
    return text;
  };

  // The unit is begun for App1, but the writes to App2 below are discarded or kept together with
  // it.
  ASSERT_EQ(backend_->BeginUnit(app1), kSuccess);
  std::vector<AttributeValue> values;
  ASSERT_EQ(backend_->ReadAttribute(app1, kInventory, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, std::string("AOT FILE\0\r\n", 11));
  ASSERT_EQ(backend_->WriteStream(app1, kInventory, Bytes("first")), kSuccess);
  EXPECT_EQ(read(app1, kInventory), "first");
  // Lowercase names find the unit's own write to the stored names.
  EXPECT_EQ(read("cn=app1.ou=apps.o=nyc", "app:inventory"), "first");
  EXPECT_EQ(valuesOf(app1, kInventory), "[first]");
  // The overwrite in this call would have changed the stream, but the platform add fails, so the
  // read must still show "first". From here on the unit is failed.
  EXPECT_EQ(modify(app1, {{kChangeOverwriteValue, kInventory, Stream("changed")},
                          {kChangeAddValue, kPlatform, Integer(5)}}),
            kErrDuplicateValue);
  EXPECT_EQ(read(app1, kInventory), "first");
  ASSERT_EQ(modify(app1, {{kChangeOverwriteValue, kInventory, Stream("replaced")}}), kSuccess);
  EXPECT_EQ(valuesOf(app1, kInventory), "[replaced]");
  EXPECT_EQ(read(app1, kInventory), "replaced");
  ASSERT_EQ(backend_->WriteStream(app1, kInventory, Bytes("last")), kSuccess);
  // Writing the same content twice in a row is accepted.
  ASSERT_EQ(backend_->WriteStream(app1, kInventory, Bytes("last")), kSuccess);

  EXPECT_EQ(read(app2, "App:Macros"), "<code " + std::to_string(kErrNoSuchValue) + ">");
  // An attribute with no value reads as an empty list, not as an error.
  EXPECT_EQ(valuesOf(app2, "App:Macros"), "");
  ASSERT_EQ(modify(app2, {{kChangeAddValue, "App:Macros", Stream("")}}), kSuccess);
  // The unit's own add is seen: an empty stream now exists where the read just above found none.
  EXPECT_EQ(read(app2, "App:Macros"), "");
  ASSERT_EQ(backend_->WriteStream(app2, "App:Macros", Bytes("macros")), kSuccess);
  EXPECT_EQ(read(app2, "App:Macros"), "macros");
  EXPECT_EQ(valuesOf(app2, "App:Macros"), "[macros]");
  // An attribute of two stream values (as an import may leave one): a stream
  // read takes the first, and a read of the attribute still gives both.
  EXPECT_EQ(read(app2, "Extra Streams"), "one");
  EXPECT_EQ(valuesOf(app2, "Extra Streams"), "[one][two]");
  // The unit held a failed write, so none of it is saved.
  ASSERT_EQ(backend_->EndUnit(app1), kErrDuplicateValue);
  EXPECT_EQ(read(app1, kInventory), std::string("AOT FILE\0\r\n", 11));
  EXPECT_EQ(read(app2, "App:Macros"), "<code " + std::to_string(kErrNoSuchValue) + ">");

  ASSERT_EQ(backend_->BeginUnit(app1), kSuccess);
  ASSERT_EQ(backend_->WriteStream(app1, kInventory, Bytes("last")), kSuccess);
  // A write to another object inside App1's unit is kept when the unit ends with success.
  ASSERT_EQ(backend_->WriteStream(app2, "App:Macros", Bytes("macros")), kSuccess);
  ASSERT_EQ(backend_->EndUnit(app1), kSuccess);
  EXPECT_EQ(read(app1, kInventory), "last");
  EXPECT_EQ(read(app2, "App:Macros"), "macros");

  std::unique_ptr<Backend> other;
  // A second, independent backend on the same file writes between this backend's units.
  ASSERT_EQ(OpenStoreBackend(path_, &other), kSuccess);
  ASSERT_EQ(backend_->BeginUnit(app1), kSuccess);
  EXPECT_EQ(read(app1, kInventory), "last");
  ASSERT_EQ(backend_->EndUnit(app1), kSuccess);
  ASSERT_EQ(other->WriteStream(app1, kInventory, Bytes("theirs")), kSuccess);
  ASSERT_EQ(backend_->BeginUnit(app1), kSuccess);
  // The new unit reads what the other client wrote, so nothing from the previous unit is reused.
  EXPECT_EQ(read(app1, kInventory), "theirs");
  ASSERT_EQ(backend_->EndUnit(app1), kSuccess);
}

TEST_F(StoreBackendTest, UnitsMustPair) {
  MakeStore(SampleTree());
  // Ending with no unit open is refused.
  EXPECT_EQ(backend_->EndUnit("CN=App1.OU=Apps.O=NYC"), kErrInvalidRequest);
  ASSERT_EQ(backend_->BeginUnit("CN=App1.OU=Apps.O=NYC"), kSuccess);
  // A second BeginUnit while a unit is open is refused, and the open unit is not failed by it:
  // EndUnit still returns kSuccess.
  EXPECT_EQ(backend_->BeginUnit("CN=App1.OU=Apps.O=NYC"), kErrInvalidRequest);
  EXPECT_EQ(backend_->EndUnit("CN=App1.OU=Apps.O=NYC"), kSuccess);
}

// One search case. Scope 0 is the base entry alone, 1 the entries directly under it and 2 the
// whole subtree below it; any other scope is refused.
struct SearchRow {
  const char* base;
  int32_t scope;
  const char* objectClass;
  const char* pattern;
  const char* expected;   // sorted names joined by " | ", or a code
};

TEST_F(StoreBackendTest, SearchMatchesScopeClassAndPattern) {
  MakeStore(SampleTree());
  // Patterns ignore case, and "*" matches any run of characters. For example, "b*k*e" matches
  // "Balwick One" as b + "alwic" + k + " On" + e. A pattern without "*" must match the whole name,
  // so "App" finds nothing and "app1" finds App1. The characters %, _, [ and ? match only
  // themselves, "a.b" finds the name with an escaped dot, and an empty pattern matches nothing. A
  // missing base and a name that cannot be parsed give the same code.
  const SearchRow rows[] = {
      {"OU=Apps.O=NYC", 1, kClassApplication, "Balwick*",
       "CN=Balwick One.OU=Apps.O=NYC | CN=balwick two.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 2, kClassApplication, "Balwick*",
       "CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC | CN=Balwick One.OU=Apps.O=NYC | "
       "CN=balwick two.OU=Apps.O=NYC"},
      {"O=NYC", 1, kClassApplication, "*", ""},
      {"O=NYC", 2, kClassApplication, "BALWICK*",
       "CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC | CN=Balwick One.OU=Apps.O=NYC | "
       "CN=balwick two.OU=Apps.O=NYC"},
      {"o=la", 2, "app:application", "balwick*", "CN=Balwick LA.O=LA"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "*TWO", "CN=balwick two.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 2, kClassApplication, "b*k*e", "CN=Balwick One.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "app1", "CN=App1.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "App", ""},
      {"OU=Apps.O=NYC", 2, kClassApplication, "App*",
       "CN=App1.OU=Apps.O=NYC | CN=App2.OU=Apps.O=NYC | CN=App3.OU=Sub.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "50%_off", "CN=50%_off.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "%", ""},
      {"OU=Apps.O=NYC", 1, kClassApplication, "x_y", "CN=x_y.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "*_*",
       "CN=50%_off.OU=Apps.O=NYC | CN=x_y.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "a[1]", "CN=a[1].OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "a[*", "CN=a[1].OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "what?", "CN=what?.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "?", ""},
      {"OU=Apps.O=NYC", 1, kClassApplication, "a.b", "CN=a\\.b.OU=Apps.O=NYC"},
      {"OU=Apps.O=NYC", 1, kClassApplication, "", ""},
      {"O=NYC", 1, kClassUser, "adm*", "CN=admin.O=NYC"},
      {"O=NYC", 2, kClassOrganizationalUnit, "*", ""},
      {"CN=App1.OU=Apps.O=NYC", 0, kClassApplication, "App*", "CN=App1.OU=Apps.O=NYC"},
      {"CN=App1.OU=Apps.O=NYC", 0, kClassApplication, "Other", ""},
      {"CN=App1.OU=Apps.O=NYC", 2, kClassApplication, "*", "CN=App1.OU=Apps.O=NYC"},
      {"OU=Gone.O=NYC", 1, kClassApplication, "*", "code -601"},
      {"not..a name", 2, kClassApplication, "*", "code -601"},
      {"OU=Apps.O=NYC", 3, kClassApplication, "*", "code -305"},
  };
  for (const SearchRow& row : rows) {
    std::vector<std::string> names;
    // Page size 2 makes every result with more than two names go through at least one cookie.
    const Code code = SearchAll({row.base, row.scope, row.objectClass, row.pattern, 2}, &names);
    const std::string got = code == kSuccess ? Join(names) : "code " + std::to_string(code);
    EXPECT_EQ(got, row.expected) << "base " << row.base << ", scope " << row.scope << ", class "
                                 << row.objectClass << ", pattern \"" << row.pattern << "\"";
  }
}

TEST_F(StoreBackendTest, SearchPagesVisitEveryObjectOnce) {
  // Names of 180 'n' characters plus a number all match "n*", while the three "skip" entries do
  // not. That gives 3 units × 120 = 360 expected names.
  const std::string longName(180, 'n');
  std::vector<StoreEntry> entries = {{"O=Big", kClassOrganization, {}}};
  std::set<std::string> expected;
  for (int unit = 0; unit < 3; ++unit) {
    const std::string container = "OU=Unit" + std::to_string(unit) + ".O=Big";
    entries.push_back({container, kClassOrganizationalUnit, {}});
    for (int i = 0; i < 120; ++i) {
      const std::string name = "CN=" + longName + std::to_string(i) + "." + container;
      entries.push_back({name, kClassApplication, {}});
      expected.insert(name);
    }
    entries.push_back({"CN=skip" + std::to_string(unit) + "." + container, kClassApplication, {}});
  }
  MakeStore(entries);

  std::vector<std::string> names;
  size_t pages = 0;
  ASSERT_EQ(SearchAll({"O=Big", 2, kClassApplication, "n*", 7}, &names, &pages), kSuccess);
  EXPECT_EQ(names.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  // At most 7 names per page means at least 360 / 7 = 51 pages (integer division).
  EXPECT_GE(pages, 360u / 7);

  ASSERT_EQ(SearchAll({"OU=Unit1.O=Big", 1, kClassApplication, "*", 50}, &names, &pages),
            kSuccess);
  // One level under Unit1 is its 120 long names plus skip1, so 121 names with no repeats. At 50
  // per page they arrive as 50 + 50 + 21, on 3 pages.
  EXPECT_EQ(names.size(), 121u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 121u);
  EXPECT_EQ(pages, 3u);

  ASSERT_EQ(SearchAll({"OU=Unit1.O=Big", 1, kClassApplication, "*", 0}, &names, &pages),
            kSuccess);
  EXPECT_EQ(names.size(), 121u);
  // Page size 0 returns one name per page, so 121 names take 121 pages.
  EXPECT_EQ(pages, 121u);

  // An exact fit leaves no empty page behind.
  ASSERT_EQ(SearchAll({"OU=Unit1.O=Big", 1, kClassApplication, "*", 121}, &names, &pages),
            kSuccess);
  EXPECT_EQ(pages, 1u);
}

TEST_F(StoreBackendTest, ObjectsChangedDuringTheSearchAreVisitedOnce) {
  std::vector<StoreEntry> entries = {{"O=NYC", kClassOrganization, {}},
                                     {"OU=A.O=NYC", kClassOrganizationalUnit, {}},
                                     {"OU=B.OU=A.O=NYC", kClassOrganizationalUnit, {}}};
  for (int i = 0; i < 40; ++i) {
    // The 40 applications alternate between OU=A and OU=B nested inside it, so the subtree search
    // crosses both levels while entries change.
    const std::string container = i % 2 == 0 ? "OU=A.O=NYC" : "OU=B.OU=A.O=NYC";
    entries.push_back({"CN=App" + std::to_string(i) + "." + container, kClassApplication, {}});
  }
  MakeStore(entries);
  std::vector<std::string> seen;
  std::string cookie;
  // With 3 names per page, the 40 names take 14 pages, and every object found is modified before
  // the next page is asked for.
  const SearchQuery query{"O=NYC", 2, kClassApplication, "App*", 3};
  do {
    std::vector<std::string> names;
    ASSERT_EQ(backend_->SearchPage(query, &cookie, &names), kSuccess);
    for (const std::string& name : names) {
      seen.push_back(name);
      ASSERT_EQ(backend_->BeginUnit(name), kSuccess);
      const std::vector<Change> changes = {{kChangeAddValue, kPlatform, Integer(2)},
                                           {kChangeAddValue, kInventory, Stream("")},
                                           {kChangeAddValue, "Description", Text(name)}};
      // Each object starts without these attributes, so a second visit to the same object would
      // fail here with a duplicate value.
      ASSERT_EQ(backend_->Modify(name, changes), kSuccess) << name;
      ASSERT_EQ(backend_->WriteStream(name, kInventory, Bytes("AOT FILE")), kSuccess);
      ASSERT_EQ(backend_->EndUnit(name), kSuccess);
    }
  } while (!cookie.empty());
  EXPECT_EQ(seen.size(), 40u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 40u);
}

TEST_F(StoreBackendTest, AKilledUnitLeavesTheObjectAsItWas) {
  MakeStore(SampleTree());
  // Closes this process's connection before forking, so the child works only through the backend
  // RunChild gives it.
  backend_.reset();   // no connection of this process crosses the fork
  const std::string object = "CN=App1.OU=Apps.O=NYC";
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = RunChild(path_, [&](Backend& backend) {
    // The child closes the read end it does not use, and the parent closes the write end (below).
    // If the child dies before writing, the parent's read then sees end of file instead of waiting
    // forever.
    close(ready[0]);
    const Change platform{kChangeOverwriteValue, kPlatform, Integer(99)};
    if (backend.BeginUnit(object) != kSuccess ||
        backend.WriteStream(object, kInventory, Bytes("half-written")) != kSuccess ||
        backend.Modify(object, std::span<const Change>(&platform, 1)) != kSuccess) {
      return false;
    }
    const char byte = 'r';
    // Tells the parent that the unit is open and holds both changes, uncommitted.
    if (write(ready[1], &byte, 1) != 1) return false;
    while (true) pause();
  });
  ASSERT_GT(pid, 0);
  ChildGuard child(pid);
  close(ready[1]);
  char byte = 0;
  // Blocks until the child is inside its unit; only then is it killed.
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // The child's pause loop never returns, so only a signal ends it; Kill's status must show that.
  ASSERT_TRUE(WIFSIGNALED(child.Kill()));

  ASSERT_EQ(OpenStoreBackend(path_, &backend_), kSuccess);
  std::vector<uint8_t> content;
  ASSERT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  // The killed unit's stream write and platform change are both gone.
  EXPECT_EQ(AsText(content), std::string("AOT FILE\0\r\n", 11));
  std::vector<AttributeValue> values;
  ASSERT_EQ(backend_->ReadAttribute(object, kPlatform, &values), kSuccess);
  EXPECT_EQ(values[0].integer, 4);
  // The lock died with the process.
  ASSERT_EQ(backend_->BeginUnit(object), kSuccess);
  ASSERT_EQ(backend_->WriteStream(object, kInventory, Bytes("after")), kSuccess);
  ASSERT_EQ(backend_->EndUnit(object), kSuccess);
}

TEST_F(StoreBackendTest, TwoProcessesWritingOneStreamLoseNothing) {
  MakeStore(SampleTree());
  backend_.reset();
  const std::string object = "CN=App1.OU=Apps.O=NYC";
  constexpr int kRounds = 40;
  constexpr size_t kRecordSize = 48;
  auto writer = [&](char tag) {
    return [=](Backend& backend) {
      for (int round = 0; round < kRounds; ++round) {
        // Each record is 48 copies of the writer's tag, with characters 1..3 replaced by 100 +
        // round. That gives "100".."139", always three digits for 40 rounds.
        std::string record(kRecordSize, tag);
        record.replace(1, 3, std::to_string(100 + round));
        std::vector<uint8_t> content;
        // The read, the append and the write happen inside one unit. A write based on a stale read
        // would drop the other writer's records.
        if (backend.BeginUnit(object) != kSuccess ||
            backend.ReadStream(object, kInventory, &content) != kSuccess) {
          return false;
        }
        content.insert(content.end(), record.begin(), record.end());
        if (backend.WriteStream(object, kInventory, content) != kSuccess ||
            backend.EndUnit(object) != kSuccess) {
          return false;
        }
      }
      return true;
    };
  };
  const pid_t first = RunChild(path_, writer('a'));
  const pid_t second = RunChild(path_, writer('b'));
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  for (pid_t pid : {first, second}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Each child must exit normally with status 0, which means every one of its units succeeded.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid;
  }

  ASSERT_EQ(OpenStoreBackend(path_, &backend_), kSuccess);
  std::vector<uint8_t> content;
  ASSERT_EQ(backend_->ReadStream(object, kInventory, &content), kSuccess);
  const std::string text = AsText(content);
  // Nothing may be lost: 11 original bytes plus 2 writers × 40 records × 48 bytes = 3851 bytes.
  ASSERT_EQ(text.size(), 11 + 2 * kRounds * kRecordSize);
  int next[2] = {100, 100};
  // The records are walked from the end of the original 11 bytes. Each writer's numbers must
  // appear in order with none skipped, which shows that records were never reordered or torn
  // within a writer.
  for (size_t offset = 11; offset < text.size(); offset += kRecordSize) {
    const int writerIndex = text[offset] == 'a' ? 0 : 1;
    EXPECT_EQ(text.substr(offset + 1, 3), std::to_string(next[writerIndex]++)) << offset;
  }
  EXPECT_EQ(next[0], 100 + kRounds);
  EXPECT_EQ(next[1], 100 + kRounds);
}

}  // namespace
}  // namespace quorbix::directory
