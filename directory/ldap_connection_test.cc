/*
 * Tests LdapConnection and its helpers in two groups. The first group needs no server: it checks
 * how result codes map, when a password may go in clear, which tree a URI serves, and how a
 * never-opened or closed connection answers. The second group runs against the slapd that the
 * LdapServerTest fixture starts. Each server test takes a connection from Connected(), which only
 * connects and leaves binding to the test. It then binds over ldapi, with a password or not at
 * all, and compares what the connection returns with what ServerValue reads back from the server.
 */
#include "directory/ldap_connection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/ldap_test_fixture.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;

// --- Without a server ---

// Several LDAP codes fold into one of the tool's; any code not told apart
// is a failure of the server.
TEST(LdapCodeTest, ResultCodesMapToTheToolsCodes) {
  struct Case {
    int ldapCode;
    Code expected;
  };
  const Case cases[] = {
      {LDAP_SUCCESS, kSuccess},
      {LDAP_NO_SUCH_OBJECT, kErrNoSuchEntry},
      {LDAP_INVALID_DN_SYNTAX, kErrNoSuchEntry},
      {LDAP_OBJECT_CLASS_VIOLATION, kErrIllegalAttribute},
      {LDAP_INAPPROPRIATE_AUTH, kErrFailedAuthentication},
      {LDAP_STRONG_AUTH_REQUIRED, kErrNoAccess},
      {LDAP_CONNECT_ERROR, kErrTransportFailure},
      {LDAP_TIMEOUT, kErrTimeLimit},
      {LDAP_UNAVAILABLE, kErrBusy},
      {LDAP_CONSTRAINT_VIOLATION, kErrSyntaxViolation},
      {LDAP_TYPE_OR_VALUE_EXISTS, kErrDuplicateValue},
      {LDAP_ASSERTION_FAILED, kErrConcurrentChange},
      {LDAP_PARAM_ERROR, kErrInvalidRequest},
      {LDAP_OTHER, kErrSystemFailure},
      {LDAP_SIZELIMIT_EXCEEDED, kErrSystemFailure},
      {12345, kErrSystemFailure},
  };
  // A failing case prints its LDAP code. The code 12345 is in no named row and, like LDAP_OTHER
  // and LDAP_SIZELIMIT_EXCEEDED, lands on kErrSystemFailure.
  for (const Case& c : cases) EXPECT_EQ(FromLdap(c.ldapCode), c.expected) << c.ldapCode;
  // Without a handle there is no result to ask for, and the last code reads as LDAP_SERVER_DOWN.
  EXPECT_EQ(LastResultCode(nullptr), LDAP_SERVER_DOWN);
}

// Plain ldap to a remote host is refused unless the setting is exactly "allow"; "yes" does not
// count. Loopback addresses, an empty host, ldaps and ldapi are allowed with no setting at all.
TEST(LdapClearTextTest, APasswordGoesInClearOnlyToThisMachineOrWhenAllowed) {
  struct Case {
    const char* uri;
    const char* setting;
    bool allowed;
  } cases[] = {
      {"ldap://ldap.example.com", nullptr, false},
      {"ldap://10.0.0.5:389", nullptr, false},
      {"LDAP://ldap.example.com", "yes", false},
      {"ldap://ldap.example.com", "allow", true},
      {"ldap://127.0.0.1:3890", nullptr, true},
      {"ldap://localhost", nullptr, true},
      {"ldap://[::1]:389", nullptr, true},
      {"ldap:///", nullptr, true},
      {"ldaps://ldap.example.com", nullptr, true},
      {"ldapi://%2Frun%2Fslapd%2Fldapi", nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordMayGoInClear(c.uri, c.setting), c.allowed) << c.uri;
  }
}

TEST(LdapConnectionTreeTest, OnlyTheHostOfTheUriNamesTheTree) {
  struct Case {
    const char* uri;
    const char* tree;
    bool expected;
  };
  const Case cases[] = {
      {"ldap://127.0.0.1:3890", "127.0.0.1", true},
      {"ldap://127.0.0.1:3890", "QUORBIX_TREE", false},
      {"ldap://127.0.0.1:3890", "", false},
      {"ldap://127.0.0.1:3890", "localhost", false},
      {"ldap://LocalHost:3890", "localhost", true},
      {"ldap://LocalHost:3890", "LOCALHOST", true},
      {"ldap://LocalHost:3890", "127.0.0.1", false},
      {"ldaps://ldap.example.com", "LDAP.example.COM", true},
      {"ldapi://%2Ftmp%2Fquorbix%2Fldapi", "/tmp/quorbix/ldapi", true},
      {"ldapi://%2Ftmp%2Fquorbix%2Fldapi", "localhost", false},
      {"ldap:///", "localhost", true},
      {"ldap:///", "", false},
      {"not a uri", "localhost", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LdapConnection(c.uri).ServesTree(c.tree), c.expected) << c.uri << " " << c.tree;
  }
}

// Never opened, or closed: every call answers at once, no server asked.
TEST(LdapConnectionClosedTest, AClosedConnectionAnswersWithoutAServer) {
  LdapConnection never("ldap://127.0.0.1:1");
  LdapConnection closed("ldap://127.0.0.1:1");
  // Open() must succeed and give a handle even here, so that the closed case starts from a
  // connection that had one; Close() must then take it away.
  ASSERT_EQ(closed.Open(), kSuccess);
  EXPECT_NE(closed.Handle(), nullptr);
  closed.Close();
  // Both connections must answer alike. BindSimple and ReadEntry give the tool's codes, while
  // Modify and ModifyResult give libldap's LDAP_SERVER_DOWN.
  for (LdapConnection* connection : {&never, &closed}) {
    EXPECT_EQ(connection->Handle(), nullptr);
    EXPECT_EQ(connection->SearchHandle(), nullptr);
    EXPECT_FALSE(connection->BindWithoutPassword());
    EXPECT_EQ(connection->BindSimple(kAdmin, "secret"), kErrTransportFailure);
    FoundValues found;
    EXPECT_EQ(connection->ReadEntry(kApp1Dn, {"appPlatform"}, &found), kErrTransportFailure);
    EXPECT_EQ(connection->Modify(kApp1Dn, {}), LDAP_SERVER_DOWN);
    EXPECT_EQ(connection->ModifyResult(1, false), LDAP_SERVER_DOWN);
  }
}

// --- Against slapd ---

class LdapConnectionTest : public LdapServerTest {
 protected:
  // A connection that reached the server, unbound.
  std::unique_ptr<LdapConnection> Connected(const std::string& uri) {
    auto connection = std::make_unique<LdapConnection>(uri);
    // A failed Connect gives nullptr, which every caller checks with ASSERT_NE before use.
    if (connection->Connect() != kSuccess) return nullptr;
    return connection;
  }

  // One replace of `attribute` by the single `value`, the form Modify and SendModify take.
  static std::vector<LdapModification> Replace(std::string attribute, std::string value) {
    return {{LdapModification::kReplace, std::move(attribute), {std::move(value)}}};
  }
};

TEST_F(LdapConnectionTest, OverLdapiThePasswordLessBindActsAsTheMappedAdmin) {
  std::unique_ptr<LdapConnection> local = Connected(server_.LdapiUri());
  ASSERT_NE(local, nullptr);
  // Connecting alone leaves the searches' handle unset.
  EXPECT_EQ(local->SearchHandle(), nullptr);
  EXPECT_TRUE(local->BindWithoutPassword());
  // The searches' handle is bound with it.
  EXPECT_NE(local->SearchHandle(), nullptr);
  // The write succeeds only if the bind carries the admin's rights; ServerValue then reads the
  // value back over its own path.
  EXPECT_EQ(local->Modify(kBareDn, Replace("appMacros", "via ldapi")), LDAP_SUCCESS);
  EXPECT_EQ(ServerValue(kBareDn, "appMacros"), "via ldapi");
}

TEST_F(LdapConnectionTest, OverTcpWithoutSaslSettingsAPasswordIsNeeded) {
  std::unique_ptr<LdapConnection> remote = Connected(server_.LdapUri());
  ASSERT_NE(remote, nullptr);
  // Over TCP without SASL settings the password-less bind must fail and leave the search handle
  // unset.
  EXPECT_FALSE(remote->BindWithoutPassword());
  EXPECT_EQ(remote->SearchHandle(), nullptr);
}

TEST_F(LdapConnectionTest, TheSimpleBindChecksUserAndPassword) {
  struct Case {
    const char* user;
    const char* password;
    Code expected;
  };
  // Three forms of user name bind with the right password. A wrong or empty password, an unknown
  // user or an empty user all give kErrFailedAuthentication.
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
    // A fresh connection for each case, so that no case inherits an earlier bind.
    std::unique_ptr<LdapConnection> fresh = Connected(server_.LdapUri());
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(fresh->BindSimple(c.user, c.password), c.expected)
        << "user '" << c.user << "' password '" << c.password << "'";
    // The search handle must exist exactly when the bind succeeded.
    EXPECT_EQ(fresh->SearchHandle() != nullptr, c.expected == kSuccess)
        << "user '" << c.user << "' password '" << c.password << "'";
  }
}

TEST_F(LdapConnectionTest, AnEmptyPasswordNeverBindsAnonymously) {
  std::unique_ptr<LdapConnection> fresh = Connected(server_.LdapUri());
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->BindSimple(kAdmin, ""), kErrFailedAuthentication);
  // The refused bind must not leave a session that may write: the next modify is denied for lack
  // of access.
  EXPECT_EQ(FromLdap(fresh->Modify(kBareDn, Replace("appMacros", "x"))), kErrNoAccess);
}

TEST_F(LdapConnectionTest, WritesNeedTheRightsOfTheBoundUser) {
  std::unique_ptr<LdapConnection> reader = Connected(server_.LdapUri());
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(reader->BindSimple("CN=reader.O=NYC", "reader-secret"), kSuccess);
  FoundValues found;
  EXPECT_EQ(reader->ReadEntry(kApp1Dn, {"appPlatform"}, &found), kSuccess);
  // The reader may read but not write, and the stored value stays "2".
  EXPECT_EQ(FromLdap(reader->Modify(kApp1Dn, Replace("appPlatform", "9"))), kErrNoAccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");
}

// The entry's attributes come keyed by the requested names in lower case,
// the absent ones left out; the bytes pass unchanged.
TEST_F(LdapConnectionTest, ReadEntryGivesThePresentAttributes) {
  std::unique_ptr<LdapConnection> connection = Connected(server_.LdapUri());
  ASSERT_NE(connection, nullptr);
  // `found` starts with a stale key to show that ReadEntry replaces the map rather than adding to
  // it.
  FoundValues found = {{"stale", {"left from before"}}};
  ASSERT_EQ(connection->ReadEntry(kApp1Dn, {"AppPlatform", "appInventory", "appRegistrySettings"},
                                  &found),
            kSuccess);
  // "AppPlatform" comes back as "appplatform". appRegistrySettings is absent on the entry, so it
  // has no key.
  EXPECT_EQ(found, (FoundValues{{"appplatform", {"2"}}, {"appinventory", {kInventory}}}));
  // A missing leaf and a missing parent both map to kErrNoSuchEntry.
  EXPECT_EQ(connection->ReadEntry("cn=Nobody,ou=Apps,o=NYC", {"appPlatform"}, &found),
            kErrNoSuchEntry);
  EXPECT_EQ(connection->ReadEntry("cn=App1,ou=Nowhere,o=NYC", {"appPlatform"}, &found),
            kErrNoSuchEntry);
}

// A guarded modify as the server gets it: the delete of exactly the bytes
// read and the add of the new ones apply together, and fail together once
// those bytes are gone. The same through a modify sent in the background.
TEST_F(LdapConnectionTest, ModifiesCarryEachOperationWithItsBytes) {
  std::unique_ptr<LdapConnection> connection = Connected(server_.LdapUri());
  ASSERT_NE(connection, nullptr);
  ASSERT_EQ(connection->BindSimple(kAdmin, TestLdapServer::AdminPassword()), kSuccess);
  // Built with an explicit length, so all six bytes, the zero byte included, reach the server
  // unchanged.
  const std::string written = std::string("\r\n\0\x1a\xff\r", 6);
  // The delete names the exact stored value; all three operations go in one modify.
  const std::vector<LdapModification> guarded = {
      {LdapModification::kDelete, "appinventory", {kInventory}},
      {LdapModification::kAdd, "appinventory", {written}},
      {LdapModification::kAdd, "appregistrysettings", {""}},
  };
  EXPECT_EQ(connection->Modify(kApp1Dn, guarded), LDAP_SUCCESS);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), written);
  EXPECT_EQ(ServerValue(kApp1Dn, "appRegistrySettings"), "");
  // Repeated, the delete finds nothing and the whole modify fails, so the inventory keeps
  // `written`.
  EXPECT_EQ(connection->Modify(kApp1Dn, guarded), LDAP_NO_SUCH_ATTRIBUTE);
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), written);

  int first = 0;
  int second = 0;
  // Two modifies are in flight before either result is read; each result is fetched by its own
  // message id.
  ASSERT_EQ(connection->SendModify(kApp1Dn, Replace("appMacros", "sent"), &first), LDAP_SUCCESS);
  ASSERT_EQ(connection->SendModify(kApp1Dn, guarded, &second), LDAP_SUCCESS);
  EXPECT_EQ(connection->ModifyResult(first, true), LDAP_SUCCESS);
  EXPECT_EQ(connection->ModifyResult(second, true), LDAP_NO_SUCH_ATTRIBUTE);
  // The first modify applied although the second, sent after it, failed.
  EXPECT_EQ(ServerValue(kApp1Dn, "appMacros"), "sent");
}

}  // namespace
}  // namespace quorbix::directory
