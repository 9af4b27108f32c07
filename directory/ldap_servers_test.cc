// The servers of the LDAP backend: the URI list, referrals followed to the
// provider with the same login, and connections made again after a server
// restart, in the backend against a provider and a consumer slapd.
#include "directory/ldap_servers.h"

#include <signal.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "directory/ldap_backend.h"
#include "directory/testing/replicated_test_servers.h"

namespace quorbix::directory {
namespace {

TEST(SplitUriListTest, BlanksAndCommasSeparateAndSchemesAreLowered) {
  EXPECT_EQ(SplitUriList("ldap://a"), std::vector<std::string>({"ldap://a"}));
  EXPECT_EQ(SplitUriList("  LDAP://a:389 \tLdaps://B:636,ldapi://%2Fx%2Fs\n"),
            std::vector<std::string>({"ldap://a:389", "ldaps://B:636", "ldapi://%2Fx%2Fs"}));
  EXPECT_TRUE(SplitUriList(" , ").empty());
}

TEST(ReferralServerTest, KeepsSchemeHostAndPort) {
  EXPECT_EQ(ReferralServer("ldap://127.0.0.1:3890"), "ldap://127.0.0.1:3890");
  EXPECT_EQ(ReferralServer("LDAP://p.example.com:389/cn=App1,o=NYC??base"),
            "ldap://p.example.com:389");
  EXPECT_EQ(ReferralServer("ldaps://p/"), "ldaps://p");
  EXPECT_EQ(ReferralServer("nonsense"), "nonsense");
}

// Assign replaces what was held, so only the second value shows; after Wipe the view is empty.
TEST(SecretBytesTest, HoldsAndWipes) {
  SecretBytes secret;
  secret.Assign("pass word");
  EXPECT_EQ(secret.View(), "pass word");
  secret.Assign("other");
  EXPECT_EQ(secret.View(), "other");
  secret.Wipe();
  EXPECT_TRUE(secret.View().empty());
}

// Nothing listens on ports 1 and 2 of the loopback, so the open fails and leaves no backend. No
// notice names the servers that did not answer, because that notice only comes when a later server
// of the list is used.
TEST(LdapServersTest, NoServerOfTheListAnswers) {
  std::string notices;
  std::unique_ptr<Backend> backend;
  EXPECT_EQ(OpenLdapBackend("ldap://127.0.0.1:1 ldap://127.0.0.1:2", &backend,
                            [&notices](std::string_view line) { notices.append(line); }),
            kErrTransportFailure);
  EXPECT_EQ(backend, nullptr);
  // Each server's own notice, as for one server.
  EXPECT_EQ(notices, "quorbix: LDAP: Can't contact LDAP server\n"
                     "quorbix: LDAP: Can't contact LDAP server\n");
}

// The backend's dotted name for cn=App1,ou=Apps,o=NYC, which OnProvider reads below.
constexpr char kApp[] = "CN=App1.OU=Apps.O=NYC";
constexpr char kAdmin[] = "CN=admin.O=NYC";

// A provider and a consumer slapd are shared by all tests of the suite, so each test uses entries
// of its own (App1, App2, App3 to App12, App20, App21, App30, App31).
class ReplicatedBackendTest : public testing::Test {
 protected:
  // The servers start once, loaded with ou=Apps and App0 to App39, each holding appInventory
  // "start". Where the platform lacks them, nothing starts and SetUp skips. A failed start keeps
  // its message in error_, so every test fails with it.
  static void SetUpTestSuite() {
    if (!ReplicatedTestServers::UnavailableReason().empty()) return;
    servers_ = new ReplicatedTestServers;
    std::string ldif = "dn: ou=Apps,o=NYC\nobjectClass: organizationalUnit\nou: Apps\n\n";
    for (int i = 0; i < kApps; ++i) {
      const std::string cn = "App" + std::to_string(i);
      ldif += "dn: cn=" + cn + ",ou=Apps,o=NYC\nobjectClass: appApplication\ncn: " + cn +
              "\nappInventory: start\n\n";
    }
    if (!servers_->Start(ldif)) {
      error_ = new std::string(servers_->Error());
      delete servers_;
      servers_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete error_;
    error_ = nullptr;
  }
  // Some tests kill and restart the provider, so each test asks for a running provider before it
  // begins.
  void SetUp() override {
    if (std::string why = ReplicatedTestServers::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_NE(servers_, nullptr) << (error_ != nullptr ? *error_ : "");
    ASSERT_TRUE(servers_->StartProvider()) << servers_->Error();
  }

  // Notices go into notices_ so that tests can compare them whole. The admin login is remembered
  // by the backend, so it is reused for the bind at the provider a referral names and after a
  // reconnect.
  std::unique_ptr<Backend> Open(const std::string& uris) {
    std::unique_ptr<Backend> backend;
    EXPECT_EQ(OpenLdapBackend(uris, &backend,
                              [this](std::string_view line) { notices_.append(line); }),
              kSuccess)
        << notices_;
    if (backend) {
      EXPECT_EQ(backend->Login(kAdmin, ReplicatedTestServers::AdminPassword()), kSuccess);
    }
    return backend;
  }
  // The read before the write is the value the unit starts from. With a unit depth above zero,
  // EndUnit answers kUnitPending and the outcome comes later through NextUnitOutcome.
  static Code WriteInUnit(Backend& backend, const std::string& object, const std::string& text) {
    if (Code code = backend.BeginUnit(object); code != kSuccess) return code;
    std::vector<uint8_t> content;
    if (Code code = backend.ReadStream(object, "App:Inventory", &content); code != kSuccess) {
      return code;
    }
    const std::vector<uint8_t> bytes(text.begin(), text.end());
    if (Code code = backend.WriteStream(object, "App:Inventory", bytes); code != kSuccess) {
      return code;
    }
    return backend.EndUnit(object);
  }
  // Reads the provider directly, past the backend; "" when the entry or its value is missing.
  std::string OnProvider(const std::string& dn) {
    auto values = servers_->Values(ReplicatedTestServers::kProvider, dn, "appInventory");
    return values && !values->empty() ? values->front() : "";
  }

  // Forty entries at a page size of 7 give six pages (five of 7, one of 5), so a search can span a
  // restart.
  static constexpr int kApps = 40;
  static ReplicatedTestServers* servers_;
  static std::string* error_;
  std::string notices_;
};

ReplicatedTestServers* ReplicatedBackendTest::servers_ = nullptr;
std::string* ReplicatedBackendTest::error_ = nullptr;

// Only the consumer's URI is given: the first write is referred, and the provider is then found
// from the referral.
TEST_F(ReplicatedBackendTest, AWriteToTheConsumerIsMadeOnTheProvider) {
  const std::string consumer = servers_->Uri(ReplicatedTestServers::kConsumer);
  const std::string provider = servers_->Uri(ReplicatedTestServers::kProvider);
  std::unique_ptr<Backend> backend = Open(consumer);
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(WriteInUnit(*backend, kApp, "referred"), kSuccess);
  EXPECT_EQ(OnProvider("cn=App1,ou=Apps,o=NYC"), "referred");
  EXPECT_EQ(notices_, "quorbix: the LDAP server at '" + consumer + "' refers writes to '" +
                          provider + "'; the changes go there\n");
  // Outside a unit too, and in the background.
  const std::vector<uint8_t> bytes = {'x'};
  // A write outside a unit goes to the writer opened by the referral.
  EXPECT_EQ(backend->WriteStream("CN=App2.OU=Apps.O=NYC", "App:Inventory", bytes), kSuccess);
  EXPECT_EQ(OnProvider("cn=App2,ou=Apps,o=NYC"), "x");
  // Ten units against a depth of 8 means some wait for room. Every outcome is drained, and exactly
  // ten are expected.
  backend->SetUnitDepth(8);
  for (int i = 3; i < 13; ++i) {
    const std::string object = "CN=App" + std::to_string(i) + ".OU=Apps.O=NYC";
    EXPECT_EQ(WriteInUnit(*backend, object, "piped"), kUnitPending);
  }
  std::string object;
  Code outcome = kSuccess;
  int outcomes = 0;
  while (backend->NextUnitOutcome(true, &object, &outcome)) {
    EXPECT_EQ(outcome, kSuccess) << object;
    ++outcomes;
  }
  EXPECT_EQ(outcomes, 10);
  EXPECT_EQ(OnProvider("cn=App12,ou=Apps,o=NYC"), "piped");
}

// A unit that starts from the consumer's values while the provider already
// holds newer ones is refused there and, run again, reads the provider.
TEST_F(ReplicatedBackendTest, ALaggingConsumerCannotMakeAUnitWorkOnAnOldValue) {
  std::unique_ptr<Backend> backend = Open(servers_->Uri(ReplicatedTestServers::kConsumer));
  ASSERT_NE(backend, nullptr);
  // This first write follows the referral, so the writer exists before the search. The unit's
  // later checks therefore read the provider, not the consumer.
  ASSERT_EQ(WriteInUnit(*backend, "CN=App20.OU=Apps.O=NYC", "first"), kSuccess);
  // The search on the consumer brings the old value along (replication may
  // not have caught up yet; the provider is changed behind it too).
  ASSERT_TRUE(servers_->Apply("dn: cn=App21,ou=Apps,o=NYC\nchangetype: modify\nreplace: "
                              "appInventory\nappInventory: newer\n"))
      << servers_->Error();
  ASSERT_TRUE(servers_->WaitForReplication()) << servers_->Error();
  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.namePattern = "App21";
  std::string cookie;
  std::vector<std::string> names;
  ASSERT_EQ(backend->SearchPage(query, &cookie, &names), kSuccess);
  ASSERT_EQ(names.size(), 1u);
  // The search has already brought "newer" along, so the value the unit starts from now lags the
  // provider.
  ASSERT_TRUE(servers_->Apply("dn: cn=App21,ou=Apps,o=NYC\nchangetype: modify\nreplace: "
                              "appInventory\nappInventory: newest\n"))
      << servers_->Error();
  // The unit starts from "newer" (brought by the search), the provider holds
  // "newest": the guarded modify is refused.
  EXPECT_EQ(WriteInUnit(*backend, names[0], "mine"), kErrConcurrentChange);
  // The rerun reads the provider.
  ASSERT_EQ(backend->BeginUnit(names[0]), kSuccess);
  std::vector<uint8_t> content;
  ASSERT_EQ(backend->ReadStream(names[0], "App:Inventory", &content), kSuccess);
  EXPECT_EQ(std::string(content.begin(), content.end()), "newest");
  // The unit was only read from, so it ends without a write.
  EXPECT_EQ(backend->AbandonUnit(names[0]), kSuccess);
}

// Pages of 7: after the first page the cookie is non-empty. The provider is then killed and
// restarted, and the rest of the pages must come through the recovered connection.
TEST_F(ReplicatedBackendTest, ALostConnectionIsMadeAgainAndTheSearchGoesOn) {
  const std::string provider = servers_->Uri(ReplicatedTestServers::kProvider);
  std::unique_ptr<Backend> backend = Open(provider);
  ASSERT_NE(backend, nullptr);
  SearchQuery query;
  query.base = "OU=Apps.O=NYC";
  query.scope = 1;
  query.namePattern = "*";
  query.pageSize = 7;
  std::string cookie;
  std::vector<std::string> names;
  std::multiset<std::string> seen;
  ASSERT_EQ(backend->SearchPage(query, &cookie, &names), kSuccess);
  seen.insert(names.begin(), names.end());
  ASSERT_FALSE(cookie.empty());

  // SIGKILL drops the connection with no clean close, as a crash would.
  ASSERT_TRUE(servers_->StopProvider(SIGKILL));
  ASSERT_TRUE(servers_->StartProvider()) << servers_->Error();
  // A unit sent before the restart: its connection is gone.
  std::vector<AttributeValue> values;
  EXPECT_EQ(backend->ReadAttribute("CN=App30.OU=Apps.O=NYC", "App:Inventory", &values), kSuccess);
  // "30 s" is the default network time limit, since the test sets none.
  EXPECT_NE(notices_.find("quorbix: the connection to the LDAP server at '" + provider +
                          "' was lost; connecting again (for up to 30 s)\n"
                          "quorbix: connected again, to the LDAP server at '" + provider + "'\n"),
            std::string::npos)
      << notices_;
  // The cookie taken before the restart is sent on the new connection.
  while (!cookie.empty()) {
    ASSERT_EQ(backend->SearchPage(query, &cookie, &names), kSuccess) << notices_;
    seen.insert(names.begin(), names.end());
  }
  // The multiset counts repeats and the set drops them; both being 40 means every entry came
  // exactly once.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kApps));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), static_cast<size_t>(kApps));
}

TEST_F(ReplicatedBackendTest, AUnitOnItsWayWhenTheConnectionIsLostIsToBeRunAgain) {
  std::unique_ptr<Backend> backend = Open(servers_->Uri(ReplicatedTestServers::kProvider));
  ASSERT_NE(backend, nullptr);
  backend->SetUnitDepth(8);
  // Still pending, so the modify may be on its way when the provider is killed.
  ASSERT_EQ(WriteInUnit(*backend, "CN=App31.OU=Apps.O=NYC", "maybe"), kUnitPending);
  ASSERT_TRUE(servers_->StopProvider(SIGKILL));
  ASSERT_TRUE(servers_->StartProvider()) << servers_->Error();
  std::string object;
  Code outcome = kSuccess;
  ASSERT_TRUE(backend->NextUnitOutcome(true, &object, &outcome));
  EXPECT_EQ(object, "CN=App31.OU=Apps.O=NYC");
  // Either the answer came before the kill or the outcome is unknown.
  EXPECT_TRUE(outcome == kSuccess || outcome == kErrConnectionLost) << outcome;
  // The rerun reads afresh on the new connection.
  EXPECT_EQ(WriteInUnit(*backend, "CN=App31.OU=Apps.O=NYC", "sure"), kUnitPending);
  ASSERT_TRUE(backend->NextUnitOutcome(true, &object, &outcome));
  EXPECT_EQ(outcome, kSuccess);
  EXPECT_EQ(OnProvider("cn=App31,ou=Apps,o=NYC"), "sure");
}

}  // namespace
}  // namespace quorbix::directory
