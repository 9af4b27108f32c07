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

constexpr char kSlapdEndedDuringAFailedTransaction[] =
    "slapd ended while it undid a failed transaction (a fault of slapd 2.5.13)";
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

  // Every outcome still to come, waiting for them, for a test whose
  // transaction fails: slapd 2.5.13 was seen to crash now and then when it
  // undoes a failed transaction, which the test cannot judge; it is then
  // skipped, saying so (the reason transactions are not the default).
  std::vector<std::pair<std::string, Code>> OutcomesOfAFailedTransaction(bool* slapdEnded) {
    std::vector<std::pair<std::string, Code>> outcomes = Outcomes();
    *slapdEnded = server_.Ended();
    return outcomes;
  }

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
  EXPECT_THAT(Outcomes(), ElementsAre(Pair(kApp1, kSuccess), Pair(kBare, kSuccess),
                                      Pair(kApp2, kSuccess)));
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "7");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "8");
  EXPECT_EQ(ServerValue(kApp2Dn, "appMacros"), "two");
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

  bool slapdEnded = false;
  const auto outcomes = OutcomesOfAFailedTransaction(&slapdEnded);
  if (slapdEnded) GTEST_SKIP() << kSlapdEndedDuringAFailedTransaction;
  EXPECT_THAT(outcomes, ElementsAre(Pair(kApp1, kErrConcurrentChange), Pair(kBare, kSuccess),
                                    Pair(kApp2, kSuccess)));
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "9");
  EXPECT_EQ(ServerValue(kApp2Dn, "appPlatform"), "10");

  ASSERT_EQ(backend_->BeginUnit(kApp1), kSuccess);
  const std::string again = ReadStreamText(kApp1, "App:Inventory");
  ASSERT_EQ(backend_->WriteStream(kApp1, "App:Inventory", AsBytes(again + "+mine")), kSuccess);
  EXPECT_EQ(backend_->EndUnit(kApp1), kUnitPending);
  EXPECT_THAT(Outcomes(), ElementsAre(Pair(kApp1, kSuccess)));
  EXPECT_EQ(ServerValue(kApp1Dn, "appInventory"), "theirs+mine");
}

// A logout (and so the end of the run) commits the open transaction first.
TEST_F(LdapTransactionTest, ALogoutCommitsTheOpenTransaction) {
  backend_->SetUnitDepth(8);
  EXPECT_EQ(SetPlatform(kApp1, 11), kUnitPending);
  ASSERT_EQ(backend_->Logout(), kSuccess);
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "11");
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
  bool slapdEnded = false;
  const auto outcomes = OutcomesOfAFailedTransaction(&slapdEnded);
  if (slapdEnded) GTEST_SKIP() << kSlapdEndedDuringAFailedTransaction;
  EXPECT_THAT(outcomes, ElementsAre(Pair(kApp1, kSuccess), Pair("CN=West.O=LA", kSuccess),
                                    Pair(kBare, kSuccess)));
  EXPECT_EQ(ServerValue(kApp1Dn, "appPlatform"), "12");
  EXPECT_EQ(ServerValue("cn=West,o=LA", "appPlatform"), "13");
  EXPECT_EQ(ServerValue(kBareDn, "appPlatform"), "14");
}

}  // namespace
}  // namespace quorbix::directory
