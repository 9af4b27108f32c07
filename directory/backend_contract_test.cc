// The same cases on every backend, through the Backend interface alone: the
// in-memory test backend, the embedded store and LDAP against a private
// slapd. Each directory is filled with one fixture tree the way that kind of
// directory is normally filled. Where the backends answer differently today,
// the case says so and names them.
#include "directory/backend.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.h"
#include "directory/ldap_backend.h"
#include "directory/ldif_io.h"
#include "directory/store_admin.h"
#include "directory/store_backend.h"
#include "directory/testing/ldap_test_server.h"
#include "directory/testing/memory_backend.h"

namespace quorbix::directory {
namespace {

namespace fs = std::filesystem;

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

// Names are dot-separated, leaf first. kApp2 sits one unit deeper under OU=Sub, so only subtree
// searches reach it; kApprentice is a user, not an application; kMissing is never loaded.
constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";
constexpr char kApp2[] = "CN=App2.OU=Sub.OU=Apps.O=NYC";
constexpr char kBare[] = "CN=Bare.OU=Apps.O=NYC";
constexpr char kApprentice[] = "CN=Apprentice.OU=Apps.O=NYC";
constexpr char kMissing[] = "CN=Nobody.OU=Apps.O=NYC";
// Checked after refused changes to show that App1's macros stream was left as loaded.
constexpr char kMacrosText[] = "AOT FILE macros";
// Bytes 0, CR, LF and 0xFF must pass every backend unchanged.
const std::string kInventoryBytes = std::string("AOT FILE\0\r\n\xff\x01", 13);

// An integer value carries no data and a stream value carries integer 0, filling AttributeValue as
// {syntax, integer, data}.
AttributeValue Integer(int32_t value) { return {kSyntaxInteger, value, {}}; }
AttributeValue Stream(std::string bytes) { return {kSyntaxStream, 0, std::move(bytes)}; }

// The kind is a plain int32, so a test can pass a kind no backend knows, such as 99.
Change Make(int32_t kind, std::string_view attribute, AttributeValue value) {
  return {kind, std::string(attribute), std::move(value)};
}

std::vector<uint8_t> Bytes(std::string_view text) { return {text.begin(), text.end()}; }

// The fixture tree, in the entries of a store import (parents first).
std::vector<StoreEntry> FixtureTree() {
  // App1 carries an integer and two streams, App2 an integer and an empty stream, and Bare
  // nothing; the two Balwick names differ only in case, for the case-blind pattern tests.
  std::vector<StoreEntry> entries = {
      {"O=NYC", kClassOrganization, {}},
      {"OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
      {kApp1, kClassApplication,
       {{std::string(kAttributePlatform), Integer(2)},
        {std::string(kAttributeInventory), Stream(kInventoryBytes)},
        {std::string(kAttributeMacros), Stream(kMacrosText)}}},
      {kBare, kClassApplication, {}},
      {"CN=Balwick One.OU=Apps.O=NYC", kClassApplication, {}},
      {"CN=balwick two.OU=Apps.O=NYC", kClassApplication, {}},
      {kApprentice, kClassUser, {}},
      {"OU=Sub.OU=Apps.O=NYC", kClassOrganizationalUnit, {}},
      {kApp2, kClassApplication,
       {{std::string(kAttributePlatform), Integer(4)},
        {std::string(kAttributeMacros), Stream("")}}},
      {"CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC", kClassApplication, {}},
      {"OU=Odd.O=NYC", kClassOrganizationalUnit, {}},
  };
  // Names holding what is special to an LDAP filter, SQL GLOB or LIKE, each
  // beside a name that a pattern read as more than plain text would match.
  for (const char* odd : {"Paren(1)", "ParenX1X", "Back\\\\slash", "BackXslash", "What?", "WhatX",
                          "Set[1]", "Set1", "50%_off", "50XYoff"}) {
    // Each odd name becomes an application directly under OU=Odd, so a one-level search of that
    // unit sees only these ten.
    entries.push_back({std::string("CN=") + odd + ".OU=Odd.O=NYC", kClassApplication, {}});
  }
  return entries;
}

// Every application in fixture order, 16 in all; search tests compare against it unordered, and
// the write-back test indexes it by position.
std::vector<std::string> FixtureApplications() {
  std::vector<std::string> names;
  for (const StoreEntry& entry : FixtureTree()) {
    if (entry.objectClass == kClassApplication) names.push_back(entry.name);
  }
  return names;
}

// --- The directories -----------------------------------------------------------

// Each kind of directory: Load() fills it with the fixture tree ("" or why
// that kind cannot run on this machine; a fault in loading fails the test),
// Main() is the backend under test, OpenAnother() a second instance on the
// same directory (nullptr where there is none), and AddStreamWithoutValue()
// gives an object a stream attribute without a value ("" or why that kind
// holds none).

class MemoryDirectory {
 public:
  // Organizations and units become containers and every other entry an object of its class; values
  // are routed by syntax, and any syntax other than integer or stream is set as a string.
  std::string Load(std::span<const StoreEntry> entries) {
    memory_.SetTreeName(TreeName());
    for (const StoreEntry& entry : entries) {
      if (entry.objectClass == kClassOrganization ||
          entry.objectClass == kClassOrganizationalUnit) {
        memory_.AddContainer(entry.name);
        continue;
      }
      memory_.AddObject(entry.name, entry.objectClass);
      for (const auto& [attribute, value] : entry.attributes) {
        if (value.syntax == kSyntaxInteger) {
          memory_.SetInteger(entry.name, attribute, value.integer);
        } else if (value.syntax == kSyntaxStream) {
          memory_.SetStream(entry.name, attribute, std::string_view(value.data));
        } else {
          memory_.SetString(entry.name, attribute, value.data);
        }
      }
    }
    // Without this the memory backend ignores SetUnitDepth.
    memory_.WriteBackInBackground();
    return "";
  }
  // The memory backend can hold an attribute with no value, so this kind never skips
  // AStreamWithoutValue.
  std::string AddStreamWithoutValue(std::string_view object, std::string_view attribute) {
    memory_.AddAttributeWithoutValue(object, attribute);
    return "";
  }
  Backend& Main() { return memory_; }
  // No second client exists here; tests treat nullptr as having no outside view and skip or fall
  // back.
  std::unique_ptr<Backend> OpenAnother() { return nullptr; }
  static std::string TreeName() { return "Contract_Tree"; }

 private:
  MemoryBackend memory_;
};

class StoreDirectory {
 public:
  // The backend is released before the folder is removed, so no open backend remains on the store
  // file when it is deleted.
  ~StoreDirectory() {
    backend_.reset();
    std::error_code ignored;
    if (!folder_.empty()) fs::remove_all(folder_, ignored);
  }

  std::string Load(std::span<const StoreEntry> entries) {
    // mkdtemp rewrites the trailing XXXXXX in place, which is why the pattern is a mutable string
    // passed by data().
    std::string pattern = (fs::temp_directory_path() / "quorbix-contract-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "no temporary folder";
      return "";
    }
    folder_ = pattern;
    path_ = folder_ + "/tree.db";
    std::unique_ptr<StoreAdmin> admin;
    // Create makes an empty store named after the tree; every entry then goes in between one Begin
    // and one Commit, and the admin is released before the backend opens the same path.
    if (StoreAdmin::Create(path_, TreeName(), &admin) != kSuccess) {
      ADD_FAILURE() << "no store at " << path_;
      return "";
    }
    EXPECT_EQ(admin->Begin(), kSuccess);
    for (const StoreEntry& entry : entries) {
      EXPECT_EQ(admin->AddEntry(entry), kSuccess) << entry.name << ": " << admin->LastError();
    }
    EXPECT_EQ(admin->Commit(), kSuccess) << admin->LastError();
    admin.reset();
    // Main() is simply the first OpenAnother(), so both clients of the two-client tests are opened
    // the same way.
    backend_ = OpenAnother();
    return "";
  }
  std::string AddStreamWithoutValue(std::string_view, std::string_view) {
    // A non-empty reason makes AStreamWithoutValue skip for this kind.
    return "the store's import gives every stream a value, an empty one at least";
  }
  Backend& Main() { return *backend_; }
  std::unique_ptr<Backend> OpenAnother() {
    std::unique_ptr<Backend> backend;
    EXPECT_EQ(OpenStoreBackend(path_, &backend), kSuccess);
    return backend;
  }
  static std::string TreeName() { return "Contract_Tree"; }

 private:
  std::string folder_;
  std::string path_;
  std::unique_ptr<Backend> backend_;
};

class LdapDirectory {
 public:
  std::string Load(std::span<const StoreEntry> entries) {
    // The user's own ldap.conf or ~/.ldaprc must not change what is tested.
    setenv("LDAPNOINIT", "1", 1);
    // A non-empty reason is handed back so that SetUp skips the test instead of failing it on a
    // machine that cannot run the server.
    if (std::string why = TestLdapServer::UnavailableReason(); !why.empty()) return why;
    if (!server_.Start("")) return "slapd did not start: " + server_.Error();
    // As a store's export is loaded into a server; the server made o=NYC
    // itself.
    std::string ldif;
    std::string error;
    // subspan(1) is what drops O=NYC, and it relies on that entry staying first in FixtureTree.
    EXPECT_TRUE(WriteLdif(entries.subspan(1), &ldif, &error)) << error;
    EXPECT_TRUE(server_.Apply(ldif)) << server_.Error();
    // Reached by the name "localhost", the tree's name for this backend.
    const std::string& uri = server_.LdapUri();
    uri_ = "ldap://" + TreeName() + uri.substr(uri.rfind(':'));
    backend_ = OpenAnother();
    return "";
  }
  std::string AddStreamWithoutValue(std::string_view, std::string_view) {
    return "an LDAP attribute holds at least one value";
  }
  Backend& Main() { return *backend_; }
  std::unique_ptr<Backend> OpenAnother() {
    std::unique_ptr<Backend> backend;
    // Every instance logs in as the admin entry so that tests may write; a failed open gives
    // nullptr and no login is tried.
    EXPECT_EQ(OpenLdapBackend(uri_, &backend), kSuccess);
    if (backend != nullptr) {
      EXPECT_EQ(backend->Login("CN=admin.O=NYC", TestLdapServer::AdminPassword()), kSuccess);
    }
    return backend;
  }
  // The tree name also serves as the host in uri_, so the SelectTree tests and the connection use
  // the same text.
  static std::string TreeName() { return "localhost"; }

 private:
  TestLdapServer server_;
  std::string uri_;
  std::unique_ptr<Backend> backend_;
};

// gtest builds a new fixture for each test, so every test gets a freshly loaded directory of its
// kind and no change carries over to the next test.
template <typename Directory>
class BackendContractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A non-empty reason skips the test.
    if (std::string why = directory_.Load(FixtureTree()); !why.empty()) GTEST_SKIP() << why;
    // Load reports its faults with EXPECT and ADD_FAILURE, which do not return, so HasFailure
    // stops the test here before any case runs on a half-loaded tree.
    ASSERT_FALSE(HasFailure()) << "the fixture tree did not load";
  }

  Backend& Tested() { return directory_.Main(); }

  // Folding a code into text lets one string comparison check either a value or a code; code 5
  // gives '<code 5>'.
  static std::string CodeText(Code code) { return "<code " + std::to_string(code) + ">"; }

  // The value of an integer attribute, or "<code N>".
  std::string Platform(std::string_view object) { return Platform(Tested(), object); }
  // Exactly one integer value is required; anything else reads as '<bad values>' so that a wrong
  // syntax cannot pass as a number.
  static std::string Platform(Backend& backend, std::string_view object) {
    std::vector<AttributeValue> values;
    const Code code = backend.ReadAttribute(object, kAttributePlatform, &values);
    if (code != kSuccess) return CodeText(code);
    if (values.size() != 1 || values[0].syntax != kSyntaxInteger) return "<bad values>";
    return std::to_string(values[0].integer);
  }

  // A stream's content, or "<code N>".
  std::string StreamText(std::string_view object, std::string_view attribute) {
    return StreamText(Tested(), object, attribute);
  }
  // The static overloads take the backend, so the same helpers can read through a second client.
  static std::string StreamText(Backend& backend, std::string_view object,
                                std::string_view attribute) {
    std::vector<uint8_t> content;
    const Code code = backend.ReadStream(object, attribute, &content);
    if (code != kSuccess) return CodeText(code);
    return std::string(content.begin(), content.end());
  }

  // Every name of a search, page after page; each page at most the page size.
  Code SearchAll(const SearchQuery& query, std::vector<std::string>* names) {
    // An empty cookie asks for the first page, and an empty cookie coming back means no page
    // follows.
    names->clear();
    std::string cookie;
    int pages = 0;
    do {
      std::vector<std::string> page;
      if (const Code code = Tested().SearchPage(query, &cookie, &page); code != kSuccess) {
        return code;
      }
      // A page size of 0 is held to the bound of 1 name per page.
      EXPECT_LE(page.size(), std::max<size_t>(query.pageSize, 1));
      names->insert(names->end(), page.begin(), page.end());
      // Stops a backend that never clears its cookie after 1000 pages, answering
      // kErrInvalidRequest instead of looping forever.
      if (++pages > 1000) return kErrInvalidRequest;
    } while (!cookie.empty());
    return kSuccess;
  }

  Directory directory_;
};

struct DirectoryNames {
  template <typename T>
  static std::string GetName(int) {
    if constexpr (std::is_same_v<T, MemoryDirectory>) return "Memory";
    if constexpr (std::is_same_v<T, StoreDirectory>) return "Store";
    return "Ldap";
  }
};

using Directories = ::testing::Types<MemoryDirectory, StoreDirectory, LdapDirectory>;
// Every TYPED_TEST below runs once per directory kind.
TYPED_TEST_SUITE(BackendContractTest, Directories, DirectoryNames);

// --- Tree ---------------------------------------------------------------------------

TYPED_TEST(BackendContractTest, SelectTreeIgnoresCaseAndRefusesOtherTrees) {
  // Contract_Tree for the memory and store kinds, localhost for LDAP.
  const std::string tree = TypeParam::TreeName();
  EXPECT_EQ(this->Tested().SelectTree(tree), kSuccess);
  EXPECT_EQ(this->Tested().SelectTree(base::AsciiUppered(tree)), kSuccess);
  EXPECT_EQ(this->Tested().SelectTree(base::AsciiLowered(tree)), kSuccess);
  EXPECT_EQ(this->Tested().SelectTree("OTHER_TREE"), kErrUnknownTree);
  // An empty name is refused like any other unknown tree.
  EXPECT_EQ(this->Tested().SelectTree(""), kErrUnknownTree);
}

// --- Reads ----------------------------------------------------------------------------

TYPED_TEST(BackendContractTest, ReadAttributeGivesValuesWithTheAttributesSyntax) {
  std::vector<AttributeValue> values;
  ASSERT_EQ(this->Tested().ReadAttribute(kApp1, kAttributePlatform, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxInteger);
  EXPECT_EQ(values[0].integer, 2);

  ASSERT_EQ(this->Tested().ReadAttribute(kApp1, kAttributeInventory, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, kInventoryBytes);

  ASSERT_EQ(this->Tested().ReadAttribute(kApp2, kAttributeMacros, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, "");

  // Object and attribute names both match without regard to case.
  ASSERT_EQ(this->Tested().ReadAttribute("cn=app1.ou=apps.o=nyc", "app:platform", &values),
            kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].integer, 2);
}

TYPED_TEST(BackendContractTest, ReadAttributeNamesWhatIsMissing) {
  std::vector<AttributeValue> values;
  EXPECT_EQ(this->Tested().ReadAttribute(kMissing, kAttributePlatform, &values), kErrNoSuchEntry);
  EXPECT_EQ(this->Tested().ReadAttribute("CN=App1.OU=Nowhere.O=NYC", kAttributePlatform, &values),
            kErrNoSuchEntry);
  // An existing object that lacks the attribute gives kErrNoSuchAttribute, while an absent object
  // or an absent parent unit gives kErrNoSuchEntry.
  EXPECT_EQ(this->Tested().ReadAttribute(kBare, kAttributePlatform, &values), kErrNoSuchAttribute);
  EXPECT_EQ(this->Tested().ReadAttribute(kBare, kAttributeInventory, &values),
            kErrNoSuchAttribute);
}

// Differs today: the store and LDAP answer the class and the naming
// attribute from the entry itself; the memory backend keeps neither and
// answers kErrNoSuchAttribute.
TYPED_TEST(BackendContractTest, ReadAttributeOfTheClassAndTheNamingAttribute) {
  std::vector<AttributeValue> values;
  const Code classCode = this->Tested().ReadAttribute(kApp1, "Object Class", &values);
  // if constexpr keeps each kind's expectations apart at compile time; the memory branch returns
  // before the shared checks.
  if constexpr (std::is_same_v<TypeParam, MemoryDirectory>) {
    EXPECT_EQ(classCode, kErrNoSuchAttribute);
    EXPECT_EQ(this->Tested().ReadAttribute(kApp1, "CN", &values), kErrNoSuchAttribute);
    return;
  }
  ASSERT_EQ(classCode, kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxClassName);
  EXPECT_EQ(values[0].data, kClassApplication);
  ASSERT_EQ(this->Tested().ReadAttribute(kApp1, "CN", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  // The naming attribute answers the leaf's value without its 'CN=' prefix.
  EXPECT_EQ(values[0].data, "App1");
}

TYPED_TEST(BackendContractTest, AStreamWithoutAValue) {
  if (std::string why = this->directory_.AddStreamWithoutValue(kBare, kAttributeMacros);
      !why.empty()) {
    GTEST_SKIP() << why;
  }
  // values starts with one stale entry, to show that ReadAttribute replaces the vector rather than
  // appending to it.
  std::vector<AttributeValue> values{Stream("stale")};
  EXPECT_EQ(this->Tested().ReadAttribute(kBare, kAttributeMacros, &values), kSuccess);
  EXPECT_THAT(values, IsEmpty());
  // The attribute read succeeds with no values, but reading the stream itself answers
  // kErrNoSuchValue; a write then gives the stream its first value.
  EXPECT_EQ(this->StreamText(kBare, kAttributeMacros), this->CodeText(kErrNoSuchValue));
  ASSERT_EQ(this->Tested().WriteStream(kBare, kAttributeMacros, Bytes("now")), kSuccess);
  EXPECT_EQ(this->StreamText(kBare, kAttributeMacros), "now");
}

// --- Streams ------------------------------------------------------------------------

TYPED_TEST(BackendContractTest, StreamBytesRoundTripUnchanged) {
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), kInventoryBytes);

  // A text prefix, then every byte from 0 to 255, then two NULs and two 0xFF bytes: 8 + 256 + 4 =
  // 268 bytes.
  std::string every("AOT FILE", 8);
  for (int byte = 0; byte < 256; ++byte) every.push_back(static_cast<char>(byte));
  every += std::string("\0\0\xff\xff", 4);
  ASSERT_EQ(this->Tested().WriteStream(kApp1, kAttributeInventory, Bytes(every)), kSuccess);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), every);
  // Lower-cased names read the same bytes, so the case-blind lookup holds for streams too.
  EXPECT_EQ(this->StreamText("cn=APP1.ou=apps.o=nyc", "app:inventory"), every);

  // Writing zero bytes keeps the attribute with one empty value rather than removing it, as the
  // ReadAttribute below shows.
  ASSERT_EQ(this->Tested().WriteStream(kApp1, kAttributeInventory, {}), kSuccess);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), "");
  std::vector<AttributeValue> values;
  ASSERT_EQ(this->Tested().ReadAttribute(kApp1, kAttributeInventory, &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, "");
  // Writes to one stream leave the object's other stream untouched.
  EXPECT_EQ(this->StreamText(kApp1, kAttributeMacros), kMacrosText);
}

TYPED_TEST(BackendContractTest, StreamFailures) {
  struct Case {
    const char* object;
    std::string_view attribute;
    Code expected;
  };
  // A missing object, a missing attribute, and an integer attribute used as a stream give three
  // different codes.
  const Case cases[] = {
      {kMissing, kAttributeInventory, kErrNoSuchEntry},
      {kBare, kAttributeInventory, kErrNoSuchAttribute},
      {kApp1, kAttributePlatform, kErrIllegalAttribute},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.object) + " " + std::string(c.attribute));
    EXPECT_EQ(this->StreamText(c.object, c.attribute), this->CodeText(c.expected));
    if (c.expected != kErrNoSuchAttribute) {  // see StreamCallsOnAnAttributeTheObjectLacks
      EXPECT_EQ(this->Tested().WriteStream(c.object, c.attribute, Bytes("x")), c.expected);
    }
  }
  // The failed stream calls left the integer attribute as loaded.
  EXPECT_EQ(this->Platform(kApp1), "2");
}

// Differs today: LDAP writes a stream by replacing the attribute, which
// adds a missing one, and tells a stream by its name alone, so that an
// object lacking a non-stream attribute answers kErrIllegalAttribute; the
// store and the memory backend answer kErrNoSuchAttribute to both.
TYPED_TEST(BackendContractTest, StreamCallsOnAnAttributeTheObjectLacks) {
  const Code write = this->Tested().WriteStream(kBare, kAttributeInventory, Bytes("added"));
  const std::string readInteger = this->StreamText(kBare, kAttributePlatform);
  if constexpr (std::is_same_v<TypeParam, LdapDirectory>) {
    EXPECT_EQ(write, kSuccess);
    EXPECT_EQ(this->StreamText(kBare, kAttributeInventory), "added");
    EXPECT_EQ(readInteger, this->CodeText(kErrIllegalAttribute));
  } else {
    EXPECT_EQ(write, kErrNoSuchAttribute);
    EXPECT_EQ(this->StreamText(kBare, kAttributeInventory), this->CodeText(kErrNoSuchAttribute));
    EXPECT_EQ(readInteger, this->CodeText(kErrNoSuchAttribute));
  }
}

// --- Modify -------------------------------------------------------------------------

TYPED_TEST(BackendContractTest, ModifyAddsAndOverwritesValues) {
  // Add fills attributes the object lacks; overwrite then replaces their single values, including
  // a negative integer and an empty stream.
  ASSERT_EQ(this->Tested().Modify(
                kBare, std::vector{Make(kChangeAddValue, kAttributePlatform, Integer(2)),
                                   Make(kChangeAddValue, kAttributeInventory, Stream("new"))}),
            kSuccess);
  EXPECT_EQ(this->Platform(kBare), "2");
  EXPECT_EQ(this->StreamText(kBare, kAttributeInventory), "new");
  ASSERT_EQ(this->Tested().Modify(
                kBare, std::vector{Make(kChangeOverwriteValue, kAttributePlatform, Integer(-7)),
                                   Make(kChangeOverwriteValue, kAttributeInventory, Stream(""))}),
            kSuccess);
  EXPECT_EQ(this->Platform(kBare), "-7");
  EXPECT_EQ(this->StreamText(kBare, kAttributeInventory), "");
}

TYPED_TEST(BackendContractTest, AFailingChangeAppliesNoneOfTheModify) {
  struct Case {
    const char* what;
    std::vector<Change> changes;
    Code expected;
  };
  // Each case puts a valid change first and a bad one second, so the reads after the call show
  // that the valid change was not applied either.
  const Case cases[] = {
      {"a second value of a single-valued integer",
       {Make(kChangeOverwriteValue, kAttributeMacros, Stream("changed")),
        Make(kChangeAddValue, kAttributePlatform, Integer(3))},
       kErrDuplicateValue},
      {"a second value of a single-valued stream",
       {Make(kChangeOverwriteValue, kAttributePlatform, Integer(9)),
        Make(kChangeAddValue, kAttributeInventory, Stream("second"))},
       kErrDuplicateValue},
      {"an integer given a stream",
       {Make(kChangeOverwriteValue, kAttributeMacros, Stream("changed")),
        Make(kChangeOverwriteValue, kAttributePlatform, Stream("3"))},
       kErrSyntaxViolation},
      {"a stream given an integer",
       {Make(kChangeOverwriteValue, kAttributePlatform, Integer(9)),
        Make(kChangeOverwriteValue, kAttributeMacros, Integer(3))},
       kErrSyntaxViolation},
      {"an unknown change kind",
       {Make(kChangeOverwriteValue, kAttributeMacros, Stream("changed")),
        Make(99, kAttributePlatform, Integer(3))},
       kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(this->Tested().Modify(kApp1, c.changes), c.expected);
    EXPECT_EQ(this->Platform(kApp1), "2");
    EXPECT_EQ(this->StreamText(kApp1, kAttributeMacros), kMacrosText);
    EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), kInventoryBytes);
  }
  // A change to an absent object is refused with kErrNoSuchEntry.
  EXPECT_EQ(this->Tested().Modify(kMissing, std::vector{Make(kChangeAddValue, kAttributePlatform,
                                                              Integer(2))}),
            kErrNoSuchEntry);
}

// --- Search -------------------------------------------------------------------------

struct SearchCase {
  const char* base;
  // 0 is the base object alone, 1 its direct children, 2 the whole subtree; SearchFailures shows 3
  // refused.
  int32_t scope;
  const char* objectClass;
  const char* pattern;
  std::vector<std::string> expected;
};

TYPED_TEST(BackendContractTest, SearchMatchesScopeClassAndPattern) {
  // Read with page size 2, so most rows take several pages. 'App' matches nothing because a
  // pattern must match the whole name, 'App*' skips Apprentice because its class is user, and
  // O=NYC at scope 1 holds only units.
  const SearchCase cases[] = {
      {"OU=Apps.O=NYC", 1, kClassApplication, "*",
       {kApp1, kBare, "CN=Balwick One.OU=Apps.O=NYC", "CN=balwick two.OU=Apps.O=NYC"}},
      {"OU=Apps.O=NYC", 2, kClassApplication, "*",
       {kApp1, kBare, "CN=Balwick One.OU=Apps.O=NYC", "CN=balwick two.OU=Apps.O=NYC", kApp2,
        "CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC"}},
      {"O=NYC", 1, kClassApplication, "*", {}},
      {"OU=Apps.O=NYC", 2, kClassApplication, "BALWICK*",
       {"CN=Balwick One.OU=Apps.O=NYC", "CN=balwick two.OU=Apps.O=NYC",
        "CN=Balwick Deep.OU=Sub.OU=Apps.O=NYC"}},
      {"ou=apps.o=nyc", 1, "app:application", "b*k*o*",
       {"CN=Balwick One.OU=Apps.O=NYC", "CN=balwick two.OU=Apps.O=NYC"}},
      {"OU=Apps.O=NYC", 1, kClassApplication, "*TWO", {"CN=balwick two.OU=Apps.O=NYC"}},
      {"OU=Apps.O=NYC", 1, kClassApplication, "app1", {kApp1}},
      {"OU=Apps.O=NYC", 1, kClassApplication, "App", {}},
      {"OU=Apps.O=NYC", 1, kClassApplication, "App*", {kApp1}},
      {kApp1, 0, kClassApplication, "App*", {kApp1}},
      {kApp1, 0, kClassApplication, "Other", {}},
      {kApprentice, 0, kClassApplication, "*", {}},
  };
  for (const SearchCase& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " scope " + std::to_string(c.scope) + " " +
                 c.objectClass + " '" + c.pattern + "'");
    std::vector<std::string> names;
    ASSERT_EQ(this->SearchAll({c.base, c.scope, c.objectClass, c.pattern, 2}, &names), kSuccess);
    EXPECT_THAT(names, UnorderedElementsAreArray(c.expected));
  }
}

// Differs today: a subtree search (scope 2) from an object finds that object
// on the store and LDAP; the memory backend searches below the base only.
TYPED_TEST(BackendContractTest, SubtreeSearchFromAnObject) {
  std::vector<std::string> names;
  ASSERT_EQ(this->SearchAll({kApp1, 2, kClassApplication, "*", 10}, &names), kSuccess);
  if constexpr (std::is_same_v<TypeParam, MemoryDirectory>) {
    EXPECT_THAT(names, IsEmpty());
  } else {
    EXPECT_THAT(names, ElementsAreArray({kApp1}));
  }
}

TYPED_TEST(BackendContractTest, SearchFailures) {
  std::vector<std::string> names;
  EXPECT_EQ(this->SearchAll({"OU=Nowhere.O=NYC", 1, kClassApplication, "*", 10}, &names),
            kErrNoSuchEntry);
  EXPECT_EQ(this->SearchAll({"OU=Nowhere.O=NYC", 2, kClassApplication, "*", 10}, &names),
            kErrNoSuchEntry);
  // Scope 3 lies outside 0 to 2 and is refused as an invalid request.
  EXPECT_EQ(this->SearchAll({"OU=Apps.O=NYC", 3, kClassApplication, "*", 10}, &names),
            kErrInvalidRequest);
}

TYPED_TEST(BackendContractTest, PatternCharactersOtherThanTheStarMatchLiterally) {
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Paren(1)", {"CN=Paren(1).OU=Odd.O=NYC"}},
      {"Paren(*", {"CN=Paren(1).OU=Odd.O=NYC"}},
      {"*1)", {"CN=Paren(1).OU=Odd.O=NYC"}},
      {"Back\\slash", {"CN=Back\\\\slash.OU=Odd.O=NYC"}},
      {"Back\\*", {"CN=Back\\\\slash.OU=Odd.O=NYC"}},
      {"What?", {"CN=What?.OU=Odd.O=NYC"}},
      {"Set[1]", {"CN=Set[1].OU=Odd.O=NYC"}},
      {"50%_off", {"CN=50%_off.OU=Odd.O=NYC"}},
      {"*)(cn=*", {}},
      {"x)(|(cn=*", {}},
      {"*)(objectClass=*))(|(cn=*", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    std::vector<std::string> names;
    ASSERT_EQ(this->SearchAll({"OU=Odd.O=NYC", 1, kClassApplication, c.pattern, 3}, &names),
              kSuccess);
    EXPECT_THAT(names, UnorderedElementsAreArray(c.expected));
  }
}

TYPED_TEST(BackendContractTest, SmallPagesTogetherHoldEveryObjectOnce) {
  // Page sizes from 1 up to beyond the 16 applications; each size must still yield every
  // application exactly once.
  for (const size_t pageSize : {1u, 2u, 3u, 100u}) {
    SCOPED_TRACE(pageSize);
    std::vector<std::string> names;
    ASSERT_EQ(this->SearchAll({"O=NYC", 2, kClassApplication, "*", pageSize}, &names), kSuccess);
    EXPECT_THAT(names, UnorderedElementsAreArray(FixtureApplications()));
  }
}

// The run's own pattern: a unit on each object of a page before the next
// page is asked for.
TYPED_TEST(BackendContractTest, UnitsBetweenPagesDisturbNeitherThePagingNorEachOther) {
  // Page size 3 over 16 applications gives at least six pages, with writes made between them.
  const SearchQuery query{"O=NYC", 2, kClassApplication, "*", 3};
  std::string cookie;
  std::vector<std::string> seen;
  do {
    std::vector<std::string> page;
    ASSERT_EQ(this->Tested().SearchPage(query, &cookie, &page), kSuccess);
    for (const std::string& name : page) {
      seen.push_back(name);
      // Each object gets its own unit, opened and closed before the next one, since units do not
      // nest (see UnitsMustPair).
      ASSERT_EQ(this->Tested().BeginUnit(name), kSuccess);
      ASSERT_EQ(this->Tested().Modify(name, std::vector{Make(kChangeOverwriteValue,
                                                              kAttributePlatform, Integer(77))}),
                kSuccess);
      ASSERT_EQ(this->Tested().EndUnit(name), kSuccess) << name;
    }
  } while (!cookie.empty());
  // The writes between pages neither drop nor repeat any object in the paging.
  EXPECT_THAT(seen, UnorderedElementsAreArray(FixtureApplications()));
  for (const std::string& name : FixtureApplications()) {
    EXPECT_EQ(this->Platform(name), "77") << name;
  }
}

// --- Units --------------------------------------------------------------------------

TYPED_TEST(BackendContractTest, AUnitReadsItsOwnWritesAndAppliesThemTogetherAtItsEnd) {
  // Opened before the unit, so that it reads as a separate client; it is nullptr for the memory
  // kind, which skips the outside checks.
  std::unique_ptr<Backend> other = this->directory_.OpenAnother();
  ASSERT_EQ(this->Tested().BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), kInventoryBytes);
  ASSERT_EQ(this->Tested().WriteStream(kApp1, kAttributeInventory, Bytes("AOT FILE new")),
            kSuccess);
  ASSERT_EQ(this->Tested().Modify(
                kApp1, std::vector{Make(kChangeOverwriteValue, kAttributePlatform, Integer(6)),
                                   Make(kChangeAddValue, kAttributeInventoryTree, Stream("tree"))}),
            kSuccess);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), "AOT FILE new");
  // Reads inside the unit are case-blind as well.
  EXPECT_EQ(this->StreamText("cn=app1.ou=apps.o=nyc", "APP:INVENTORY"), "AOT FILE new");
  EXPECT_EQ(this->Platform(kApp1), "6");
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventoryTree), "tree");
  // Before EndUnit the other client still sees the loaded values and no InventoryTree attribute.
  if (other != nullptr) {
    EXPECT_EQ(this->StreamText(*other, kApp1, kAttributeInventory), kInventoryBytes);
    EXPECT_EQ(this->Platform(*other, kApp1), "2");
    EXPECT_EQ(this->StreamText(*other, kApp1, kAttributeInventoryTree),
              this->CodeText(kErrNoSuchAttribute));
  }

  ASSERT_EQ(this->Tested().EndUnit(kApp1), kSuccess);
  // Without a second client the final checks read through the tested backend.
  Backend& after = other != nullptr ? *other : this->Tested();
  EXPECT_EQ(this->StreamText(after, kApp1, kAttributeInventory), "AOT FILE new");
  EXPECT_EQ(this->Platform(after, kApp1), "6");
  EXPECT_EQ(this->StreamText(after, kApp1, kAttributeInventoryTree), "tree");
  // An attribute the unit never touched keeps its loaded value.
  EXPECT_EQ(this->StreamText(after, kApp1, kAttributeMacros), kMacrosText);
}

// Differs today: on the store a refused change fails the whole unit, and
// EndUnit answers with the refusal and applies nothing; LDAP and the memory
// backend refuse that change alone and apply the unit's other writes.
TYPED_TEST(BackendContractTest, ARefusedChangeInsideAUnit) {
  ASSERT_EQ(this->Tested().BeginUnit(kApp1), kSuccess);
  ASSERT_EQ(this->Tested().WriteStream(kApp1, kAttributeInventory, Bytes("mine")), kSuccess);
  EXPECT_EQ(this->Tested().Modify(
                kApp1, std::vector{Make(kChangeOverwriteValue, kAttributeMacros, Stream("changed")),
                                   Make(kChangeAddValue, kAttributePlatform, Integer(3))}),
            kErrDuplicateValue);
  // The refused Modify applies neither of its changes, even inside a unit.
  EXPECT_EQ(this->StreamText(kApp1, kAttributeMacros), kMacrosText);
  EXPECT_EQ(this->Platform(kApp1), "2");
  const Code end = this->Tested().EndUnit(kApp1);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeMacros), kMacrosText);
  EXPECT_EQ(this->Platform(kApp1), "2");
  if constexpr (std::is_same_v<TypeParam, StoreDirectory>) {
    EXPECT_EQ(end, kErrDuplicateValue);
    EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), kInventoryBytes);
  } else {
    EXPECT_EQ(end, kSuccess);
    EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), "mine");
  }
}

// Differs today: BeginUnit of an object that does not exist answers
// kErrNoSuchEntry on the memory backend; the store and LDAP open the unit,
// and its reads and writes answer kErrNoSuchEntry. EndUnit then answers 0 on
// LDAP (nothing to send) and kErrNoSuchEntry on the store (a failed write
// fails the store's unit, as in ARefusedChangeInsideAUnit).
TYPED_TEST(BackendContractTest, UnitsMustPair) {
  // EndUnit without an open unit, a second BeginUnit while one is open, and a repeated EndUnit are
  // each refused with kErrInvalidRequest.
  EXPECT_EQ(this->Tested().EndUnit(kApp1), kErrInvalidRequest);
  ASSERT_EQ(this->Tested().BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(this->Tested().BeginUnit(kBare), kErrInvalidRequest);
  EXPECT_EQ(this->Tested().EndUnit(kApp1), kSuccess);
  EXPECT_EQ(this->Tested().EndUnit(kApp1), kErrInvalidRequest);

  const Code begin = this->Tested().BeginUnit(kMissing);
  if constexpr (std::is_same_v<TypeParam, MemoryDirectory>) {
    EXPECT_EQ(begin, kErrNoSuchEntry);
  } else {
    ASSERT_EQ(begin, kSuccess);
    EXPECT_EQ(this->StreamText(kMissing, kAttributeInventory), this->CodeText(kErrNoSuchEntry));
    EXPECT_EQ(this->Tested().WriteStream(kMissing, kAttributeInventory, Bytes("x")),
              kErrNoSuchEntry);
    const Code expected = std::is_same_v<TypeParam, StoreDirectory> ? kErrNoSuchEntry : kSuccess;
    EXPECT_EQ(this->Tested().EndUnit(kMissing), expected);
  }
  // The earlier refusals leave no unit open, so a fresh pair still succeeds.
  ASSERT_EQ(this->Tested().BeginUnit(kBare), kSuccess);
  EXPECT_EQ(this->Tested().EndUnit(kBare), kSuccess);
}

// Differs today: LDAP finds the other client's change at EndUnit and
// answers kErrConcurrentChange, applying nothing of the unit. The store's
// unit holds the store's write lock from BeginUnit to EndUnit, so the other
// client's write waits for the unit to end and lands after it: no change
// can come in between, and EndUnit answers 0. The memory backend has no
// second instance.
TYPED_TEST(BackendContractTest, AChangeByAnotherClientDuringAUnit) {
  std::unique_ptr<Backend> other = this->directory_.OpenAnother();
  if (other == nullptr) {
    GTEST_SKIP() << "the memory backend cannot be opened twice on one directory";
  }
  ASSERT_EQ(this->Tested().BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), kInventoryBytes);
  EXPECT_EQ(this->Platform(kApp1), "2");
  ASSERT_EQ(this->Tested().WriteStream(kApp1, kAttributeInventory, Bytes("mine")), kSuccess);
  ASSERT_EQ(this->Tested().Modify(kApp1, std::vector{Make(kChangeOverwriteValue,
                                                           kAttributePlatform, Integer(6))}),
            kSuccess);

  if constexpr (std::is_same_v<TypeParam, StoreDirectory>) {
    // written turns true only after the other WriteStream returns; finding it still false after
    // the wait shows that the write was held back by the unit.
    std::atomic<bool> written = false;
    // otherCode is read only after join, which orders the read after the thread's write.
    Code otherCode = kErrSystemFailure;
    std::thread writer([&] {
      otherCode = other->WriteStream(kApp1, kAttributeInventory, Bytes("theirs"));
      written = true;
    });
    // A fixed wait; a write that was not held would normally finish within it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(written) << "the other write did not wait for the unit";
    EXPECT_EQ(this->Tested().EndUnit(kApp1), kSuccess);
    writer.join();
    EXPECT_EQ(otherCode, kSuccess);
    // The other write lands after EndUnit, so its stream replaces the unit's, while the unit's
    // platform of 6 stays.
    EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), "theirs");
    EXPECT_EQ(this->Platform(kApp1), "6");
  } else {
    ASSERT_EQ(other->WriteStream(kApp1, kAttributeInventory, Bytes("theirs")), kSuccess);
    // The whole unit is dropped: the other client's stream stays, and the platform keeps its
    // loaded 2.
    EXPECT_EQ(this->Tested().EndUnit(kApp1), kErrConcurrentChange);
    EXPECT_EQ(this->StreamText(kApp1, kAttributeInventory), "theirs");
    EXPECT_EQ(this->Platform(kApp1), "2");
  }
}

// With a depth above 0 an EndUnit may answer kUnitPending; NextUnitOutcome
// then hands out every pending unit's outcome, oldest first. A backend that
// writes at EndUnit answers at once (the store), and so does LDAP for a unit
// without changes (the second one here, of kBare).
TYPED_TEST(BackendContractTest, WriteBacksInTheBackgroundDeliverEveryOutcomeInOrder) {
  this->Tested().SetUnitDepth(2);
  const std::vector<std::string> objects = FixtureApplications();
  // Object i gets platform 100 + i, so the fourth object (i = 3) gets 103, and a write that lands
  // on the wrong object shows up in the final reads.
  auto platformOf = [](size_t i) { return static_cast<int32_t>(100 + i); };
  std::vector<std::string> pending;
  std::vector<std::string> delivered;
  // With wait false only finished outcomes are taken; the final drain with wait true must hand out
  // every remaining one, as the comparison below requires.
  auto take = [&](bool wait) {
    std::string object;
    Code code = kErrSystemFailure;
    while (this->Tested().NextUnitOutcome(wait, &object, &code)) {
      EXPECT_EQ(code, kSuccess) << object;
      delivered.push_back(object);
    }
  };
  for (size_t i = 0; i < objects.size(); ++i) {
    const std::string& name = objects[i];
    ASSERT_EQ(this->Tested().BeginUnit(name), kSuccess);
    // Object 1 is Bare, and its unit has no change, the case the note above says LDAP answers at
    // once.
    if (i != 1) {
      ASSERT_EQ(this->Tested().Modify(name, std::vector{Make(kChangeOverwriteValue,
                                                              kAttributePlatform,
                                                              Integer(platformOf(i)))}),
                kSuccess);
    }
    const Code end = this->Tested().EndUnit(name);
    if (end == kUnitPending) {
      pending.push_back(name);
    } else {
      EXPECT_EQ(end, kSuccess) << name;
    }
    // Drains without waiting after objects 0, 3, 6 and so on, so outcomes are taken both in
    // mid-run and at the end.
    if (i % 3 == 0) take(false);
  }
  take(true);
  // Outcomes arrive in the same order in which their EndUnit calls answered kUnitPending.
  EXPECT_THAT(delivered, ElementsAreArray(pending));
  std::string object;
  Code code = kSuccess;
  // Once everything is drained, even a waiting call reports nothing more.
  EXPECT_FALSE(this->Tested().NextUnitOutcome(true, &object, &code));
  for (size_t i = 0; i < objects.size(); ++i) {
    // Bare was never written, so reading its platform still answers kErrNoSuchAttribute.
    const std::string expected =
        i == 1 ? this->CodeText(kErrNoSuchAttribute) : std::to_string(platformOf(i));
    EXPECT_EQ(this->Platform(objects[i]), expected) << objects[i];
  }
}

}  // namespace
}  // namespace quorbix::directory
