#include "directory/ldap_backend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/names.h"
#include "directory/testing/ldap_test_server.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 16 |
                                         static_cast<uint8_t>(bytes[i + 1]) << 8 |
                                         static_cast<uint8_t>(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6) result += kAlphabet[(n >> shift) & 0x3f];
  }
  if (i < bytes.size()) {
    uint32_t n = static_cast<uint32_t>(static_cast<uint8_t>(bytes[i]) << 16);
    if (i + 1 < bytes.size()) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1]) << 8);
    result += kAlphabet[(n >> 18) & 0x3f];
    result += kAlphabet[(n >> 12) & 0x3f];
    result += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 0x3f] : '=';
    result += '=';
  }
  return result;
}

// Bytes 13, 10, 0 and 0xff must pass unchanged.
const std::string kInventory = std::string("AOT FILE\r\n\0\xff\x01", 13);
const std::string kMacros = "AOT FILE macros";

const std::string kFixture =
    "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Apps\n\n"
    "dn: cn=App1,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: App1\nappPlatform: 2\n"
    "appInventory:: " + Base64(kInventory) + "\nappMacros: " + kMacros + "\n\n"
    "dn: cn=Bare,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: Bare\n\n"
    "dn: cn=App3,ou=Apps,o=NYC\nobjectClass: person\ncn: App3\nsn: not an application\n\n"
    "dn: ou=Sub,ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Sub\n\n"
    "dn: cn=App2,ou=Sub,ou=Apps,o=NYC\nobjectClass: appApplication\ncn: App2\n\n"
    "dn: cn=reader,o=NYC\nobjectClass: person\ncn: reader\nsn: reader\n"
    "userPassword: reader-secret\n\n";

constexpr char kApp1[] = "CN=App1.OU=Apps.O=NYC";
constexpr char kApp1Dn[] = "cn=App1,ou=Apps,o=NYC";
constexpr char kBare[] = "CN=Bare.OU=Apps.O=NYC";
constexpr char kBareDn[] = "cn=Bare,ou=Apps,o=NYC";
constexpr char kAdmin[] = "CN=admin.O=NYC";

std::vector<uint8_t> AsBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

std::string AsText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

AttributeValue Integer(int32_t value) {
  AttributeValue result;
  result.syntax = kSyntaxInteger;
  result.integer = value;
  return result;
}

AttributeValue Stream(std::string_view content) {
  AttributeValue result;
  result.syntax = kSyntaxStream;
  result.data = std::string(content);
  return result;
}

Change MakeChange(int32_t kind, std::string_view attribute, AttributeValue value) {
  Change change;
  change.kind = kind;
  change.attribute = std::string(attribute);
  change.value = std::move(value);
  return change;
}

// A TCP port on 127.0.0.1 that refuses connections while the socket lives.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LdapBackendOpenTest, UnreachableServerIsATransportFailure) {
  RefusingPort port;
  std::unique_ptr<Backend> backend;
  EXPECT_EQ(OpenLdapBackend("ldap://127.0.0.1:" + std::to_string(port.Port()), &backend),
            kErrTransportFailure);
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(OpenLdapBackend("ldapi://%2Fnonexistent%2Fquorbix%2Fldapi", &backend),
            kErrTransportFailure);
}

class LdapBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The user's own ldap.conf or ~/.ldaprc must not change what is tested.
    setenv("LDAPNOINIT", "1", 1);
    if (std::string why = TestLdapServer::UnavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(server_.Start(kFixture + ExtraFixture(), ExtraSuffixes())) << server_.Error();
    ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &backend_), kSuccess);
    ASSERT_EQ(backend_->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  }

  virtual std::string ExtraFixture() const { return ""; }
  virtual std::vector<std::string> ExtraSuffixes() const { return {}; }

  std::string ServerValue(std::string_view dn, std::string_view attribute) {
    std::optional<std::vector<std::string>> values = server_.Values(dn, attribute);
    if (!values) return "<no entry: " + server_.Error() + ">";
    if (values->empty()) return "<absent>";
    if (values->size() > 1) return "<several values>";
    return values->front();
  }

  std::string ReadStreamText(std::string_view object, std::string_view attribute) {
    std::vector<uint8_t> content;
    const Code code = backend_->ReadStream(object, attribute, &content);
    if (code != kSuccess) return "<code " + std::to_string(code) + ">";
    return AsText(content);
  }

  std::string ReadPlatform(std::string_view object) {
    std::vector<AttributeValue> values;
    const Code code = backend_->ReadAttribute(object, "App:Platform", &values);
    if (code != kSuccess) return "<code " + std::to_string(code) + ">";
    if (values.size() != 1 || values[0].syntax != kSyntaxInteger) return "<bad values>";
    return std::to_string(values[0].integer);
  }

  // All names of a search, page by page; the sizes of the pages in `pages`.
  Code SearchAll(SearchQuery query, std::vector<std::string>* names,
                 std::vector<size_t>* pages = nullptr) {
    names->clear();
    std::string cookie;
    do {
      std::vector<std::string> page;
      if (const Code code = backend_->SearchPage(query, &cookie, &page); code != kSuccess) {
        return code;
      }
      if (pages != nullptr) pages->push_back(page.size());
      names->insert(names->end(), page.begin(), page.end());
    } while (!cookie.empty());
    return kSuccess;
  }

  SearchQuery Query(std::string_view base, int32_t scope, std::string_view pattern) {
    SearchQuery query;
    query.base = std::string(base);
    query.scope = scope;
    query.objectClass = "App:Application";
    query.namePattern = std::string(pattern);
    return query;
  }

  TestLdapServer server_;
  std::unique_ptr<Backend> backend_;
};

// --- Tree, authentication, login ---

TEST_F(LdapBackendTest, SelectTreeAcceptsOnlyTheHostOfTheUri) {
  EXPECT_EQ(backend_->SelectTree("127.0.0.1"), kSuccess);
  EXPECT_EQ(backend_->SelectTree("QUORBIX_TREE"), kErrUnknownTree);
  EXPECT_EQ(backend_->SelectTree(""), kErrUnknownTree);

  const std::string localhostUri =
      "ldap://LocalHost:" + server_.LdapUri().substr(server_.LdapUri().rfind(':') + 1);
  std::unique_ptr<Backend> byName;
  ASSERT_EQ(OpenLdapBackend(localhostUri, &byName), kSuccess);
  EXPECT_EQ(byName->SelectTree("localhost"), kSuccess);
  EXPECT_EQ(byName->SelectTree("LOCALHOST"), kSuccess);
  EXPECT_EQ(byName->SelectTree("127.0.0.1"), kErrUnknownTree);

  std::unique_ptr<Backend> local;
  ASSERT_EQ(OpenLdapBackend(server_.LdapiUri(), &local), kSuccess);
  std::string socketPath = server_.LdapiUri().substr(std::string_view("ldapi://").size());
  for (size_t at = socketPath.find("%2F"); at != std::string::npos; at = socketPath.find("%2F")) {
    socketPath.replace(at, 3, "/");
  }
  EXPECT_EQ(local->SelectTree(socketPath), kSuccess);
  EXPECT_EQ(local->SelectTree("localhost"), kErrUnknownTree);
}

TEST_F(LdapBackendTest, LdapiNeedsNoLoginAndActsAsTheMappedAdmin) {
  std::unique_ptr<Backend> local;
  ASSERT_EQ(OpenLdapBackend(server_.LdapiUri(), &local), kSuccess);
  EXPECT_TRUE(local->IsAuthenticated());
  EXPECT_EQ(local->WriteStream(kBare, "App:Macros", AsBytes("via ldapi")), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appMacros"), "via ldapi");
}

TEST_F(LdapBackendTest, TcpWithoutSaslSettingsNeedsALogin) {
  std::unique_ptr<Backend> remote;
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &remote), kSuccess);
  EXPECT_FALSE(remote->IsAuthenticated());
}

TEST_F(LdapBackendTest, LoginChecksUserAndPassword) {
  struct Case {
    const char* user;
    const char* password;
    Code expected;
  };
  const Case cases[] = {
      {kAdmin, "Quorbix-test-secret", kSuccess},
      {"admin.NYC", "Quorbix-test-secret", kSuccess},
      {"CN=reader.O=NYC", "reader-secret", kSuccess},
      {kAdmin, "wrong", kErrFailedAuthentication},
      {kAdmin, "", kErrFailedAuthentication},
      {"CN=nobody.O=NYC", "Quorbix-test-secret", kErrFailedAuthentication},
      {"", "Quorbix-test-secret", kErrFailedAuthentication},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Backend> fresh;
    ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &fresh), kSuccess);
    EXPECT_EQ(fresh->Login(c.user, c.password), c.expected)
        << "user '" << c.user << "' password '" << c.password << "'";
  }
}

TEST_F(LdapBackendTest, AnEmptyPasswordNeverBindsAnonymously) {
  std::unique_ptr<Backend> fresh;
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &fresh), kSuccess);
  EXPECT_EQ(fresh->Login(kAdmin, ""), kErrFailedAuthentication);
  EXPECT_EQ(fresh->WriteStream(kBare, "App:Macros", AsBytes("x")), kErrNoAccess);
}

TEST_F(LdapBackendTest, WritesNeedTheRightsOfTheBoundUser) {
  std::unique_ptr<Backend> reader;
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &reader), kSuccess);
  ASSERT_EQ(reader->Login("CN=reader.O=NYC", "reader-secret"), kSuccess);
  std::vector<AttributeValue> values;
  EXPECT_EQ(reader->ReadAttribute(kApp1, "App:Platform", &values), kSuccess);
  EXPECT_EQ(reader->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                         Integer(9))}),
            kErrNoAccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");
}

TEST_F(LdapBackendTest, LogoutDropsTheLoginAndLeavesTheBackendUsable) {
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("one")), kSuccess);
  EXPECT_EQ(backend_->Logout(), kSuccess);
  EXPECT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("two")), kErrNoAccess);
  EXPECT_EQ(ReadStreamText(kBare, "App:Macros"), "one");
  EXPECT_EQ(backend_->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  EXPECT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("two")), kSuccess);
}

TEST_F(LdapBackendTest, AStoppedServerIsATransportFailure) {
  server_.Stop();
  EXPECT_EQ(ReadPlatform(kApp1), "<code " + std::to_string(kErrTransportFailure) + ">");
}

// --- Reads ---

TEST_F(LdapBackendTest, ReadAttributeGivesValuesInTheAttributesSyntax) {
  EXPECT_EQ(ReadPlatform(kApp1), "2");

  std::vector<AttributeValue> values;
  ASSERT_EQ(backend_->ReadAttribute(kApp1, "App:Inventory", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, kInventory);

  ASSERT_EQ(backend_->ReadAttribute(kApp1, "CN", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, "App1");

  ASSERT_EQ(backend_->ReadAttribute(kApp1, "Object Class", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxClassName);
  EXPECT_EQ(values[0].data, "App:Application");
}

TEST_F(LdapBackendTest, ReadFailuresNameWhatIsMissing) {
  std::vector<AttributeValue> values;
  std::vector<uint8_t> content;
  EXPECT_EQ(backend_->ReadAttribute(kBare, "App:Platform", &values), kErrNoSuchAttribute);
  EXPECT_EQ(backend_->ReadAttribute("CN=Nobody.OU=Apps.O=NYC", "App:Platform", &values),
            kErrNoSuchEntry);
  EXPECT_EQ(backend_->ReadAttribute("CN=App1.OU=Nowhere.O=NYC", "App:Platform", &values),
            kErrNoSuchEntry);
  EXPECT_EQ(backend_->ReadStream(kBare, "App:Inventory", &content), kErrNoSuchAttribute);
  EXPECT_EQ(backend_->ReadStream("CN=Nobody.OU=Apps.O=NYC", "App:Inventory", &content),
            kErrNoSuchEntry);
  EXPECT_EQ(backend_->ReadStream(kApp1, "App:Platform", &content), kErrIllegalAttribute);
  EXPECT_EQ(backend_->WriteStream(kApp1, "App:Platform", AsBytes("x")), kErrIllegalAttribute);
}

TEST_F(LdapBackendTest, StreamBytesPassUnchanged) {
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), kInventory);
  const std::string written = std::string("\r\n\0\x1a\xff\r", 6);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(written)), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), written);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), written);
}

TEST_F(LdapBackendTest, WriteStreamAddsAMissingStreamAndKeepsAnEmptyOne) {
  ASSERT_EQ(backend_->WriteStream(kBare, "zenappInventoryTree", AsBytes("tree")), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "zenappInventoryTree"), "tree");
  ASSERT_EQ(backend_->WriteStream(kBare, "zenappInventoryTree", {}), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "zenappInventoryTree"), "");
  EXPECT_EQ(ReadStreamText(kBare, "zenappInventoryTree"), "");
}

// --- Modify outside a unit ---

TEST_F(LdapBackendTest, ModifyAddsAndOverwritesValues) {
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "2");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(-7))}),
            kSuccess);
  EXPECT_EQ(ReadPlatform(kBare), "-7");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue,
                                                           "App:Registry Settings Always",
                                                           Stream(""))}),
            kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appRegistrySettingsAlways"), "");
  EXPECT_EQ(ReadStreamText(kBare, "App:Registry Settings Always"), "");
}

TEST_F(LdapBackendTest, ModifyFailuresApplyNothing) {
  struct Case {
    const char* what;
    std::vector<Change> changes;
    Code expected;
  };
  const Case cases[] = {
      {"second value of a single-valued attribute",
       {MakeChange(kChangeOverwriteValue, "App:Macros", Stream("changed")),
        MakeChange(kChangeAddValue, "App:Platform", Integer(3))},
       kErrDuplicateValue},
      {"integer attribute given a stream",
       {MakeChange(kChangeOverwriteValue, "App:Macros", Stream("changed")),
        MakeChange(kChangeOverwriteValue, "App:Platform", Stream("3"))},
       kErrSyntaxViolation},
      {"unknown change kind",
       {MakeChange(kChangeOverwriteValue, "App:Macros", Stream("changed")),
        MakeChange(99, "App:Platform", Integer(3))},
       kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backend_->Modify(kApp1, c.changes), c.expected) << c.what;
    EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), kMacros) << c.what;
    EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2") << c.what;
  }
  EXPECT_EQ(backend_->Modify("CN=Nobody.OU=Apps.O=NYC",
                             std::vector{MakeChange(kChangeAddValue, "App:Platform", Integer(2))}),
            kErrNoSuchEntry);
}

// --- Search ---

TEST_F(LdapBackendTest, SearchFindsApplicationsByScopeAndPattern) {
  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 1, "*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, kBare));
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 2, "*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, kBare, "CN=App2.OU=Sub.OU=Apps.O=NYC"));
  ASSERT_EQ(SearchAll(Query("OU=Apps.O=NYC", 2, "app*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre(kApp1, "CN=App2.OU=Sub.OU=Apps.O=NYC"));
  ASSERT_EQ(SearchAll(Query("O=NYC", 1, "*"), &names), kSuccess);
  EXPECT_THAT(names, IsEmpty());
}

TEST_F(LdapBackendTest, SearchFailures) {
  std::vector<std::string> names;
  EXPECT_EQ(SearchAll(Query("OU=Nowhere.O=NYC", 1, "*"), &names), kErrNoSuchEntry);
  EXPECT_EQ(SearchAll(Query("OU=Apps.O=NYC", 7, "*"), &names), kErrInvalidRequest);
}

class LdapBackendPatternTest : public LdapBackendTest {
 protected:
  std::string ExtraFixture() const override {
    return "dn: ou=Pat,o=NYC\nobjectClass: organizationalUnit\nou: Pat\n\n"
           "dn: cn=Paren(1),ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Paren(1)\n\n"
           "dn: cn=ParenX1X,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: ParenX1X\n\n"
           "dn: cn=Back\\\\slash,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Back\\slash\n\n"
           "dn: cn=Star*Name,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: Star*Name\n\n"
           "dn: cn=StarXName,ou=Pat,o=NYC\nobjectClass: appApplication\ncn: StarXName\n\n";
  }
};

TEST_F(LdapBackendPatternTest, FilterCharactersInAPatternAreMatchedLiterally) {
  struct Case {
    const char* pattern;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Paren(1)", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"Paren(*", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"*1)", {"CN=Paren(1).OU=Pat.O=NYC"}},
      {"Back\\slash", {"CN=Back\\\\slash.OU=Pat.O=NYC"}},
      {"Back\\*", {"CN=Back\\\\slash.OU=Pat.O=NYC"}},
      {"Star*Name", {"CN=Star*Name.OU=Pat.O=NYC", "CN=StarXName.OU=Pat.O=NYC"}},
      {"Star**Name", {"CN=Star*Name.OU=Pat.O=NYC", "CN=StarXName.OU=Pat.O=NYC"}},
      {"*)(cn=*", {}},
      {"x)(|(cn=*", {}},
      {"*)(objectClass=*))(|(cn=*", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(SearchAll(Query("OU=Pat.O=NYC", 1, c.pattern), &names), kSuccess) << c.pattern;
    EXPECT_THAT(names, UnorderedElementsAreArray(c.expected)) << c.pattern;
  }
  std::vector<std::string> names;
  EXPECT_EQ(SearchAll(Query("OU=Pat.O=NYC", 1, std::string("Paren\0*", 7)), &names), kSuccess);
  EXPECT_THAT(names, IsEmpty());
}

class LdapBackendPagingTest : public LdapBackendTest {
 protected:
  static constexpr int kObjects = 12;
  std::string ExtraFixture() const override {
    std::string ldif = "dn: ou=Many,o=NYC\nobjectClass: organizationalUnit\nou: Many\n\n";
    for (int i = 0; i < kObjects; ++i) {
      ldif += "dn: cn=Item" + std::to_string(i) + ",ou=Many,o=NYC\nobjectClass: appApplication\n"
              "cn: Item" + std::to_string(i) + "\nappPlatform: " + std::to_string(i) + "\n\n";
    }
    ldif += "dn: " + TestLdapServer::LimitedDn() +
            "\nobjectClass: person\ncn: limited\nsn: limited\nuserPassword: " + kLimitedPassword +
            "\n\n";
    return ldif;
  }

  static constexpr char kLimitedPassword[] = "limited-secret";

  std::vector<std::string> AllItems() const {
    std::vector<std::string> names;
    for (int i = 0; i < kObjects; ++i) names.push_back("CN=Item" + std::to_string(i) + ".OU=Many.O=NYC");
    return names;
  }
};

TEST_F(LdapBackendPagingTest, PagesHoldAtMostThePageSizeAndTogetherEveryName) {
  SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
  query.pageSize = 5;
  std::vector<std::string> names;
  std::vector<size_t> pages;
  ASSERT_EQ(SearchAll(query, &names, &pages), kSuccess);
  EXPECT_THAT(pages, ElementsAre(5u, 5u, 2u));
  std::vector<std::string> expected;
  for (int i = 0; i < kObjects; ++i) expected.push_back("CN=Item" + std::to_string(i) + ".OU=Many.O=NYC");
  EXPECT_THAT(names, UnorderedElementsAreArray(expected));
}

TEST_F(LdapBackendPagingTest, WorkOnEachObjectBetweenPagesDoesNotDisturbThePaging) {
  SearchQuery query = Query("OU=Many.O=NYC", 1, "*");
  query.pageSize = 4;
  std::string cookie;
  std::set<std::string> seen;
  do {
    std::vector<std::string> page;
    ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
    for (const std::string& name : page) {
      EXPECT_TRUE(seen.insert(name).second) << name;
      ASSERT_EQ(backend_->BeginUnit(name), kSuccess);
      std::vector<AttributeValue> values;
      ASSERT_EQ(backend_->ReadAttribute(name, "App:Platform", &values), kSuccess);
      ASSERT_EQ(backend_->Modify(name, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                              Integer(values[0].integer + 100))}),
                kSuccess);
      ASSERT_EQ(backend_->EndUnit(name), kSuccess);
    }
  } while (!cookie.empty());
  EXPECT_EQ(seen.size(), static_cast<size_t>(kObjects));
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(ServerValue("cn=Item" + std::to_string(i) + ",ou=Many,o=NYC", "appPlatform"),
              std::to_string(i + 100));
  }
}

// The server ends a plain search of the limited user after 5 entries; the
// rest comes through paging, and no name is handed out twice, whatever the
// page size.
TEST_F(LdapBackendPagingTest, ASearchCutByTheServersLimitGoesOnInPages) {
  for (const size_t pageSize : {3u, 5u, 100u}) {
    SCOPED_TRACE(pageSize);
    std::unique_ptr<Backend> limited;
    ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &limited), kSuccess);
    ASSERT_EQ(limited->Login("CN=limited.O=NYC", kLimitedPassword), kSuccess);
    SearchQuery query = Query("OU=Many.O=NYC", 1, "Item*");
    query.pageSize = pageSize;
    std::vector<std::string> names;
    std::string cookie;
    do {
      std::vector<std::string> page;
      ASSERT_EQ(limited->SearchPage(query, &cookie, &page), kSuccess);
      EXPECT_LE(page.size(), pageSize);
      names.insert(names.end(), page.begin(), page.end());
    } while (!cookie.empty());
    EXPECT_EQ(names.size(), static_cast<size_t>(kObjects));
    EXPECT_THAT(names, UnorderedElementsAreArray(AllItems()));
  }
}

TEST_F(LdapBackendPagingTest, ANewSearchEndsTheOpenOne) {
  SearchQuery first = Query("OU=Many.O=NYC", 1, "*");
  first.pageSize = 4;
  std::string cookie;
  std::vector<std::string> page;
  ASSERT_EQ(backend_->SearchPage(first, &cookie, &page), kSuccess);
  ASSERT_FALSE(cookie.empty());

  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("OU=Many.O=NYC", 1, "Item1*"), &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAre("CN=Item1.OU=Many.O=NYC", "CN=Item10.OU=Many.O=NYC",
                                          "CN=Item11.OU=Many.O=NYC"));
  // The first search's entries were read as they were wanted; they are gone
  // with it, so it cannot be taken up again.
  EXPECT_EQ(backend_->SearchPage(first, &cookie, &page), kErrInvalidRequest);
  EXPECT_THAT(page, IsEmpty());

  // A search from the start still finds everything.
  ASSERT_EQ(SearchAll(first, &names), kSuccess);
  EXPECT_THAT(names, UnorderedElementsAreArray(AllItems()));
}

// Units whose write-backs go out in the background: each answers
// kUnitPending, the outcomes come in the order the units ended, and every
// change is applied.
TEST_F(LdapBackendPagingTest, WriteBacksInTheBackgroundAnswerInOrder) {
  backend_->SetUnitDepth(3);
  SearchQuery query = Query("OU=Many.O=NYC", 1, "*");
  query.pageSize = 5;
  std::string cookie;
  std::vector<std::string> ended;
  std::vector<std::pair<std::string, Code>> outcomes;
  auto take = [&](bool wait) {
    std::string object;
    Code code = kSuccess;
    while (backend_->NextUnitOutcome(wait, &object, &code)) outcomes.emplace_back(object, code);
  };
  do {
    std::vector<std::string> page;
    ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
    for (const std::string& name : page) {
      ASSERT_EQ(backend_->BeginUnit(name), kSuccess);
      if (name == "CN=Item7.OU=Many.O=NYC") {
        // Nothing changed: nothing is sent, and the answer is at once.
        EXPECT_EQ(backend_->EndUnit(name), kSuccess);
        continue;
      }
      std::vector<AttributeValue> values;
      ASSERT_EQ(backend_->ReadAttribute(name, "App:Platform", &values), kSuccess);
      ASSERT_EQ(backend_->Modify(name, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                              Integer(values[0].integer + 100))}),
                kSuccess);
      ASSERT_EQ(backend_->EndUnit(name), kUnitPending);
      ended.push_back(name);
      take(false);
    }
  } while (!cookie.empty());
  take(true);

  std::vector<std::pair<std::string, Code>> expected;
  for (const std::string& name : ended) expected.emplace_back(name, kSuccess);
  EXPECT_EQ(outcomes, expected);
  for (int i = 0; i < kObjects; ++i) {
    EXPECT_EQ(ServerValue("cn=Item" + std::to_string(i) + ",ou=Many,o=NYC", "appPlatform"),
              std::to_string(i == 7 ? i : i + 100));
  }
}

class LdapBackendSpecialNameTest : public LdapBackendTest {
 protected:
  std::string ExtraFixture() const override {
    std::string ldif = "dn: ou=Special,o=NYC\nobjectClass: organizationalUnit\nou: Special\n\n";
    for (const std::string& cn : Names()) {
      // base64 keeps every character of the DN and the value as it is.
      ldif += "dn:: " + Base64("cn=" + DnEscape(cn) + ",ou=Special,o=NYC") +
              "\nobjectClass: appApplication\ncn:: " + Base64(cn) + "\n\n";
    }
    return ldif;
  }
  static std::vector<std::string> Names() {
    return {"a,b", "a+b", "a\"b", "a\\b", "a=b", "a.b", "x,+\"\\=.;<>#y"};
  }
  static std::string DnEscape(const std::string& value) {
    std::string result;
    for (const char c : value) {
      if (std::string_view(",+\"\\=;<>#").find(c) != std::string_view::npos) result += '\\';
      result += c;
    }
    return result;
  }
};

TEST_F(LdapBackendSpecialNameTest, NamesWithSpecialCharactersRoundTrip) {
  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("OU=Special.O=NYC", 1, "*"), &names), kSuccess);
  std::vector<std::string> expected;
  for (const std::string& cn : Names()) {
    expected.push_back(FormatNdsName({{"CN", cn}, {"OU", "Special"}, {"O", "NYC"}}));
  }
  EXPECT_THAT(names, UnorderedElementsAreArray(expected));

  for (const std::string& name : names) {
    std::vector<AttributeValue> values;
    ASSERT_EQ(backend_->ReadAttribute(name, "CN", &values), kSuccess) << name;
    ASSERT_EQ(values.size(), 1u) << name;
    const std::vector<NameComponent> parsed = ParseNdsName(name).value();
    EXPECT_EQ(values[0].data, parsed.front().value) << name;
    ASSERT_EQ(backend_->BeginUnit(name), kSuccess) << name;
    ASSERT_EQ(backend_->WriteStream(name, "App:Macros", AsBytes("for " + name)), kSuccess) << name;
    ASSERT_EQ(backend_->EndUnit(name), kSuccess) << name;
    EXPECT_EQ(ReadStreamText(name, "App:Macros"), "for " + name);
  }
}

class LdapBackendExtraSuffixTest : public LdapBackendTest {
 protected:
  std::vector<std::string> ExtraSuffixes() const override { return {"o=LA"}; }
  std::string ExtraFixture() const override {
    return "dn: o=LA\nobjectClass: organization\no: LA\n\n"
           "dn: cn=West,o=LA\nobjectClass: appApplication\ncn: West\n\n";
  }
};

TEST_F(LdapBackendExtraSuffixTest, TheAdminWorksInEverySuffix) {
  std::vector<std::string> names;
  ASSERT_EQ(SearchAll(Query("O=LA", 1, "*"), &names), kSuccess);
  EXPECT_THAT(names, ElementsAre("CN=West.O=LA"));
  ASSERT_EQ(backend_->WriteStream("CN=West.O=LA", "App:Macros", AsBytes("west")), kSuccess);
  EXPECT_EQ(ServerValue("cn=West,o=LA", "appMacros"), "west");
}

// --- Units ---

TEST_F(LdapBackendTest, AUnitReadsItsOwnWritesAndAppliesThemAtItsEnd) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), kInventory);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes("AOT FILE new")), kSuccess);
  ASSERT_EQ(backend_->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(6))}),
            kSuccess);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), "AOT FILE new");
  EXPECT_EQ(ReadPlatform(kApp1), "6");
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), kInventory);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");

  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "AOT FILE new");
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "6");
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), kMacros);
}

TEST_F(LdapBackendTest, AUnitServesLaterReadsFromItsFirstRead) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadPlatform(kApp1), "2");
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appPlatform\nappPlatform: 9\n-\n"
                            "replace: appMacros\nappMacros: theirs\n"))
      << server_.Error();
  EXPECT_EQ(ReadPlatform(kApp1), "2");
  EXPECT_EQ(ReadStreamText(kApp1, "App:Macros"), kMacros);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadPlatform(kApp1), "9");
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "theirs");
}

TEST_F(LdapBackendTest, AnAddedStreamReadsAsEmptyInsideTheUnit) {
  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  std::vector<AttributeValue> values;
  EXPECT_EQ(backend_->ReadAttribute(kBare, "App:Inventory", &values), kErrNoSuchAttribute);
  EXPECT_EQ(ReadPlatform(kBare), "<code " + std::to_string(kErrNoSuchAttribute) + ">");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Inventory",
                                                           Stream(""))}),
            kSuccess);
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  ASSERT_EQ(backend_->ReadAttribute(kBare, "App:Inventory", &values), kSuccess);
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(ReadStreamText(kBare, "App:Inventory"), "");
  EXPECT_EQ(ReadPlatform(kBare), "2");
  EXPECT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(3))}),
            kErrDuplicateValue);
  EXPECT_EQ(ReadPlatform(kBare), "2");
  EXPECT_EQ(ServerValue(kBareDn, "appInventory"), "<absent>");
  ASSERT_EQ(backend_->EndUnit(kBare), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appInventory"), "");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "2");
}

TEST_F(LdapBackendTest, AConcurrentChangeFailsTheUnitAndARerunKeepsBothChanges) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string before = ReadStreamText(kApp1, "App:Inventory");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(before + "+mine")), kSuccess);
  ASSERT_EQ(backend_->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(6))}),
            kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrConcurrentChange);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");

  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string again = ReadStreamText(kApp1, "App:Inventory");
  EXPECT_EQ(again, "theirs");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(again + "+mine")), kSuccess);
  ASSERT_EQ(backend_->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(6))}),
            kSuccess);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs+mine");
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "6");
}

// A conflict found by a write-back in the background fails that unit alone,
// and a logout first waits for every write-back on its way.
TEST_F(LdapBackendTest, AConflictInTheBackgroundFailsOnlyItsUnit) {
  backend_->SetUnitDepth(4);
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string before = ReadStreamText(kApp1, "App:Inventory");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(before + "+mine")), kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();
  EXPECT_EQ(backend_->EndUnit(kApp1), kUnitPending);

  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(9))}),
            kSuccess);
  EXPECT_EQ(backend_->EndUnit(kBare), kUnitPending);

  std::string object;
  Code code = kSuccess;
  ASSERT_TRUE(backend_->NextUnitOutcome(true, &object, &code));
  EXPECT_EQ(object, kApp1);
  EXPECT_EQ(code, kErrConcurrentChange);
  ASSERT_TRUE(backend_->NextUnitOutcome(true, &object, &code));
  EXPECT_EQ(object, kBare);
  EXPECT_EQ(code, kSuccess);
  EXPECT_FALSE(backend_->NextUnitOutcome(true, &object, &code));
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "9");

  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(10))}),
            kSuccess);
  EXPECT_EQ(backend_->EndUnit(kBare), kUnitPending);
  ASSERT_EQ(backend_->Logout(), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "10");
  EXPECT_FALSE(backend_->NextUnitOutcome(true, &object, &code));
}

// A unit of an object that a search page named starts from the attributes
// the page brought along. A change made by another client after the page
// still fails the unit, and its rerun reads the object afresh.
TEST_F(LdapBackendTest, AUnitStartsFromItsSearchPageAndARerunReadsAfresh) {
  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.objectClass = "App:Application";
  query.namePattern = "App1";
  std::string cookie;
  std::vector<std::string> page;
  ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
  ASSERT_THAT(page, ElementsAre(kApp1));
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();

  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string before = ReadStreamText(kApp1, "App:Inventory");
  EXPECT_EQ(before, kInventory);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(before + "+mine")), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrConcurrentChange);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");

  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string again = ReadStreamText(kApp1, "App:Inventory");
  EXPECT_EQ(again, "theirs");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(again + "+mine")), kSuccess);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs+mine");
}

// What a unit takes from a search page is what a read of its own would
// give: bytes 0 and 0xff, an empty stream, a missing one, an integer.
TEST_F(LdapBackendTest, ValuesFromASearchPageAreThoseOfARead) {
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "add: appMacros\nappMacros:\n"))
      << server_.Error();
  std::map<std::string, std::vector<std::string>> read;
  const std::vector<std::string> objects = {kApp1, kBare};
  const std::vector<std::string> attributes = {"App:Inventory", "App:Macros", "App:Platform"};
  for (const std::string& object : objects) {
    for (const std::string& attribute : attributes) {
      read[object].push_back(attribute == "App:Platform" ? ReadPlatform(object)
                                                         : ReadStreamText(object, attribute));
    }
  }
  EXPECT_EQ(read[kBare][1], "");
  EXPECT_EQ(read[kBare][0], "<code " + std::to_string(kErrNoSuchAttribute) + ">");

  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.objectClass = "App:Application";
  query.namePattern = "*";
  std::string cookie;
  std::vector<std::string> page;
  ASSERT_EQ(backend_->SearchPage(query, &cookie, &page), kSuccess);
  ASSERT_THAT(page, UnorderedElementsAre(kApp1, kBare));
  // Changed on the server after the page: the units still see the page.
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appMacros\nappMacros: later\n"))
      << server_.Error();
  for (const std::string& object : objects) {
    ASSERT_EQ(backend_->BeginUnit(object), kSuccess);
    for (size_t i = 0; i < attributes.size(); ++i) {
      const std::string value = attributes[i] == "App:Platform"
                                    ? ReadPlatform(object)
                                    : ReadStreamText(object, attributes[i]);
      EXPECT_EQ(value, read[object][i]) << object << " " << attributes[i];
    }
    ASSERT_EQ(backend_->EndUnit(object), kSuccess);
  }
}

TEST_F(LdapBackendTest, AConcurrentAddOfAnAttributeReadAsMissingFailsTheUnit) {
  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  EXPECT_EQ(ReadPlatform(kBare), "<code " + std::to_string(kErrNoSuchAttribute) + ">");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("mine")), kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "add: appPlatform\nappPlatform: 9\n"))
      << server_.Error();
  EXPECT_EQ(backend_->EndUnit(kBare), kErrConcurrentChange);
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "9");
  EXPECT_EQ(ServerValue(kBareDn, "appMacros"), "<absent>");
}

TEST_F(LdapBackendTest, ChangesToAttributesTheUnitLeftAloneDoNotFailIt) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadPlatform(kApp1), "2");
  // Rewriting a value unchanged writes nothing, so it guards nothing either.
  ASSERT_EQ(backend_->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes("mine")), kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appPlatform\nappPlatform: 9\n-\n"
                            "replace: appMacros\nappMacros: theirs\n"))
      << server_.Error();
  EXPECT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "mine");
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "9");
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "theirs");
}

TEST_F(LdapBackendTest, AUnitWithoutChangesSendsNoModify) {
  const std::string csn = ServerValue(kApp1Dn, "entryCSN");
  const std::string stamp = ServerValue(kApp1Dn, "modifyTimestamp");
  ASSERT_NE(csn, "<absent>");
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), kInventory);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes("changed")), kSuccess);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(kInventory)), kSuccess);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Macros", AsBytes(kMacros)), kSuccess);
  ASSERT_EQ(backend_->Modify(kApp1, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "entryCSN"), csn);
  EXPECT_EQ(ServerValue(kApp1Dn, "modifyTimestamp"), stamp);
}

TEST_F(LdapBackendTest, AnObjectDeletedDuringTheUnitIsReported) {
  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("mine")), kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: delete\n")) << server_.Error();
  EXPECT_EQ(backend_->EndUnit(kBare), kErrNoSuchEntry);
}

TEST_F(LdapBackendTest, OtherObjectsAreWrittenAtOnceDuringAUnit) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("at once")), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appMacros"), "at once");
  // The unit's object is named by any spelling of its name.
  ASSERT_EQ(backend_->WriteStream("cn=app1.ou=APPS.o=nyc", "App:Macros", AsBytes("later")),
            kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), kMacros);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "later");
}

TEST_F(LdapBackendTest, UnitsMustBeBracketedProperly) {
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrInvalidRequest);
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(backend_->BeginUnit(kBare), kErrInvalidRequest);
  EXPECT_EQ(backend_->EndUnit(kBare), kErrInvalidRequest);
  EXPECT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrInvalidRequest);

  const char missing[] = "CN=Nobody.OU=Apps.O=NYC";
  ASSERT_EQ(backend_->BeginUnit(missing), kSuccess);
  EXPECT_EQ(ReadStreamText(missing, "App:Inventory"),
            "<code " + std::to_string(kErrNoSuchEntry) + ">");
  EXPECT_EQ(backend_->WriteStream(missing, "App:Inventory", AsBytes("x")), kErrNoSuchEntry);
  EXPECT_EQ(backend_->EndUnit(missing), kSuccess);
}

}  // namespace
}  // namespace quorbix::directory
