// Write-backs in LDAP transactions, against slapd: units go into one
// transaction where the root DSE offers them, a conflict inside one fails its
// own unit only, a server without them (or refusing one) gets the units one
// by one.
#include "directory/ldap_transaction.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "directory/ldap_backend.h"
#include "directory/ldap_test_fixture.h"

namespace quorbix::directory {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

constexpr char kSlapdEnded[] =
    "slapd ended during a transaction (a fault of slapd 2.5.13 seen under load)";
constexpr char kApp2[] = "CN=App2.OU=Sub.OU=Apps.O=NYC";
constexpr char kApp2Dn[] = "cn=App2,ou=Sub,ou=Apps,o=NYC";

class LdapTransactionTest : public LdapServerTest {
 protected:
  void SetUp() override {
    setenv(kTransactionsVariable, "use", 1);
    LdapServerTest::SetUp();
  }
  void TearDown() override { unsetenv(kTransactionsVariable); }

  // Begins a unit of `object`, sets its platform to `platform` and ends it.
  Code SetPlatform(const std::string& object, int32_t platform) {
    if (const Code code = backend_->BeginUnit(object); code != kSuccess) return code;
    const Code code = backend_->Modify(
        object, std::vector{MakeChange(kChangeOverwriteValue, "App:Platform", Integer(platform))});
    if (code != kSuccess) {
      backend_->AbandonUnit(object);
      return code;
    }
    return backend_->EndUnit(object);
  }

  // With a depth of 1 and the units sent one by one, the second unit's end
  // waits for the first one's answer: its change is on the server before
  // any outcome is asked for.
  void ExpectUnitsOneByOne() {
  backend_->SetUnitDepth(1);
  EXPECT_EQ(SetPlatform(kApp1, 7), kUnitPending);
  EXPECT_EQ(SetPlatform(kBare, 8), kUnitPending);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "7");
  EXPECT_THAT(Outcomes(), ElementsAre(Pair(kApp1, kSuccess), Pair(kBare, kSuccess)));
    EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "8");
  }

  // slapd 2.5.13 was seen to crash now and then in its transactions (most
  // often when it undoes a failed one, also on a commit followed at once by
  // the end of the connection), which a test cannot judge: each test takes
  // what it checks from the server first, and is skipped, saying so, when
  // slapd ended meanwhile (the reason transactions are not the default).
  bool SlapdEnded() { return server_.Ended(); }

  // Every outcome still to come, waiting for them.
  std::vector<std::pair<std::string, Code>> Outcomes() {
    std::vector<std::pair<std::string, Code>> outcomes;
    std::string object;
    Code code = kSuccess;
    while (backend_->NextUnitOutcome(true, &object, &code)) outcomes.emplace_back(object, code);
    return outcomes;
  }
};

TEST_F(LdapTransactionTest, TheRootDseTellsWhetherTheServerOffersTransactions) {
  LdapConnection connection(server_.LdapiUri());
  ASSERT_EQ(connection.Connect(), kSuccess);
  EXPECT_TRUE(OffersTransactions(connection));

  TestLdapServer hiding;
  hiding.HideTransactions();
  ASSERT_TRUE(hiding.Start("")) << hiding.Error();
  LdapConnection other(hiding.LdapiUri());
  ASSERT_EQ(other.Connect(), kSuccess);
  EXPECT_FALSE(OffersTransactions(other));

  LdapConnection closed(server_.LdapiUri());
  EXPECT_FALSE(OffersTransactions(closed));
}

// The units wait in the open transaction: nothing is on the server until an
// outcome is asked for, then all of it, each unit answered in order. Reads
// of units that are not in a search page go over the same connection while
// the transaction is open.
TEST_F(LdapTransactionTest, UnitsLandTogetherAtTheCommit) {
  backend_->SetUnitDepth(1);
  EXPECT_EQ(SetPlatform(kApp1, 7), kUnitPending);
  EXPECT_EQ(SetPlatform(kBare, 8), kUnitPending);
  ASSERT_EQ(backend_->BeginUnit(kApp2), kSuccess);
  EXPECT_EQ(ReadPlatform(kApp2), "<code " + std::to_string(kErrNoSuchAttribute) + ">");
  ASSERT_EQ(backend_->WriteStream(kApp2, "App:Macros", AsBytes("two")), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp2), kUnitPending);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "2");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "<absent>");

  std::string object;
  Code code = kSuccess;
  EXPECT_FALSE(backend_->NextUnitOutcome(false, &object, &code)) << "the batch is not due yet";
  const auto outcomes = Outcomes();
  const std::string values = ServerValue(kApp1Dn, "appPlatform") + " " +
                             ServerValue(kBareDn, "appPlatform") + " " +
                             ServerValue(kApp2Dn, "appMacros");
  if (SlapdEnded()) GTEST_SKIP() << kSlapdEnded;
  EXPECT_THAT(outcomes, ElementsAre(Pair(kApp1, kSuccess), Pair(kBare, kSuccess),
                                    Pair(kApp2, kSuccess)));
  EXPECT_EQ(values, "7 8 two");
}

// Another client changes an object after its unit went into the
// transaction: the commit fails, the units are sent again one by one, the
// conflicting one fails alone and its rerun keeps both changes.
TEST_F(LdapTransactionTest, AConflictInsideATransactionFailsOnlyItsUnit) {
  backend_->SetUnitDepth(8);
  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string before = ReadStreamText(kApp1, "App:Inventory");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(before + "+mine")), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kUnitPending);
  EXPECT_EQ(SetPlatform(kBare, 9), kUnitPending);
  ASSERT_TRUE(server_.Apply("dn: cn=App1,ou=Apps,o=NYC\nchangetype: modify\n"
                            "replace: appInventory\nappInventory: theirs\n"))
      << server_.Error();
  EXPECT_EQ(SetPlatform(kApp2, 10), kUnitPending);

  const auto outcomes = Outcomes();
  const std::string values = ServerValue(kApp1Dn, "appInventory") + " " +
                             ServerValue(kBareDn, "appPlatform") + " " +
                             ServerValue(kApp2Dn, "appPlatform");
  if (SlapdEnded()) GTEST_SKIP() << kSlapdEnded;
  EXPECT_THAT(outcomes, ElementsAre(Pair(kApp1, kErrConcurrentChange), Pair(kBare, kSuccess),
                                    Pair(kApp2, kSuccess)));
  EXPECT_EQ(values, "theirs 9 10");

  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string again = ReadStreamText(kApp1, "App:Inventory");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(again + "+mine")), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kUnitPending);
  const auto rerun = Outcomes();
  const std::string value = ServerValue(kApp1Dn, "appInventory");
  if (SlapdEnded()) GTEST_SKIP() << kSlapdEnded;
  EXPECT_THAT(rerun, ElementsAre(Pair(kApp1, kSuccess)));
  EXPECT_EQ(value, "theirs+mine");
}

// A logout (and so the end of the run) commits the open transaction first.
TEST_F(LdapTransactionTest, ALogoutCommitsTheOpenTransaction) {
  backend_->SetUnitDepth(8);
  EXPECT_EQ(SetPlatform(kApp1, 11), kUnitPending);
  const Code logout = backend_->Logout();
  const std::string value = ServerValue(kApp1Dn, "appPlatform");
  if (SlapdEnded()) GTEST_SKIP() << kSlapdEnded;
  EXPECT_EQ(logout, kSuccess);
  EXPECT_EQ(value, "11");
  EXPECT_THAT(Outcomes(), ElementsAre());
}

// A server whose root DSE does not list transactions gets every modify on
// its own.
class LdapWithoutTransactionsTest : public LdapTransactionTest {
 protected:
  void SetUp() override {
    server_.HideTransactions();
    LdapTransactionTest::SetUp();
  }
};

// Without the setting, a server that offers transactions gets none either.
class LdapTransactionsNotAskedForTest : public LdapTransactionTest {
 protected:
  void SetUp() override {
    LdapTransactionTest::SetUp();
    unsetenv(kTransactionsVariable);
  }
};

TEST_F(LdapTransactionsNotAskedForTest, UnitsAreSentOneByOne) { ExpectUnitsOneByOne(); }

TEST_F(LdapWithoutTransactionsTest, UnitsAreSentOneByOne) { ExpectUnitsOneByOne(); }

// A transaction may not span two databases: slapd refuses the modify of the
// second one. The transaction is aborted, its units land one by one, and the
// later units go without transactions.
class LdapTransactionTwoDatabasesTest : public LdapTransactionTest {
 protected:
  std::vector<std::string> ExtraSuffixes() const override { return {"o=LA"}; }
  std::string ExtraFixture() const override {
    return "dn: o=LA\nobjectClass: organization\no: LA\n\n"
           "dn: cn=West,o=LA\nobjectClass: appApplication\ncn: West\n\n";
  }
};

TEST_F(LdapTransactionTwoDatabasesTest, ARefusedModifyEndsTheTransactionsAndLosesNothing) {
  backend_->SetUnitDepth(8);
  EXPECT_EQ(SetPlatform(kApp1, 12), kUnitPending);
  EXPECT_EQ(SetPlatform("CN=West.O=LA", 13), kUnitPending);
  EXPECT_EQ(SetPlatform(kBare, 14), kUnitPending);
  const auto outcomes = Outcomes();
  const std::string values = ServerValue(kApp1Dn, "appPlatform") + " " +
                             ServerValue("cn=West,o=LA", "appPlatform") + " " +
                             ServerValue(kBareDn, "appPlatform");
  if (SlapdEnded()) GTEST_SKIP() << kSlapdEnded;
  EXPECT_THAT(outcomes, ElementsAre(Pair(kApp1, kSuccess), Pair("CN=West.O=LA", kSuccess),
                                    Pair(kBare, kSuccess)));
  EXPECT_EQ(values, "12 13 14");
}

}  // namespace
}  // namespace quorbix::directory
