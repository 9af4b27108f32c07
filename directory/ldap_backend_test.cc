// The Backend calls of the LDAP backend against slapd. The parts it joins
// have tests of their own: ldap_unit_test.cc (without a server),
// ldap_connection_test.cc and ldap_search_test.cc.
#include "directory/ldap_backend.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/ldap_connection.h"
#include "directory/ldap_test_fixture.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;

// A TCP port on 127.0.0.1 that refuses connections while the socket lives.
class RefusingPort {
 public:
  // Binding to port 0 lets the kernel pick a free loopback port, which getsockname then reads
  // back. The socket is never put to listen, so the kernel turns away every connection to that
  // port. Keeping the socket open holds the port, so no other process can take it and answer while
  // the test runs.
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
  // Closing the socket frees the port, so the object must outlive every connection attempt the
  // test makes to it.
  ~RefusingPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Both kinds of unreachable server give kErrTransportFailure: a TCP port that refuses, and an
// ldapi socket whose percent-encoded path, /nonexistent/quorbix/ldapi, does not exist.
TEST(LdapBackendOpenTest, UnreachableServerIsATransportFailure) {
  RefusingPort port;
  std::unique_ptr<Backend> backend;
  EXPECT_EQ(OpenLdapBackend("ldap://127.0.0.1:" + std::to_string(port.Port()), &backend),
            kErrTransportFailure);
  // A failed open leaves the out-parameter null, so a caller never gets a half-made backend.
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(OpenLdapBackend("ldapi://%2Fnonexistent%2Fquorbix%2Fldapi", &backend),
            kErrTransportFailure);
}

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes
// them) and never answers, as a hung server does.
class SilentPort {
 public:
  // Unlike RefusingPort, this one calls listen with a backlog of 8. The kernel completes up to
  // that many handshakes and queues them, but nothing ever calls accept, so a client's connect
  // succeeds and its LDAP request then waits for an answer that never comes.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { close(fd_); }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// libldap's TIMEOUT setting (as ldap.conf or LDAPTIMEOUT give it) for the
// life of the object: one second, so that a test waits no longer.
class OneSecondTimeout {
 public:
  // A null handle reads and writes libldap's process-wide defaults. Handles made later start from
  // these defaults. ldap_get_option hands back a timeval that the caller owns, or null when none
  // is set. It is copied into previous_ and freed with ldap_memfree.
  OneSecondTimeout() {
    timeval* previous = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_TIMEOUT, &previous);
    if (previous != nullptr) {
      previous_ = *previous;
      ldap_memfree(previous);
    }
    timeval oneSecond{1, 0};
    ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &oneSecond);
  }
  // Puts back the value in force before the object was made, so later tests see the original
  // setting. When none was set, {-1, 0} is written back instead.
  ~OneSecondTimeout() { ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &previous_); }

 private:
  timeval previous_{-1, 0};
};

// libldap's NETWORK_TIMEOUT (LDAPNETWORK_TIMEOUT) for the life of the
// object: one second, so that a lost server is sought again no longer.
class OneSecondNetworkTimeout {
 public:
  // This mirrors OneSecondTimeout, but for the time allowed to make a connection. That time also
  // bounds how long a lost server is sought again.
  OneSecondNetworkTimeout() {
    timeval* previous = nullptr;
    ldap_get_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &previous);
    if (previous != nullptr) {
      previous_ = *previous;
      ldap_memfree(previous);
    }
    timeval oneSecond{1, 0};
    ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &oneSecond);
  }
  ~OneSecondNetworkTimeout() { ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &previous_); }

 private:
  timeval previous_{-1, 0};
};

// The one-second TIMEOUT is set before the open, so the open's first request gives up after 1 s.
// The ten-second bound on the elapsed time is loose on purpose: it only shows that no longer
// default wait took over. The notice quotes the limit as "1 s", taken from that setting.
TEST(LdapBackendOpenTest, ASilentServerRunsOutOfTime) {
  SilentPort port;
  OneSecondTimeout limit;
  std::string notices;
  std::unique_ptr<Backend> backend;
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(port.Port());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(OpenLdapBackend(uri, &backend,
                            [&notices](std::string_view line) { notices.append(line); }),
            kErrTimeLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(backend, nullptr);
  EXPECT_EQ(notices, "quorbix: the LDAP server at '" + uri +
                         "' gave no answer within 1 s (TIMEOUT in ldap.conf, LDAPTIMEOUT); the "
                         "run ends\n");
}

// This adds nothing to the shared server fixture. It only groups these tests under their own name.
class LdapBackendTest : public LdapServerTest {};

// A server that stops answering in mid-run: the wait ends at the limit,
// and every later call fails at once instead of waiting again.
TEST_F(LdapBackendTest, AHungServerRunsOutOfTimeOnceAndEndsTheConnection) {
  std::unique_ptr<Backend> backend;
  std::string notices;
  {
    OneSecondTimeout limit;
    ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &backend,
                              [&notices](std::string_view line) { notices.append(line); }),
              kSuccess);
  }
  ASSERT_EQ(backend->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  // From here on, requests reach the server but get no reply.
  server_.Pause();
  const auto start = std::chrono::steady_clock::now();
  std::vector<AttributeValue> values;
  // Only this first call waits out the limit. The unit and the search after it fail with
  // kErrTimeLimit at once, and the ten-second check covers all three calls.
  EXPECT_EQ(backend->ReadAttribute(kApp1, "App:Platform", &values), kErrTimeLimit);
  EXPECT_EQ(backend->BeginUnit(kApp1), kErrTimeLimit);
  std::string cookie;
  std::vector<std::string> names;
  EXPECT_EQ(backend->SearchPage(Query("O=NYC", 2, "*"), &cookie, &names), kErrTimeLimit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  server_.Resume();
  // There is only one notice line for three failed calls. A connection that has already ended
  // reports nothing more on later calls.
  EXPECT_EQ(notices, "quorbix: the LDAP server at '" + server_.LdapUri() +
                         "' gave no answer within 1 s (TIMEOUT in ldap.conf, LDAPTIMEOUT); the "
                         "run ends\n");
}

// libldap's own text goes with a failed call, next to the tool's code.
TEST_F(LdapBackendTest, FailedCallsAddLibldapsText) {
  // The network limit bounds the search for the server again after Stop, so the last call below
  // gives up within about a second.
  OneSecondNetworkTimeout reconnectLimit;
  std::unique_ptr<Backend> backend;
  std::string notices;
  // No Login follows, so every later call runs anonymously.
  ASSERT_EQ(OpenLdapBackend(server_.LdapUri(), &backend,
                            [&notices](std::string_view line) { notices.append(line); }),
            kSuccess);
  // A failed bind yields the tool's code, and its notice is libldap's text behind the "quorbix:
  // LDAP: " prefix.
  EXPECT_EQ(backend->Login(kAdmin, "wrong"), kErrFailedAuthentication);
  EXPECT_EQ(notices, "quorbix: LDAP: Invalid credentials\n");
  notices.clear();
  std::vector<AttributeValue> values;
  // This object is missing, so both the code and libldap's text name the missing object.
  EXPECT_EQ(backend->ReadAttribute("CN=Nobody.O=NYC", "App:Platform", &values), kErrNoSuchEntry);
  EXPECT_EQ(notices, "quorbix: LDAP: No such object\n");
  notices.clear();
  // Anonymous: reading is allowed, writing is not; the server's own
  // message comes along.
  const Change change{kChangeOverwriteValue, "App:Platform", {kSyntaxInteger, 7, {}}};
  // The anonymous write is refused. The server's own diagnostic follows libldap's text in
  // parentheses on the same line.
  EXPECT_EQ(backend->Modify(kApp1, std::span<const Change>(&change, 1)), kErrNoAccess);
  EXPECT_EQ(notices,
            "quorbix: LDAP: Strong(er) authentication required (modifications require "
            "authentication)\n");
  notices.clear();
  server_.Stop();
  EXPECT_EQ(backend->ReadAttribute(kApp1, "App:Platform", &values), kErrTransportFailure);
  // rfind with a start position of 0 tests only whether notices begins with libldap's text. The
  // lines about connecting again that follow it are not pinned here.
  EXPECT_EQ(notices.rfind("quorbix: LDAP: Can't contact LDAP server", 0), 0u) << notices;
}

// A server gone for good: it is sought again for the network time limit,
// then every call fails at once.
TEST_F(LdapBackendTest, AStoppedServerIsATransportFailure) {
  OneSecondNetworkTimeout reconnectLimit;
  std::unique_ptr<Backend> backend;
  std::string notices;
  const std::string uri = server_.LdapUri();
  ASSERT_EQ(OpenLdapBackend(uri, &backend,
                            [&notices](std::string_view line) { notices.append(line); }),
            kSuccess);
  ASSERT_EQ(backend->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  server_.Stop();
  const auto start = std::chrono::steady_clock::now();
  std::vector<AttributeValue> values;
  // Only this first call goes looking for the server again. BeginUnit and SearchPage after it fail
  // at once with the same code.
  EXPECT_EQ(backend->ReadAttribute(kApp1, "App:Platform", &values), kErrTransportFailure);
  EXPECT_EQ(backend->BeginUnit(kApp1), kErrTransportFailure);
  std::string cookie;
  std::vector<std::string> names;
  EXPECT_EQ(backend->SearchPage(Query("O=NYC", 2, "*"), &cookie, &names), kErrTransportFailure);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Each notice line is traced in order: libldap's text for the first failed call, the loss and
  // the one-second search again, libldap's text for the failed new connection, and the end of the
  // run with the setting that set the limit.
  EXPECT_EQ(notices,
            "quorbix: LDAP: Can't contact LDAP server\n"
            "quorbix: the connection to the LDAP server at '" + uri +
                "' was lost; connecting again (for up to 1 s)\n"
                "quorbix: LDAP: Can't contact LDAP server\n"
                "quorbix: no LDAP server answered within 1 s (NETWORK_TIMEOUT in ldap.conf, "
                "LDAPNETWORK_TIMEOUT); the run ends\n");
}

// --- Tree, login ---

// The host check itself is LdapConnection::ServesTree's
// (ldap_connection_test.cc).
TEST_F(LdapBackendTest, SelectTreeAcceptsOnlyTheHostOfTheUri) {
  EXPECT_EQ(backend_->SelectTree("127.0.0.1"), kSuccess);
  EXPECT_EQ(backend_->SelectTree("QUORBIX_TREE"), kErrUnknownTree);
  EXPECT_EQ(backend_->SelectTree(""), kErrUnknownTree);
}

TEST_F(LdapBackendTest, LogoutDropsTheLoginAndLeavesTheBackendUsable) {
  // This first write succeeds under the login the fixture set up.
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("one")), kSuccess);
  EXPECT_EQ(backend_->Logout(), kSuccess);
  EXPECT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("two")), kErrNoAccess);
  EXPECT_EQ(ReadStreamText(kBare, "App:Macros"), "one");
  // A new Login on the same backend restores write access without opening it again.
  EXPECT_EQ(backend_->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  EXPECT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("two")), kSuccess);
}

// What a search page brought along under one login does not serve the
// units after the next one: they read the object afresh.
TEST_F(LdapBackendTest, ALogoutForgetsWhatASearchPageBroughtAlong) {
  std::string cookie;
  std::vector<std::string> page;
  // The search page names App1 and, as the comment above says, brings the object along. The server
  // copy is then changed behind the backend's back.
  ASSERT_EQ(backend_->SearchPage(Query("OU=Apps.O=NYC", 1, "App1"), &cookie, &page), kSuccess);
  ASSERT_THAT(page, ElementsAre(kApp1));
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();
  ASSERT_EQ(backend_->Logout(), kSuccess);
  ASSERT_EQ(backend_->Login(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  // The unit after the new login sees "theirs", not what the page brought, so Logout dropped what
  // was cached.
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), "theirs");
  EXPECT_EQ(backend_->EndUnit(kApp1), kSuccess);
}

// --- Reads ---

TEST_F(LdapBackendTest, ReadAttributeGivesValuesInTheAttributesSyntax) {
  // ReadPlatform gives the integer value as its decimal text.
  EXPECT_EQ(ReadPlatform(kApp1), "2");

  std::vector<AttributeValue> values;
  ASSERT_EQ(backend_->ReadAttribute(kApp1, "App:Inventory", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxStream);
  EXPECT_EQ(values[0].data, kInventory);

  // The naming attribute reads like any other and gives the bare value, not the whole name.
  ASSERT_EQ(backend_->ReadAttribute(kApp1, "CN", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].data, "App1");

  // The object's class comes back as a single value in its own syntax, under the tool's class
  // name.
  ASSERT_EQ(backend_->ReadAttribute(kApp1, "Object Class", &values), kSuccess);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0].syntax, kSyntaxClassName);
  EXPECT_EQ(values[0].data, "App:Application");
}

TEST_F(LdapBackendTest, ReadFailuresNameWhatIsMissing) {
  std::vector<AttributeValue> values;
  std::vector<uint8_t> content;
  // A missing attribute on an existing object gives kErrNoSuchAttribute, not kErrNoSuchEntry.
  EXPECT_EQ(backend_->ReadAttribute(kBare, "App:Platform", &values), kErrNoSuchAttribute);
  EXPECT_EQ(backend_->ReadAttribute("CN=Nobody.OU=Apps.O=NYC", "App:Platform", &values),
            kErrNoSuchEntry);
  // A missing parent container also gives kErrNoSuchEntry, the same as a missing leaf.
  EXPECT_EQ(backend_->ReadAttribute("CN=App1.OU=Nowhere.O=NYC", "App:Platform", &values),
            kErrNoSuchEntry);
  EXPECT_EQ(backend_->ReadStream(kBare, "App:Inventory", &content), kErrNoSuchAttribute);
  EXPECT_EQ(backend_->ReadStream("CN=Nobody.OU=Apps.O=NYC", "App:Inventory", &content),
            kErrNoSuchEntry);
  // Stream calls on an integer attribute give kErrIllegalAttribute, both when reading and when
  // writing.
  EXPECT_EQ(backend_->ReadStream(kApp1, "App:Platform", &content), kErrIllegalAttribute);
  EXPECT_EQ(backend_->WriteStream(kApp1, "App:Platform", AsBytes("x")), kErrIllegalAttribute);
}

TEST_F(LdapBackendTest, StreamBytesPassUnchanged) {
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), kInventory);
  // The length of 6 is passed so that the embedded NUL and the bytes after it are kept. A plain
  // C-string constructor would stop at the NUL. The bytes are CR and LF, NUL, 0x1a, 0xff and CR,
  // so any line-ending or text conversion would show up.
  const std::string written = std::string("\r\n\0\x1a\xff\r", 6);
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(written)), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), written);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), written);
}

TEST_F(LdapBackendTest, WriteStreamAddsAMissingStreamAndKeepsAnEmptyOne) {
  // The attribute is named in its LDAP spelling, and a write to an attribute the object lacks adds
  // it.
  ASSERT_EQ(backend_->WriteStream(kBare, "zenappInventoryTree", AsBytes("tree")), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "zenappInventoryTree"), "tree");
  // Writing no bytes keeps the attribute with an empty value. ServerValue gives "" rather than
  // "<absent>".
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
  // The tool's name "App:Registry Settings Always" is stored as appRegistrySettingsAlways, and an
  // empty stream added this way stays present.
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
  // Each case pairs a valid first change with a failing second one. Together with the checks in
  // the loop, this shows a change list is applied whole or not at all. App1's platform already
  // holds 2, so adding 3 is a duplicate. A stream cannot go into an integer attribute. Kind 99 is
  // not a known change.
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
  // Modify on an object that does not exist fails with kErrNoSuchEntry.
  EXPECT_EQ(backend_->Modify("CN=Nobody.OU=Apps.O=NYC",
                             std::vector{MakeChange(kChangeAddValue, "App:Platform", Integer(2))}),
            kErrNoSuchEntry);
}

// --- Suffixes ---

class LdapBackendExtraSuffixTest : public LdapServerTest {
 protected:
  // The test server also serves the o=LA suffix, and the LDIF below fills it with one organization
  // and one application.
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
  // The login set up by the fixture may also write in the extra suffix.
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
  // An attribute the unit never wrote is left as it was on the server.
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), kMacros);
}

TEST_F(LdapBackendTest, AUnitServesLaterReadsFromItsFirstRead) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  // The first read fetches the object. Later reads in the unit come from that copy, so the server
  // change made next stays unseen until the unit ends.
  EXPECT_EQ(ReadPlatform(kApp1), "2");
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appPlatform\nappPlatform: 9\n-\n"
                            "replace: appMacros\nappMacros: theirs\n"))
      << server_.Error();
  EXPECT_EQ(ReadPlatform(kApp1), "2");
  EXPECT_EQ(ReadStreamText(kApp1, "App:Macros"), kMacros);
  // The unit wrote nothing, so the outside change cannot conflict with it. After the unit, reads
  // go to the server again and see 9.
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadPlatform(kApp1), "9");
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "theirs");
}

TEST_F(LdapBackendTest, AnAddedStreamReadsAsEmptyInsideTheUnit) {
  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  std::vector<AttributeValue> values;
  // The stream is missing when the unit starts, and the platform is too. ReadPlatform shows a
  // failure as "<code N>".
  EXPECT_EQ(backend_->ReadAttribute(kBare, "App:Inventory", &values), kErrNoSuchAttribute);
  EXPECT_EQ(ReadPlatform(kBare), "<code " + std::to_string(kErrNoSuchAttribute) + ">");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Inventory",
                                                           Stream(""))}),
            kSuccess);
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  // After the add, the empty stream reads as present, with one empty value, before anything
  // reaches the server.
  ASSERT_EQ(backend_->ReadAttribute(kBare, "App:Inventory", &values), kSuccess);
  EXPECT_EQ(values.size(), 1u);
  EXPECT_EQ(ReadStreamText(kBare, "App:Inventory"), "");
  EXPECT_EQ(ReadPlatform(kBare), "2");
  // The second add is checked against the unit's own pending value of 2. The add fails and leaves
  // that value in place.
  EXPECT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(3))}),
            kErrDuplicateValue);
  EXPECT_EQ(ReadPlatform(kBare), "2");
  // The server still lacks the stream until EndUnit sends the unit's changes.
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
  // The server changed an attribute the unit wrote, so EndUnit fails. None of the unit's changes
  // land: the platform stays 2 as well, even though only the inventory was changed outside.
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrConcurrentChange);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");

  // A rerun reads the new value, so both edits end up kept: "theirs+mine".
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
  // With depth 4 set, EndUnit hands the write-back on and answers kUnitPending. Each outcome is
  // collected afterwards through NextUnitOutcome.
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
  // Outcomes come back in the order the units ended. App1's conflict fails only App1: the Bare
  // unit after it still succeeds, and false means none are left.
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
  // Logout returns only after the pending write-back is done, so the 10 is already on the server.
  // Its outcome is not left to collect afterwards.
  ASSERT_EQ(backend_->Logout(), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "10");
  EXPECT_FALSE(backend_->NextUnitOutcome(true, &object, &code));
}

TEST_F(LdapBackendTest, AConcurrentAddOfAnAttributeReadAsMissingFailsTheUnit) {
  ASSERT_EQ(backend_->BeginUnit(kBare), kSuccess);
  // The unit sees the platform as missing and then adds it. The add made elsewhere afterwards
  // contradicts what the unit read.
  EXPECT_EQ(ReadPlatform(kBare), "<code " + std::to_string(kErrNoSuchAttribute) + ">");
  ASSERT_EQ(backend_->Modify(kBare, std::vector{MakeChange(kChangeAddValue, "App:Platform",
                                                           Integer(2))}),
            kSuccess);
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("mine")), kSuccess);
  ASSERT_TRUE(server_.Apply("dn: cn=Bare,ou=Apps,o=NYC\nchangetype: modify\n"
                            "add: appPlatform\nappPlatform: 9\n"))
      << server_.Error();
  // The conflict fails the whole unit. The other server's 9 stays, and the unrelated Macros write
  // is not applied either.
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
  // Only the inventory really changes, so the outside edits to the platform and macros below do
  // not conflict, and both survive EndUnit.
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
  // entryCSN and modifyTimestamp change with every modify the server applies. If they are equal
  // after EndUnit, no modify was sent.
  const std::string csn = ServerValue(kApp1Dn, "entryCSN");
  const std::string stamp = ServerValue(kApp1Dn, "modifyTimestamp");
  ASSERT_NE(csn, "<absent>");
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(ReadStreamText(kApp1, "App:Inventory"), kInventory);
  // Writing "changed" and then the original bytes again leaves no net change. A stream or integer
  // rewritten with its original value counts as no change either.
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
  // The object is deleted after the unit read it, and EndUnit reports kErrNoSuchEntry.
  EXPECT_EQ(backend_->EndUnit(kBare), kErrNoSuchEntry);
}

TEST_F(LdapBackendTest, OtherObjectsAreWrittenAtOnceDuringAUnit) {
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  // A write to an object other than the unit's goes to the server at once, while the unit stays
  // open.
  ASSERT_EQ(backend_->WriteStream(kBare, "App:Macros", AsBytes("at once")), kSuccess);
  EXPECT_EQ(ServerValue(kBareDn, "appMacros"), "at once");
  // The unit's object is named by any spelling of its name.
  ASSERT_EQ(backend_->WriteStream("cn=app1.ou=APPS.o=nyc", "App:Macros", AsBytes("later")),
            kSuccess);
  // The lower-case spelling names the unit's object, so that write waits for EndUnit.
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), kMacros);
  ASSERT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "later");
}

TEST_F(LdapBackendTest, UnitsMustBeBracketedProperly) {
  // EndUnit with no open unit, BeginUnit while one is open, EndUnit for another object, and a
  // second EndUnit each give kErrInvalidRequest. The open unit is not disturbed.
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrInvalidRequest);
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  EXPECT_EQ(backend_->BeginUnit(kBare), kErrInvalidRequest);
  EXPECT_EQ(backend_->EndUnit(kBare), kErrInvalidRequest);
  EXPECT_EQ(backend_->EndUnit(kApp1), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kErrInvalidRequest);

  const char missing[] = "CN=Nobody.OU=Apps.O=NYC";
  // A unit may begin on an object that does not exist. Reads and writes in it give
  // kErrNoSuchEntry. With nothing held back, EndUnit succeeds.
  ASSERT_EQ(backend_->BeginUnit(missing), kSuccess);
  EXPECT_EQ(ReadStreamText(missing, "App:Inventory"),
            "<code " + std::to_string(kErrNoSuchEntry) + ">");
  EXPECT_EQ(backend_->WriteStream(missing, "App:Inventory", AsBytes("x")), kErrNoSuchEntry);
  EXPECT_EQ(backend_->EndUnit(missing), kSuccess);
}

}  // namespace
}  // namespace quorbix::directory
