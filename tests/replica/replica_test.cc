// Replicated directories: quorbix as a process against a provider and a
// consumer slapd (syncrepl refreshAndPersist; the consumer refers writes to
// the provider). quorbix pointed at the consumer writes to the provider and
// reads there what it writes; pointed at a list whose first server is down,
// it works with the next; the provider stopped and started again in
// mid-run (SIGTERM or SIGKILL) leaves every object with the new record
// exactly once; a provider that does not come back ends the run with status
// 1 and every object either done or untouched.
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "directory/testing/replicated_test_servers.h"
#include "tests/e2e/e2e_harness.h"
#include "tests/reliability/process_runner.h"

namespace quorbix {
namespace {

using directory::ReplicatedTestServers;
using e2e::AotFile;
using e2e::LdifBuilder;
using e2e::RecordBuilder;
using reliability::Launch;
using reliability::Process;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kGT = 0x40;
constexpr int kObjects = 2000;
// The units of the fixture: one per test that changes objects.
const char* const kUnits[] = {"Consumer", "Term", "Kill", "Gone", "Direct"};

Bytes Mem(int32_t compare, int32_t megabytes) {
  return RecordBuilder(31, 1).Int(compare).Int(0).Int(megabytes).Build();
}

std::string Login() {
  return ReplicatedTestServers::AdminDn() + "\n" + ReplicatedTestServers::AdminPassword() + "\n";
}

// Counts of the appInventory values of the objects below `base`, as
// ldapsearch gives them: value (base64) -> objects holding it, and the
// objects without exactly one value.
struct Streams {
  std::map<std::string, int> byValue;
  int objects = 0;
  int notOneValue = 0;
};

Streams Count(const std::string& dump) {
  Streams streams;
  std::istringstream lines(dump);
  std::string line;
  int values = -1;
  auto close = [&] {
    if (values >= 0 && values != 1) ++streams.notOneValue;
  };
  while (std::getline(lines, line)) {
    if (line.rfind("dn: ", 0) == 0) {
      close();
      ++streams.objects;
      values = 0;
    } else if (line.rfind("appInventory:: ", 0) == 0) {
      ++values;
      ++streams.byValue[line.substr(15)];
    }
  }
  close();
  return streams;
}

class ReplicaTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!ReplicatedTestServers::UnavailableReason().empty()) return;
    servers_ = new ReplicatedTestServers;
    LdifBuilder ldif;
    const Bytes before = AotFile({Mem(kGT, 100)});
    for (const char* unit : kUnits) {
      const std::string ou = "ou=" + std::string(unit) + ",o=NYC";
      ldif.Unit(ou, unit);
      for (int i = 0; i < kObjects; ++i) {
        const std::string cn = "App" + std::to_string(i);
        ldif.Application("cn=" + cn + "," + ou, cn).Binary("appInventory", before);
      }
    }
    if (!servers_->Start(ldif.Ldif())) {
      startError_ = new std::string(servers_->Error());
      delete servers_;
      servers_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete servers_;
    servers_ = nullptr;
    delete startError_;
    startError_ = nullptr;
  }

  void SetUp() override {
    if (std::string why = ReplicatedTestServers::UnavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    ASSERT_NE(servers_, nullptr) << (startError_ != nullptr ? *startError_ : "");
    ASSERT_TRUE(servers_->StartProvider()) << servers_->Error();
    workDir_ = e2e::MakeTempDir();
  }
  void TearDown() override {
    unsetenv("LDAPNETWORK_TIMEOUT");
    std::error_code ignored;
    if (!workDir_.empty()) std::filesystem::remove_all(workDir_, ignored);
  }

  Launch Quorbix(const std::string& setting, const std::vector<std::string>& args) const {
    Launch launch;
    launch.program = reliability::QuorbixPath();
    launch.args = args;
    launch.workDir = workDir_;
    launch.setting = setting;
    launch.input = Login();
    return launch;
  }
  static std::vector<std::string> Set(const std::string& unit) {
    return {"OU=" + unit + ".O=NYC", "*", "SET", "MEM", "GT", "300", "-s"};
  }

  Streams Objects(ReplicatedTestServers::Role role, const std::string& unit) {
    std::optional<std::string> dump =
        servers_->Dump(role, "ou=" + unit + ",o=NYC", "appInventory");
    EXPECT_TRUE(dump.has_value()) << servers_->Error();
    return Count(dump.value_or(""));
  }
  static std::string Encoded(const Bytes& bytes) { return e2e::Base64(bytes); }

  // Runs SET over `unit` against `setting` and stops the provider with
  // `signal` once a few hundred objects are done, then starts it again
  // (unless `restart` is false).
  e2e::RunResult SetThroughARestart(const std::string& setting, const std::string& unit,
                                    int signal, bool restart) {
    Process run(Quorbix(setting, Set(unit)));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = run.OutputSoFar();
      size_t seen = 0;
      for (size_t at = out.find("Processing "); at != std::string::npos;
           at = out.find("Processing ", at + 1)) {
        ++seen;
      }
      if (seen >= 300) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(servers_->StopProvider(signal));
    if (restart) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(servers_->StartProvider()) << servers_->Error();
    }
    e2e::RunResult result = run.Wait();
    if (std::getenv("REPLICA_TEST_SHOW") != nullptr) {
      std::fprintf(stderr, "--- err:\n%s--- processing lines: %zu\n", result.err.c_str(),
                   static_cast<size_t>(std::count(result.out.begin(), result.out.end(), 'P')));
    }
    return result;
  }

  static ReplicatedTestServers* servers_;
  static std::string* startError_;
  std::string workDir_;
};

ReplicatedTestServers* ReplicaTest::servers_ = nullptr;
std::string* ReplicaTest::startError_ = nullptr;

const std::string kSummary = "Objects found: " + std::to_string(kObjects) + ", changed: " +
                             std::to_string(kObjects) + ", unchanged: 0, failed: 0\n";

// Pointed at the consumer: every change is referred to the provider, made
// there once, and replicated back; a report on the consumer then shows it.
TEST_F(ReplicaTest, SetThroughTheConsumerLandsOnTheProviderAndReplicatesBack) {
  const std::string consumer = servers_->Uri(ReplicatedTestServers::kConsumer);
  const std::string provider = servers_->Uri(ReplicatedTestServers::kProvider);
  e2e::RunResult run = reliability::RunToEnd(Quorbix(consumer, Set("Consumer")));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("quorbix: the LDAP server at '" + consumer + "' refers writes to '" +
                         provider + "'; the changes go there\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(kSummary), std::string::npos) << run.err;
  // One login prompt, no second one for the provider.
  EXPECT_EQ(run.out.rfind("Must authenticate"), run.out.find("Must authenticate"));

  const std::string after = Encoded(AotFile({Mem(kGT, 300)}));
  Streams onProvider = Objects(ReplicatedTestServers::kProvider, "Consumer");
  EXPECT_EQ(onProvider.objects, kObjects);
  EXPECT_EQ(onProvider.notOneValue, 0);
  EXPECT_EQ(onProvider.byValue[after], kObjects);

  ASSERT_TRUE(servers_->WaitForReplication()) << servers_->Error();
  Streams onConsumer = Objects(ReplicatedTestServers::kConsumer, "Consumer");
  EXPECT_EQ(onConsumer.byValue[after], kObjects);

  e2e::RunResult report = reliability::RunToEnd(
      Quorbix(consumer, {"OU=Consumer.O=NYC", "*", "RPT", "MEM", "GT", "-s"}));
  EXPECT_EQ(report.status, 0) << report.err;
  const std::string csv = e2e::ReadFile(workDir_ + "/quorbix.csv");
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), kObjects);
  EXPECT_EQ(csv.find(";100"), std::string::npos);
  EXPECT_NE(csv.find(";300"), std::string::npos);
  // The report reads the consumer alone: nothing is referred.
  EXPECT_EQ(report.err.find("refers writes"), std::string::npos) << report.err;
}

// A list whose first server is down: the run works with the next.
TEST_F(ReplicaTest, AListWhoseFirstServerIsDownUsesTheSecond) {
  // A port nobody listens on: bound and closed again.
  const std::string down = "ldap://127.0.0.1:1";
  const std::string consumer = servers_->Uri(ReplicatedTestServers::kConsumer);
  e2e::RunResult run = reliability::RunToEnd(
      Quorbix(down + " " + consumer, {"OU=Consumer.O=NYC", "App1*", "RPT", "MEM", "GT", "-s"}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("quorbix: no answer from the LDAP server at '" + down +
                         "'; working with '" + consumer + "'\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Objects found: 1111,"), std::string::npos) << run.err;
}

class ReplicaRestartTest : public ReplicaTest, public testing::WithParamInterface<int> {};

// Through the consumer, the provider restarted in mid-run: the changes on
// their way are made again from a fresh read once the provider is back;
// every object ends with the new record once.
TEST_P(ReplicaRestartTest, ProviderRestartedInMidRunThroughTheConsumer) {
  const int signal = GetParam();
  const std::string unit = signal == SIGTERM ? "Term" : "Kill";
  e2e::RunResult run =
      SetThroughARestart(servers_->Uri(ReplicatedTestServers::kConsumer), unit, signal, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("quorbix: connected again, to the LDAP server at '" +
                         servers_->Uri(ReplicatedTestServers::kProvider) + "'\n"),
            std::string::npos)
      << run.err;
  // Every object counts as changed: a change that landed before the
  // connection went is found in place by the rerun and still counts.
  EXPECT_NE(run.err.find(kSummary), std::string::npos) << run.err;
  Streams objects = Objects(ReplicatedTestServers::kProvider, unit);
  EXPECT_EQ(objects.objects, kObjects);
  EXPECT_EQ(objects.notOneValue, 0);
  EXPECT_EQ(objects.byValue[Encoded(AotFile({Mem(kGT, 300)}))], kObjects);
}

INSTANTIATE_TEST_SUITE_P(Signals, ReplicaRestartTest, testing::Values(SIGTERM, SIGKILL),
                         [](const testing::TestParamInfo<int>& param) {
                           return std::string(param.param == SIGTERM ? "Term" : "Kill");
                         });

// Pointed at the provider itself, which is killed and started again: the
// search goes on where it was, on a new connection, and no object is left
// out or handled twice.
TEST_F(ReplicaTest, ProviderKilledAndRestartedUnderItsOwnSearch) {
  e2e::RunResult run =
      SetThroughARestart(servers_->Uri(ReplicatedTestServers::kProvider), "Direct", SIGKILL, true);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("quorbix: connected again, to the LDAP server at '"), std::string::npos)
      << run.err;
  // Every object counts as changed: a change that landed before the
  // connection went is found in place by the rerun and still counts.
  EXPECT_NE(run.err.find(kSummary), std::string::npos) << run.err;
  Streams objects = Objects(ReplicatedTestServers::kProvider, "Direct");
  EXPECT_EQ(objects.objects, kObjects);
  EXPECT_EQ(objects.notOneValue, 0);
  EXPECT_EQ(objects.byValue[Encoded(AotFile({Mem(kGT, 300)}))], kObjects);
}

// The provider does not come back within the network time limit: the run
// ends with status 1 and a message, and every object is either done or
// untouched.
TEST_F(ReplicaTest, NoServerWithinTheLimitEndsTheRun) {
  setenv("LDAPNETWORK_TIMEOUT", "2", 1);
  const auto start = std::chrono::steady_clock::now();
  e2e::RunResult run =
      SetThroughARestart(servers_->Uri(ReplicatedTestServers::kProvider), "Gone", SIGKILL, false);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(run.err.find("quorbix: no LDAP server answered within 2 s (NETWORK_TIMEOUT in "
                         "ldap.conf, LDAPNETWORK_TIMEOUT); the run ends\n"),
            std::string::npos)
      << run.err;
  ASSERT_TRUE(servers_->StartProvider()) << servers_->Error();
  Streams objects = Objects(ReplicatedTestServers::kProvider, "Gone");
  EXPECT_EQ(objects.objects, kObjects);
  EXPECT_EQ(objects.notOneValue, 0);
  const int done = objects.byValue[Encoded(AotFile({Mem(kGT, 300)}))];
  const int untouched = objects.byValue[Encoded(AotFile({Mem(kGT, 100)}))];
  EXPECT_EQ(done + untouched, kObjects);
  EXPECT_GE(done, 300);
  EXPECT_GT(untouched, 0);
}

}  // namespace
}  // namespace quorbix
