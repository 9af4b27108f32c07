/*
 * Checks DS against an in-memory directory, reached through a client that can fail chosen calls,
 * by comparing exact console text, the debug log and the client's record of calls, buffers and
 * filters. SetUp moves each test into a fresh temporary working directory, because the log file
 * "quorbix.log" is written there and is only created once something is logged. The backend starts
 * with App1 and App2 under O=NYC. Table-driven tests call Reset between rows so that each row gets
 * a new backend, client and console. Faults are armed by operation name and call ordinal (FailOn)
 * or on the backend (FailNext, FailEndUnits), and ExitStatusOf turns a run-ending ExitRequest into
 * its status.
 */
#include "directory/ds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "directory/testing/fault_injecting_client.h"
#include "directory/testing/memory_backend.h"
#include "base/exit_status.h"

namespace quorbix::directory {
namespace {

// The two objects every fixture starts with; a search over O=NYC hands them out in this order,
// App1 before App2.
constexpr char kApp[] = "CN=App1.O=NYC";
constexpr char kApp2[] = "CN=App2.O=NYC";
// A code in both the forms the messages print it in.
constexpr Code kFault = kErrSystemFailure;  // -632
// The same code as kFault in the upper-case hex the messages print; Hex(kFault) gives this text.
constexpr char kFaultHex[] = "FFFFFD88";

std::string Hex(Code code) {
  // Sixteen characters hold the eight hex digits of any 32-bit value plus the terminator.
  char text[16];
  // The cast to unsigned makes a negative code print as its 32-bit two's complement, which is how
  // the messages show it, e.g. -632 as kFaultHex.
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(code));
  return text;
}

// Runs `body`; the status of the ExitRequest it throws, or -1 when it returns.
template <typename Body>
int ExitStatusOf(Body body) {
  // Only ExitRequest is caught; any other exception leaves the helper and fails the test. The
  // statuses checked here are 1, 3 and 4, so -1 cannot be mistaken for one of them.
  try {
    body();
  } catch (const base::ExitRequest& request) {
    return request.status;
  }
  return -1;
}

// `log` with the "YYYY.MM.DD HH:MM " stamp taken off the start of each line.
std::string WithoutStamps(const std::string& log) {
  // 'd' stands for any digit and every other character must match exactly, so a stamp is 17
  // characters of fixed shape.
  static constexpr std::string_view kShape = "dddd.dd.dd dd:dd ";
  auto stamped = [&](size_t at) {
    // `at` is always below log.size() when called, so the subtraction cannot wrap; a tail shorter
    // than a stamp is never one.
    if (log.size() - at < kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
      const char c = log[at + i];
      if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[i]) {
        return false;
      }
    }
    return true;
  };
  std::string result;
  for (size_t at = 0; at < log.size();) {
    // Only the start of each line is checked, and at most one stamp is removed from it; a
    // stamp-shaped text later in the line stays.
    if (stamped(at)) at += kShape.size();
    const size_t end = log.find('\n', at);
    // A last line without '\n' is copied up to the end of the text.
    const size_t next = end == std::string::npos ? log.size() : end + 1;
    result.append(log, at, next - at);
    at = next;
  }
  return result;
}

class DsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous working directory is kept so TearDown can return to it before removing the
    // temporary one.
    previous_ = std::filesystem::current_path();
    char pattern[] = "/tmp/quorbix_ds_test_XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so `pattern` holds the created path afterwards; on
    // failure the ASSERT ends SetUp.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
    // The process-wide log is reset so nothing written by an earlier test reaches this test's log
    // file.
    base::ProcessLog().ResetForTest();

    auto owned = std::make_unique<MemoryBackend>();
    // The raw pointer stays valid after ownership moves into the inner client, for as long as
    // inner_ lives.
    backend_ = owned.get();
    backend_->AddObject(kApp);
    backend_->AddObject(kApp2);
    inner_ = NewDirectoryClient(std::move(owned));
    // The fault-injecting client wraps inner_ by reference; inner_ is declared before client_, so
    // it is destroyed after it.
    client_ = std::make_unique<FaultInjectingClient>(*inner_);
  }

  void TearDown() override {
    // The DS goes first so that its teardown, which may print and log, still runs against a live
    // client, console and log.
    ds_.reset();
    base::ProcessLog().ResetForTest();
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  // A fresh tree, client and working directory for the next row of a table.
  void Reset() {
    // A row of a table gets a new DS, backend, client and directory; an ASSERT failing in SetUp
    // here only leaves SetUp.
    TearDown();
    SetUp();
  }

  // Constructs the DS under test; the exit status when construction ends the
  // run, else -1.
  int Make(std::string input = {}, std::optional<std::string> tree = std::nullopt) {
    // The input string is what the login prompts read. When construction throws, ds_ is never
    // assigned and keeps its previous value, which is null after Reset.
    console_ = std::make_unique<base::StringConsole>(std::move(input));
    return ExitStatusOf(
        [&] { ds_ = std::make_unique<DS>(*client_, *console_, base::ProcessLog(), tree); });
  }

  // A constructed DS with logging on and the console emptied.
  void MakeLogging() {
    // Later expectations then cover only what the test itself causes: the console and the call
    // record are emptied, and logging is on from here.
    ASSERT_EQ(Make(), -1);
    ds_->SetLogging(1);
    console_->Clear();
    client_->ClearCalls();
  }

  const std::string& Out() const { return console_->Out(); }

  bool LogExists() const { return std::filesystem::exists(directory_ / "quorbix.log"); }

  // The debug log with the time stamps taken out: "<label> <message>\n" each.
  std::string LogText() const {
    // Flushed first so buffered entries are in the file; binary mode keeps the line ends exactly
    // as written.
    base::ProcessLog().Flush();
    std::ifstream in(directory_ / "quorbix.log", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return WithoutStamps(text.str());
  }

  std::filesystem::path previous_;
  std::filesystem::path directory_;
  MemoryBackend* backend_ = nullptr;
  std::unique_ptr<DirectoryClient> inner_;
  std::unique_ptr<FaultInjectingClient> client_;
  std::unique_ptr<base::StringConsole> console_;
  std::unique_ptr<DS> ds_;
};

// --- Construction and login ---

TEST_F(DsTest, SetUpFailuresEndTheRunWithStatus3) {
  struct Case {
    const char* operation;
    int nth;
    Code code;
    std::optional<std::string> tree;
    std::string expected;
  };
  // `nth` is the ordinal of the call of `operation` that fails. With a tree given, the second
  // SetContext is the one whose failure prints the [Root] message.
  const Case cases[] = {
      {"CallsInit", 1, 0x12, {}, "\nNWCallsInit returned 0012"},
      {"CallsInit", 1, kErrNotInitialised, {}, "\nNWCallsInit returned FFFFFEC0"},
      {"InitUnicodeTables", 1, kFault, {}, "\nNWInitUnicodeTables returned FFFFFD88"},
      {"CreateContextHandle", 1, kFault, {}, "\nNWDSCreateContextHandle returned FFFFFD88"},
      {"SetContext", 1, kFault, {}, "\nNWDSSetContext(...[Root]) returned FFFFFD88"},
      {"SetContext", 2, kFault, "QUORBIX_TREE", "\nNWDSSetContext(...[Root]) returned FFFFFD88"},
  };
  for (const Case& c : cases) {
    Reset();
    client_->FailOn(c.operation, c.nth, c.code);
    // A set-up failure ends construction with status 3, and only its message with a leading
    // newline reaches the console.
    EXPECT_EQ(Make({}, c.tree), base::kExitSetupFailure) << c.operation;
    EXPECT_EQ(Out(), c.expected);
    // No login check, no teardown and no log file follow a set-up failure.
    EXPECT_EQ(client_->CallCount("IsAuthenticated"), 0);
    EXPECT_EQ(client_->CallCount("FreeContext"), 0);  // no teardown
    EXPECT_FALSE(LogExists());
  }
}

TEST_F(DsTest, TreeNotServedEndsTheRun) {
  // The backend does not serve OTHER_TREE, so the context switch made at construction fails and
  // the run ends with status 3.
  EXPECT_EQ(Make({}, "OTHER_TREE"), base::kExitSetupFailure);
  EXPECT_EQ(Out(), "\nNWDSSetContext(...T=OTHER_TREE) returned FFFFFD84");
}

TEST_F(DsTest, LongTreeNameIsCutInTheMessageAndTheCopy) {
  // 300 characters make the message longer than 255, so the expected text is the full message cut
  // to its first 255 characters.
  std::string tree(300, 'T');
  EXPECT_EQ(Make({}, tree), base::kExitSetupFailure);
  std::string full = "NWDSSetContext(...T=" + tree + ") returned FFFFFD84";
  EXPECT_EQ(Out(), "\n" + full.substr(0, 255));
}

TEST_F(DsTest, TreeGivenAtConstructionIsSelected) {
  // A tree given to the constructor is kept in initialTree and costs one more SetContext call, two
  // in all.
  ASSERT_EQ(Make({}, "quorbix_tree"), -1);
  EXPECT_EQ(ds_->initialTree, "quorbix_tree");
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(client_->CallCount("SetContext"), 2);
}

TEST_F(DsTest, AuthenticatedWorkstationIsNotAskedAndNotLoggedOut) {
  // The backend counts the workstation as logged in here, so the input is never read and nothing
  // is printed.
  ASSERT_EQ(Make("unused input"), -1);
  EXPECT_EQ(Out(), "");
  EXPECT_FALSE(ds_->loggedIn);
  EXPECT_FALSE(ds_->logEnabled);
  EXPECT_EQ(client_->CallCount("Login"), 0);
  // The teardown of a DS that did not log in skips CloseConn and Logout but still frees the
  // context and the tables once each.
  ds_.reset();
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(client_->CallCount("CloseConn"), 0);
  EXPECT_EQ(client_->CallCount("Logout"), 0);
  EXPECT_EQ(client_->CallCount("FreeContext"), 1);
  EXPECT_EQ(client_->CallCount("FreeUnicodeTables"), 1);
}

TEST_F(DsTest, LoginAnswers) {
  struct Case {
    const char* name;
    const char* input;
    bool loggedIn;
  };
  // The name prompt reads up to a blank or a line end, so "admin.NYC secret" answers both prompts;
  // empty lines are passed over. The short name admin.NYC logs in as CN=admin.O=NYC.
  const Case cases[] = {
      {"right password", "admin.NYC\nsecret\n", true},
      {"blank inside the user name answers the password", "admin.NYC secret\n", true},
      {"empty lines do not answer", "\n\n  admin.NYC\n\n\nsecret", true},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->AddUser("CN=admin.O=NYC", "secret");
    EXPECT_EQ(Make(c.input), -1) << c.name;
    // Both prompts appear without the typed text, whatever the input looked like.
    EXPECT_EQ(Out(), "Must authenticate to NDS...\n\nEnter User Name: Enter User Password: ")
        << c.name;
    EXPECT_EQ(ds_->loggedIn, c.loggedIn) << c.name;
    EXPECT_TRUE(backend_->IsLoggedIn()) << c.name;
  }
}

TEST_F(DsTest, RefusedLoginEndsTheRunWithStatus4) {
  struct Case {
    const char* name;
    const char* input;
  };
  // Each row gets -669 from the login: a wrong password, an unknown user, and input that ends
  // before a name or before a password.
  const Case cases[] = {
      {"wrong password", "admin.NYC wrong-password\n"},
      {"unknown user", "nobody.NYC secret\n"},
      {"end of input", ""},
      {"end of input before the password", "admin.NYC"},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->AddUser("CN=admin.O=NYC", "secret");
    // Status 4; the prompts are printed in full even when the input is empty.
    EXPECT_EQ(Make(c.input), base::kExitLoginRefused) << c.name;
    EXPECT_EQ(Out(),
              "Must authenticate to NDS...\n\nEnter User Name: Enter User Password: "
              "\nNWDSLogin returned -669")
        << c.name;
    // A refused login runs no teardown and writes no log file.
    EXPECT_EQ(client_->CallCount("FreeContext"), 0) << c.name;
    EXPECT_FALSE(LogExists()) << c.name;
  }
}

TEST_F(DsTest, TeardownAfterLoginWithProgressLines) {
  backend_->AddUser("CN=admin.O=NYC", "secret");
  ASSERT_EQ(Make("admin.NYC secret"), -1);
  // Verbosity 9 is the level at which the teardown prints its progress lines; the console is
  // emptied so only those remain.
  ds_->SetVerbosity(9);
  console_->Clear();
  ds_.reset();
  // CloseConn has no progress line of its own; "Logging out.." covers it and Logout.
  EXPECT_EQ(Out(), "\nLogging out..\nFreeing context..\nFreeing unicode tables..");
  EXPECT_FALSE(backend_->IsLoggedIn());
  // The last four calls show the teardown order: connection, logout, context, then the tables.
  std::vector<std::string> tail(client_->Calls().end() - 4, client_->Calls().end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"CloseConn", "Logout", "FreeContext", "FreeUnicodeTables"}));
}

TEST_F(DsTest, TeardownFailuresAreReportedAndSkippedOver) {
  struct Case {
    const char* operation;
    std::string text;
  };
  // The two logout steps add the decimal code after the hex one; the two free steps print only the
  // hex code.
  const Case cases[] = {
      {"CloseConn", "NWCCCloseConn returned FFFFFD88 (-632)"},
      {"Logout", "NWDSLogout returned FFFFFD88 (-632)"},
      {"FreeContext", "NWDSFreeContext returned FFFFFD88"},
      {"FreeUnicodeTables", "NWFreeUnicodeTables returned FFFFFD88"},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->AddUser("CN=admin.O=NYC", "secret");
    ASSERT_EQ(Make("admin.NYC secret"), -1);
    ds_->SetLogging(1);
    console_->Clear();
    // Each row fails one teardown step; the steps after it still run.
    client_->FailOn(c.operation, 1, kFault);
    ds_.reset();
    // The failure goes to the console with a leading newline and to the log under "UninitDS()".
    EXPECT_EQ(Out(), "\n" + c.text);
    EXPECT_EQ(LogText(), "UninitDS() " + c.text + "\n");
    // The tables are freed once in every row, also in the row where freeing them is the failing
    // step.
    EXPECT_EQ(client_->CallCount("FreeUnicodeTables"), 1) << c.operation;
  }
}

TEST_F(DsTest, SetTreeFailureIsOnlyLogged) {
  ASSERT_EQ(Make(), -1);
  // With logging off the refused tree writes nothing, so the log file is not even created.
  EXPECT_EQ(ds_->SetTree("NOPE"), kErrUnknownTree);
  EXPECT_FALSE(LogExists());
  ds_->SetLogging(1);
  EXPECT_EQ(ds_->SetTree("NOPE"), kErrUnknownTree);
  // A successful switch is not logged, so the log holds one line: the refused NOPE.
  EXPECT_EQ(ds_->SetTree("QUORBIX_TREE"), kSuccess);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(LogText(), "DS:SetTree() NWDSSetContext(...T=NOPE) returned FFFFFD84\n");
}

// --- Attribute access ---

TEST_F(DsTest, GetAttributeReadsTheInteger) {
  // Each GetAttribute allocates two buffers and releases both before it returns, so the two calls
  // release buffers 1 to 4 in that order.
  backend_->SetInteger(kApp, "App:Platform", 12);
  ASSERT_EQ(Make(), -1);
  int32_t value = 0;
  EXPECT_EQ(ds_->GetAttribute(kApp, "App:Platform", &value), kSuccess);
  EXPECT_EQ(value, 12);
  EXPECT_EQ(Out(), "");
  ds_->SetVerbosity(9);
  EXPECT_EQ(ds_->GetAttribute(kApp, "App:Platform", &value), kSuccess);
  // At verbosity 9 the value read is printed with a trailing blank and no newline.
  EXPECT_EQ(Out(), "NWDSGetAttrVal returned : 12 ");
  EXPECT_EQ(client_->OpenBuffers(), 0);
  EXPECT_EQ(client_->ReleasedBuffers(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(DsTest, GetAttributeOfAMissingAttribute) {
  MakeLogging();
  // 77 shows that the value is untouched on failure.
  int32_t value = 77;
  EXPECT_EQ(ds_->GetAttribute(kApp, "App:Platform", &value), kErrNoSuchAttribute);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(Out(), "\nNWDSRead CN=App1.O=NYC, App:Platform returned -603");
  // The missing attribute is reported on the console and logged under "DS:GetAttribute", between
  // the two AOTStream lines shown.
  EXPECT_EQ(LogText(),
            "AOTStream() Constructor\n"
            "DS:GetAttribute NWDSRead CN=App1.O=NYC, App:Platform returned -603\n"
            "AOTStream() Destructor\n");
}

TEST_F(DsTest, GetAttributeOfANonIntegerLeavesTheValueAlone) {
  // A string value makes GetAttrVal refuse with a syntax violation; the failure is printed, and
  // the value stays 77.
  backend_->SetString(kApp, "App:Platform", "twelve");
  ASSERT_EQ(Make(), -1);
  int32_t value = 77;
  EXPECT_EQ(ds_->GetAttribute(kApp, "App:Platform", &value), kErrSyntaxViolation);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(Out(), "\nNWDSGetAttrVal returned FFFFFD9B");
  EXPECT_EQ(client_->OpenBuffers(), 0);
}

TEST_F(DsTest, GetAttributeFailures) {
  struct Case {
    const char* operation;
    int nth;
    std::string console;
    std::string logged;
  };
  const std::string hex = kFaultHex;
  // The two AllocBuf rows differ by ordinal: a failure of the first allocation is only logged,
  // under its own label, while one of the second is also printed. The rows without console text
  // are only logged.
  const Case cases[] = {
      {"AllocBuf", 1, "", "DeleteAuditFile \nNWDSAllocBuf returned " + hex},
      {"InitBuf", 1, "", "GetAttribute \nNWDSInitBuf returned " + hex},
      {"AllocBuf", 2, "\nNWDSAllocBuf returned " + hex,
       "DS:GetAttribute \nNWDSAllocBuf returned " + hex},
      {"PutAttrName", 1, "", "DS:GetAttribute \nNWDSPutAttrName returned " + hex + " (-632)"},
      {"Read", 1, "\nNWDSRead CN=App1.O=NYC, App:Platform returned -632",
       "DS:GetAttribute NWDSRead CN=App1.O=NYC, App:Platform returned -632"},
      {"GetAttrCount", 1, "", "DS:GetAttribute \nNWDSGetAttrCount returned " + hex},
      {"GetAttrName", 1, "", "DS:GetAttribute \nNWDSGetAttrName returned " + hex + " (-632)"},
      {"GetAttrVal", 1, "\nNWDSGetAttrVal returned " + hex,
       "DS:GetAttribute \nNWDSGetAttrVal returned " + hex},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->SetInteger(kApp, "App:Platform", 12);
    MakeLogging();
    // Every row returns the injected code itself, leaves the value at 77 and releases all buffers.
    client_->FailOn(c.operation, c.nth, kFault);
    int32_t value = 77;
    EXPECT_EQ(ds_->GetAttribute(kApp, "App:Platform", &value), kFault) << c.operation;
    EXPECT_EQ(value, 77);
    EXPECT_EQ(Out(), c.console) << c.operation << " " << c.nth;
    EXPECT_EQ(LogText(), "AOTStream() Constructor\n" + c.logged + "\nAOTStream() Destructor\n")
        << c.operation << " " << c.nth;
    EXPECT_EQ(client_->OpenBuffers(), 0);
  }
}

TEST_F(DsTest, BuffersAreReleasedRequestFirst) {
  MakeLogging();
  int32_t value = 0;
  // With no attribute stored, the read fails after both buffers exist; the one allocated first,
  // the request, is released first.
  ds_->GetAttribute(kApp, "App:Platform", &value);  // fails at Read
  EXPECT_EQ(client_->ReleasedBuffers(), (std::vector<int>{1, 2}));
}

TEST_F(DsTest, PutAttributeReplacesTheValue) {
  backend_->SetInteger(kApp, "App:Platform", 2);
  ASSERT_EQ(Make(), -1);
  // 0x0C replaces the stored 2, which GetInteger then reads back.
  const int32_t value = 0x0C;
  EXPECT_EQ(ds_->PutAttribute(kApp, "App:Platform", &value), kSuccess);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 0x0C);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(client_->OpenBuffers(), 0);
}

TEST_F(DsTest, PutAttributeFailures) {
  struct Case {
    const char* operation;
    std::string console;
    std::string logged;
  };
  const std::string hex = kFaultHex;
  // Only a ModifyObject failure reaches the console; the earlier steps are only logged.
  const Case cases[] = {
      {"AllocBuf", "", "PutAttribute(int) \nNWDSAllocBuf returned " + hex},
      {"InitBuf", "", "PutAttribute \nNWDSInitBuf returned " + hex},
      {"PutChangeAndVal", "", "DS:PutAttribute \nNWDSPutChangeAndVal returned " + hex + " (-632)"},
      {"ModifyObject", "\nNWDSModifyObject CN=App1.O=NYC, App:Platform returned -632",
       "DS:PutAttribute NWDSModifyObject CN=App1.O=NYC, App:Platform returned -632"},
  };
  for (const Case& c : cases) {
    Reset();
    MakeLogging();
    client_->FailOn(c.operation, 1, kFault);
    const int32_t value = 4;
    EXPECT_EQ(ds_->PutAttribute(kApp, "App:Platform", &value), kFault) << c.operation;
    EXPECT_EQ(Out(), c.console) << c.operation;
    EXPECT_EQ(LogText(), c.logged + "\n") << c.operation;
    // This backend never had App:Platform, so its absence shows that a failed PutAttribute adds
    // nothing.
    EXPECT_FALSE(backend_->HasAttribute(kApp, "App:Platform"));
    EXPECT_EQ(client_->OpenBuffers(), 0);
  }
}

TEST_F(DsTest, AddAttrLogsEvenWithoutLogging) {
  ASSERT_EQ(Make(), -1);
  // Logging was never switched on, yet AddAttr logs the attribute name on each call.
  EXPECT_EQ(ds_->AddAttr(kApp, "App:Platform", kSyntaxInteger, 2), kSuccess);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 2);
  // The attribute already exists, so ModifyObject refuses the second add and AddAttr returns -1;
  // the stored 2 stays.
  EXPECT_EQ(ds_->AddAttr(kApp, "App:Platform", kSyntaxInteger, 2), -1);  // already there
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(LogText(),
            "DS:AddAttr App:Platform\n"
            "DS:AddAttr App:Platform\n"
            "DS:AddAttr Error during NWDSModifyObject() adding attribute\n");
}

TEST_F(DsTest, AddAttrFailures) {
  struct Case {
    const char* operation;
    std::string logged;
  };
  // Each row fails one step of the add; all return -1, print nothing and log the name line
  // followed by the step's error.
  const Case cases[] = {
      {"AllocBuf", "DS:AddAttr Error allocating buffer for attribute add"},
      {"InitBuf", "DS:AddAttr Error during NWDSInitBuf()"},
      {"PutChange", "DS:DS:AddAttr Error during NWDSPutChange()"},
      {"PutAttrVal", "DS:DS:AddAttr Error during NWDSPutAttrVal()"},
      {"ModifyObject", "DS:AddAttr Error during NWDSModifyObject() adding attribute"},
  };
  for (const Case& c : cases) {
    Reset();
    ASSERT_EQ(Make(), -1);
    client_->FailOn(c.operation, 1, kFault);
    EXPECT_EQ(ds_->AddAttr(kApp, "App:Macros", kSyntaxStream, 2), -1) << c.operation;
    EXPECT_EQ(Out(), "");
    EXPECT_EQ(LogText(), "DS:AddAttr App:Macros\n" + c.logged + "\n") << c.operation;
    EXPECT_EQ(client_->OpenBuffers(), 0);
  }
}

TEST_F(DsTest, GetAttributeStreamOpensAnExistingStream) {
  // The explicit length of 10 keeps the "\r\n" at the end of the stored stream.
  backend_->SetStream(kApp, "App:Inventory", std::string("AOT FILE\r\n", 10));
  MakeLogging();
  std::unique_ptr<StreamDescriptor> descriptor;
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Inventory", &descriptor, 0, true), kSuccess);
  ASSERT_NE(descriptor, nullptr);
  int32_t number = descriptor->Number();
  // The descriptor number is 3 or more; the last log line prints it both in hex (via Hex) and in
  // decimal.
  EXPECT_GE(number, 3);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(LogText(),
            "DS:GetAttributeStream SYN_STREAM\n"
            "DS:GetAttribute NWDSOpenStream App:Inventory returned 0 (0)\n"
            "DS:GetAttributeStream  _open_osfhandle (App:Inventory) returned " +
                Hex(number) + " (" + std::to_string(number) + ")\n");
  char data[16];
  // The read returns all ten stored bytes; the later write goes after them.
  ASSERT_EQ(descriptor->Read(data, sizeof data), 10);
  EXPECT_EQ(std::string(data, 10), std::string("AOT FILE\r\n", 10));
  descriptor->Write("\n\r", 2);
  descriptor->Close();
  // Close writes the stream back, so the stored value is the ten bytes followed by the two written
  // ones, '\n' (10) then '\r' (13).
  EXPECT_EQ(backend_->GetStream(kApp, "App:Inventory"),
            (std::vector<uint8_t>{'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E', 13, 10, 10, 13}));
  EXPECT_EQ(client_->OpenBuffers(), 0);
}

TEST_F(DsTest, GetAttributeStreamCreatesAMissingAttribute) {
  ASSERT_EQ(Make(), -1);
  std::unique_ptr<StreamDescriptor> descriptor;
  // With `create`, the missing attribute is added and then opened; the AddAttr line is logged even
  // though logging is off.
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Inventory", &descriptor, 0, true), kSuccess);
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(Out(), "");
  EXPECT_EQ(LogText(), "DS:AddAttr App:Inventory\n");
  EXPECT_EQ(backend_->GetStream(kApp, "App:Inventory"), std::vector<uint8_t>{});
  // Read runs twice, once before and once after the add.
  EXPECT_EQ(client_->CallCount("Read"), 2);
}

TEST_F(DsTest, GetAttributeStreamWithoutCreateReportsTheMissingAttribute) {
  ASSERT_EQ(Make(), -1);
  std::unique_ptr<StreamDescriptor> descriptor;
  // Without `create`, the read's code is returned, the descriptor stays null, nothing is added,
  // and the message shows the code in hex and in decimal.
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Inventory", &descriptor, 0, false),
            kErrNoSuchAttribute);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_EQ(Out(), "\nNWDSRead CN=App1.O=NYC, App:Inventory returned FFFFFDA5 (-603)");
  EXPECT_FALSE(backend_->HasAttribute(kApp, "App:Inventory"));
}

TEST_F(DsTest, GetAttributeStreamAddsTheMissingValue) {
  // The attribute exists but has no value, so the first open is refused with -602, logged, and the
  // value is added before a second open.
  backend_->AddAttributeWithoutValue(kApp, "App:Macros");
  MakeLogging();
  std::unique_ptr<StreamDescriptor> descriptor;
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Macros", &descriptor, 0, true), kSuccess);
  ASSERT_NE(descriptor, nullptr);
  int32_t number = descriptor->Number();
  EXPECT_EQ(LogText(),
            "DS:GetAttributeStream SYN_STREAM\n"
            "DS:GetAttribute NWDSOpenStream App:Macros returned FFFFFDA6 (-602)\n"
            "DS:AddAttr App:Macros\n"
            "DS:GetAttributeStream  _open_osfhandle (App:Macros) returned " +
                Hex(number) + " (" + std::to_string(number) + ")\n");
  EXPECT_EQ(client_->CallCount("OpenStream"), 2);
}

TEST_F(DsTest, GetAttributeStreamWhenTheSecondOpenFails) {
  backend_->AddAttributeWithoutValue(kApp, "App:Macros");
  MakeLogging();
  // The second open fails, yet the call still returns 0 with no descriptor stored; the log shows 0
  // (0) as the number. Callers go by the descriptor alone.
  client_->FailOn("OpenStream", 2, kFault);
  std::unique_ptr<StreamDescriptor> descriptor;
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Macros", &descriptor, 0, true), kSuccess);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_NE(LogText().find("DS:GetAttributeStream  _open_osfhandle (App:Macros) returned 0 (0)\n"),
            std::string::npos);
}

TEST_F(DsTest, GetAttributeStreamOfAnotherSyntax) {
  // An integer attribute is not a stream: -1, with no OpenStream call, nothing printed, and no log
  // entry even with logging on.
  backend_->SetInteger(kApp, "App:Platform", 1);
  MakeLogging();
  std::unique_ptr<StreamDescriptor> descriptor;
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Platform", &descriptor, 0, true), -1);
  EXPECT_EQ(descriptor, nullptr);
  EXPECT_EQ(Out(), "");
  EXPECT_FALSE(LogExists());
  EXPECT_EQ(client_->OpenBuffers(), 0);
  EXPECT_EQ(client_->CallCount("OpenStream"), 0);
}

TEST_F(DsTest, GetAttributeStreamFailures) {
  struct Case {
    const char* operation;
    int nth;
    std::string console;
    std::string logged;
  };
  const std::string hex = kFaultHex;
  // As with GetAttribute, a failure of the first AllocBuf is only logged and one of the second is
  // also printed; every row returns the injected code.
  const Case cases[] = {
      {"AllocBuf", 1, "", "DeleteAuditFile \nNWDSAllocBuf returned " + hex},
      {"InitBuf", 1, "", "DeleteAuditFile \nNWDSInitBuf returned " + hex},
      {"AllocBuf", 2, "\nNWDSAllocBuf returned " + hex,
       "DS:GetAttribute \nNWDSAllocBuf returned " + hex},
      {"Read", 1, "\nNWDSRead CN=App1.O=NYC, App:Inventory returned " + hex + " (-632)",
       "DS:GetAttribute NWDSRead CN=App1.O=NYC, App:Inventory returned " + hex + " (-632)"},
      {"GetAttrCount", 1, "", "DS:GetAttribute \nNWDSGetAttrCount returned " + hex},
      {"GetAttrName", 1, "", "DS:GetAttribute \nNWDSGetAttrName returned " + hex + " (-632)"},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->SetStream(kApp, "App:Inventory", "AOT FILE");
    MakeLogging();
    client_->FailOn(c.operation, c.nth, kFault);
    std::unique_ptr<StreamDescriptor> descriptor;
    EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Inventory", &descriptor, 0, true), kFault)
        << c.operation;
    EXPECT_EQ(descriptor, nullptr);
    EXPECT_EQ(Out(), c.console) << c.operation << " " << c.nth;
    EXPECT_EQ(LogText(), c.logged + "\n") << c.operation << " " << c.nth;
    EXPECT_EQ(client_->OpenBuffers(), 0);
  }
}

TEST_F(DsTest, GetAttributeStreamSecondReadFailure) {
  ASSERT_EQ(Make(), -1);
  // The attribute is missing, so a second read follows the add; its failure code is what the call
  // returns.
  client_->FailOn("Read", 2, kErrNoSuchEntry);
  std::unique_ptr<StreamDescriptor> descriptor;
  EXPECT_EQ(ds_->GetAttributeStream(kApp, "App:Inventory", &descriptor, 0, true), kErrNoSuchEntry);
  EXPECT_EQ(Out(), "\nNWDSRead CN=App1.O=NYC, App:Inventory returned FFFFFDA7 (-601)");
}

// --- Search ---

class DsSearchTest : public DsTest {
 protected:
  // Records each name in the order handled; the search does not use the true it returns.
  DS::Handler Recorder() {
    return [this](const std::string& name) {
      handled_.push_back(name);
      return true;
    };
  }

  // By default the search covers O=NYC, matches every name and stays in the container (scope 1).
  int Run(std::string_view container = "O=NYC", std::string_view pattern = "*", int32_t scope = 1) {
    return ExitStatusOf([&] { ds_->SubTree(container, pattern, Recorder(), scope); });
  }

  std::vector<std::string> handled_;
};

TEST_F(DsSearchTest, NoMatch) {
  MakeLogging();
  EXPECT_EQ(Run("O=NYC", "Nothing*"), -1);
  // An empty result still prints the header and a count of 0, and the search buffers 1 and 2 and
  // its filter are released.
  EXPECT_EQ(Out(), "\nSearching subtree O=NYC\nTotal objects found in search: 0");
  EXPECT_EQ(LogText(), "SubTree() Total objects found in search: 0\n");
  EXPECT_TRUE(handled_.empty());
  EXPECT_EQ(client_->OpenBuffers(), 0);
  EXPECT_EQ(client_->OpenFilters(), 0);
  EXPECT_EQ(client_->ReleasedBuffers(), (std::vector<int>{1, 2}));
}

TEST_F(DsSearchTest, ScopeOneStaysInTheContainer) {
  // Deep sits under OU=Apps, one level down, so only scope 2 reaches it.
  backend_->AddObject("CN=Deep.OU=Apps.O=NYC");
  ASSERT_EQ(Make(), -1);
  EXPECT_EQ(Run("O=NYC", "*", 1), -1);
  EXPECT_EQ(handled_, (std::vector<std::string>{kApp, kApp2}));
  EXPECT_EQ(Out(),
            "\nSearching subtree O=NYC\nTotal objects found in search: 2"
            "\nProcessing CN=App1.O=NYC:\n\n\nProcessing CN=App2.O=NYC:\n\n");
  handled_.clear();
  EXPECT_EQ(Run("O=NYC", "*", 2), -1);
  EXPECT_EQ(handled_, (std::vector<std::string>{kApp, kApp2, "CN=Deep.OU=Apps.O=NYC"}));
}

TEST_F(DsSearchTest, SeveralBatchesEveryObjectOnce) {
  std::vector<std::string> added = {kApp, kApp2};
  for (int i = 0; i < 60; ++i) {
    // Each filler name is 171 or 172 characters, depending on whether i has one digit or two.
    added.push_back("CN=App" + std::to_string(i) + std::string(150, 'z') + ".OU=Apps.O=NYC");
    backend_->AddObject(added.back());
  }
  // The batches as 4096-byte result buffers hold them: 4 bytes and the name each.
  std::vector<std::vector<std::string>> batches(1);
  size_t used = 0;
  for (const std::string& name : added) {
    // Worked example: App1 and App2 take 17 bytes each, App0 to App9 fillers 175 each and the rest
    // 176. The first batch holds the two short names and 23 fillers (4072 bytes), the second 23
    // fillers, the third the last 14.
    if (used + 4 + name.size() > 4096) {
      batches.emplace_back();
      used = 0;
    }
    batches.back().push_back(name);
    used += 4 + name.size();
  }
  ASSERT_GE(batches.size(), 3u);
  std::string expected = "\nSearching subtree O=NYC";
  for (const auto& batch : batches) {
    // Each batch prints its own count line before the objects it holds.
    expected += "\nTotal objects found in search: " + std::to_string(batch.size());
    for (const std::string& name : batch) expected += "\nProcessing " + name + ":\n\n";
  }
  ASSERT_EQ(Make(), -1);
  EXPECT_EQ(Run("O=NYC", "App*", 2), -1);
  EXPECT_EQ(Out(), expected);
  // Across the batches every object is handled exactly once, in the order it was added.
  EXPECT_EQ(handled_, added);
}

TEST_F(DsSearchTest, SetUpFailuresEndTheRunWithStatus1) {
  struct Case {
    const char* operation;
    int nth;
    std::string text;
  };
  const std::string hex = kFaultHex;
  // Every failure while the search is being set up ends the run with status 1; its message is
  // printed and logged under "SubTree()", no handler runs, and no buffer or filter is left open.
  const Case cases[] = {
      {"AllocBuf", 1, "NWDSAllocBuf: Error " + hex},
      {"InitBuf", 1, "NWDSInitBuf: Error " + hex},
      {"AllocBuf", 2, "NWDSAllocBuf: Error " + hex},
      {"AllocFilter", 1, "NWDSAllocFilter: Error " + hex},
      {"AddFilterToken", 1, "NWDSAddFilterToken: Error " + hex},
      {"AddFilterToken", 2, "NWDSAddFilterToken: Error " + hex},
      {"AddFilterToken", 3, "NWDSAssFilterToken: Error " + hex},
      {"AddFilterToken", 4, "NWDSAddFilterToken: Error " + hex},
      {"AddFilterToken", 7, "NWDSAddFilterToken: Error " + hex},
      {"AddFilterToken", 8, "NWDSAddFilterToken: Error " + hex},
      {"PutFilter", 1, "NWDSPutFilter: Error " + hex},
  };
  for (const Case& c : cases) {
    Reset();
    MakeLogging();
    client_->FailOn(c.operation, c.nth, kFault);
    EXPECT_EQ(Run(), base::kExitRunFailure) << c.operation << " " << c.nth;
    EXPECT_EQ(Out(), "\n" + c.text) << c.operation << " " << c.nth;
    EXPECT_EQ(LogText(), "SubTree() " + c.text + "\n");
    EXPECT_TRUE(handled_.empty());
    EXPECT_EQ(client_->OpenBuffers(), 0) << c.operation << " " << c.nth;
    EXPECT_EQ(client_->OpenFilters(), 0) << c.operation << " " << c.nth;
  }
}

TEST_F(DsSearchTest, SearchFailureOnTheFirstBatch) {
  ASSERT_EQ(Make(), -1);
  // O=Nowhere does not exist, so the first Search fails with -601 and the run ends with status 1.
  EXPECT_EQ(Run("O=Nowhere"), base::kExitRunFailure);
  EXPECT_EQ(Out(), "\nSearching subtree O=Nowhere\nNWDSSearch: Error: FFFFFDA7 (-601)");
  EXPECT_EQ(client_->OpenBuffers(), 0);
}

TEST_F(DsSearchTest, SearchFailureOnALaterBatchKeepsTheEarlierWork) {
  for (int i = 0; i < 40; ++i) {
    // Forty names of over 200 characters need more than one 4096-byte batch.
    backend_->AddObject("CN=Big" + std::to_string(i) + std::string(200, 'q') + ".O=NYC");
  }
  ASSERT_EQ(Make(), -1);
  client_->FailOn("Search", 2, kErrTransportFailure);
  // The second Search fails: the first batch's objects have been handled, the rest have not, and
  // the search error is the last console text.
  EXPECT_EQ(Run("O=NYC", "Big*"), base::kExitRunFailure);
  EXPECT_FALSE(handled_.empty());
  EXPECT_LT(handled_.size(), 40u);
  const std::string tail = "\nNWDSSearch: Error: FFFFFD8F (-625)";
  ASSERT_GE(Out().size(), tail.size());
  EXPECT_EQ(Out().substr(Out().size() - tail.size()), tail);
  EXPECT_EQ(client_->OpenBuffers(), 0);
}

TEST_F(DsSearchTest, ObjectCountFailureTreatsTheBatchAsEmpty) {
  for (int i = 0; i < 30; ++i) {
    backend_->AddObject("CN=Big" + std::to_string(i) + std::string(200, 'q') + ".O=NYC");
  }
  MakeLogging();
  // The count of the first batch fails and 0 is used, so that batch's objects are skipped; later
  // batches are handled, through Big29.
  client_->FailOn("GetObjectCount", 1, kFault);
  EXPECT_EQ(Run("O=NYC", "Big*"), -1);
  const std::string start =
      "\nSearching subtree O=NYC\nNWDSGetObjectCount: Error FFFFFD88 - Value of 0 used"
      "\nTotal objects found in search: 0\nTotal objects found in search: ";
  EXPECT_EQ(Out().substr(0, start.size()), start);
  ASSERT_FALSE(handled_.empty());
  EXPECT_EQ(handled_.back(), "CN=Big29" + std::string(200, 'q') + ".O=NYC");
  const std::string logStart =
      "SubTree() NWDSGetObjectCount: Error FFFFFD88 - Value of 0 used\n"
      "SubTree() Total objects found in search: 0\n";
  EXPECT_EQ(LogText().substr(0, logStart.size()), logStart);
}

TEST_F(DsSearchTest, UnreadableNameIsOnlyLogged) {
  for (bool logging : {false, true}) {
    Reset();
    backend_->AddObject("CN=App3.O=NYC");
    ASSERT_EQ(Make(), -1);
    ds_->SetLogging(logging ? 1 : 0);
    console_->Clear();
    // The second name read fails: that object is skipped, and the failure is logged only when
    // logging is on, never printed.
    client_->FailOn("GetObjectName", 2, kFault);
    EXPECT_EQ(Run(), -1);
    // The failed read hands out no name; the loop still asks three times.
    EXPECT_EQ(client_->CallCount("GetObjectName"), 3);
    EXPECT_EQ(handled_, (std::vector<std::string>{kApp, kApp2}));
    EXPECT_EQ(Out(),
              "\nSearching subtree O=NYC\nTotal objects found in search: 3"
              "\nProcessing CN=App1.O=NYC:\n\n\nProcessing CN=App2.O=NYC:\n\n");
    if (logging) {
      EXPECT_EQ(LogText(),
                "SubTree() Total objects found in search: 3\n"
                "SubTree() NWDSGetObjectName: Error FFFFFD88\n");
    } else {
      // With logging off, the failed name read writes nothing, so no log file exists.
      EXPECT_FALSE(LogExists());
    }
    handled_.clear();
  }
}

TEST_F(DsSearchTest, EachHandlerCallRunsInsideAUnit) {
  ASSERT_EQ(Make(), -1);
  std::vector<bool> inUnit;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string&) {
        // The backend sees an open unit during the handler call and none after SubTree returns.
        inUnit.push_back(backend_->InUnit());
        return true;
      },
      1);
  EXPECT_EQ(inUnit, std::vector<bool>{true});
  EXPECT_FALSE(backend_->InUnit());
}

TEST_F(DsSearchTest, ConcurrentChangeRunsTheHandlerAgain) {
  ASSERT_EQ(Make(), -1);
  // The first two unit ends report a concurrent change, so the handler runs three times.
  backend_->FailEndUnits(2);
  int calls = 0;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string& name) {
        ++calls;
        ds_->AddAttr(name, "App:Platform", kSyntaxInteger, calls);
        return true;
      },
      1);
  // Only the third run's write (3) is applied, and the console shows one Processing block however
  // often the object runs.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 3);
  EXPECT_EQ(Out(),
            "\nSearching subtree O=NYC\nTotal objects found in search: 1"
            "\nProcessing CN=App1.O=NYC:\n\n");
}

TEST_F(DsSearchTest, PersistentConcurrentChangeKeepsTheOtherChange) {
  MakeLogging();
  // A zero budget leaves only the three fixed reruns: four handler calls, then SubTree gives up on
  // the object.
  ds_->conflictBudget = std::chrono::milliseconds(0);
  // Each refused end also stores the other client's 99, which stays as the final value.
  backend_->FailEndUnits(
      10, [](MemoryBackend& backend) { backend.SetInteger(kApp, "App:Platform", 99); });
  int calls = 0;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string& name) {
        ++calls;
        const int32_t mine = 5;
        ds_->PutAttribute(name, "App:Platform", &mine);
        return true;
      },
      1);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 99);
  const std::string message =
      "\nObject CN=App1.O=NYC was changed by another client at the same time; it keeps the "
      "other change and this run's change was not applied";
  EXPECT_EQ(Out(),
            "\nSearching subtree O=NYC\nTotal objects found in search: 1"
            "\nProcessing CN=App1.O=NYC:\n\n" +
                message);
  // The give-up message goes to the console and to the log, and unitsGivenUp counts the object.
  EXPECT_EQ(LogText(), "SubTree() Total objects found in search: 1\nSubTree() " + message + "\n");
  EXPECT_EQ(ds_->unitsGivenUp, 1);
}

// A unit whose connection was lost (and made again) is run again from a
// fresh read, as after a conflict.
TEST_F(DsSearchTest, ALostConnectionRunsTheHandlerAgain) {
  ASSERT_EQ(Make(), -1);
  // Two lost connections at the unit end, then success: the third run's write (3) is applied.
  backend_->FailNext("EndUnit", kErrConnectionLost, 2);
  int calls = 0;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string& name) {
        ++calls;
        const int32_t mine = calls;
        ds_->PutAttribute(name, "App:Platform", &mine);
        return true;
      },
      1);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 3);
  // A lost connection is not counted as a conflict given up.
  EXPECT_EQ(ds_->unitsGivenUp, 0);
  EXPECT_EQ(Out(), "\nSearching subtree O=NYC\nTotal objects found in search: 1"
                   "\nProcessing CN=App1.O=NYC:\n\n");
}

TEST_F(DsSearchTest, AConnectionLostAgainAndAgainFailsTheObjectWithItsOwnMessage) {
  ASSERT_EQ(Make(), -1);
  ds_->conflictBudget = std::chrono::milliseconds(0);
  // With a zero budget, ten losses outlast the first run plus three reruns, so the object fails
  // after four calls.
  backend_->FailNext("EndUnit", kErrConnectionLost, 10);
  std::vector<std::pair<std::string, bool>> settled;
  ds_->SetUnitSettled(
      [&settled](const std::string& name, bool saved) { settled.emplace_back(name, saved); });
  int calls = 0;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string& name) {
        ++calls;
        const int32_t mine = 5;
        ds_->PutAttribute(name, "App:Platform", &mine);
        return true;
      },
      1);
  EXPECT_EQ(calls, 4);
  // The object is reported with the lost-connection message, not the conflict one, and
  // unitsGivenUp stays 0; the listener is told once, with saved false.
  EXPECT_EQ(ds_->unitsGivenUp, 0);
  EXPECT_EQ(settled, (std::vector<std::pair<std::string, bool>>{{kApp, false}}));
  EXPECT_EQ(Out(), "\nSearching subtree O=NYC\nTotal objects found in search: 1"
                   "\nProcessing CN=App1.O=NYC:\n\n"
                   "\nSaving CN=App1.O=NYC: the connection to the directory was lost before it "
                   "answered; the change may or may not have been applied");
}

TEST_F(DsSearchTest, ReRunsGoOnWhileOtherClientsKeepWinning) {
  ASSERT_EQ(Make(), -1);
  // The default budget of 120000 ms applies here, so reruns go on past the first three while the
  // other client keeps winning.
  backend_->SetInteger(kApp, "App:Platform", 1);
  backend_->FailEndUnits(
      12, [](MemoryBackend& backend) { backend.SetInteger(kApp, "App:Platform", 99); });
  int calls = 0;
  ds_->SubTree(
      "O=NYC", "App1",
      [&](const std::string& name) {
        ++calls;
        int32_t platform = 0;
        ds_->GetAttribute(name, "App:Platform", &platform);
        // Each run reads before it writes, so the applied value is 99 | 4 = 103, the other
        // client's value with this run's bit added.
        const int32_t mine = platform | 4;
        ds_->PutAttribute(name, "App:Platform", &mine);
        return true;
      },
      1);
  EXPECT_EQ(calls, 13);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 99 | 4);
  EXPECT_EQ(ds_->unitsGivenUp, 0);
  EXPECT_EQ(Out(), "\nSearching subtree O=NYC\nTotal objects found in search: 1"
                   "\nProcessing CN=App1.O=NYC:\n\n");
}

TEST_F(DsSearchTest, FailedUnitLeavesTheObjectAndGoesOn) {
  ASSERT_EQ(Make(), -1);
  // Each FailNext arms the next call of that operation. App1's BeginUnit takes the access fault
  // before any EndUnit runs, so the EndUnit fault falls on App2.
  backend_->FailNext("EndUnit", kFault);
  backend_->FailNext("BeginUnit", kErrNoAccess);
  EXPECT_EQ(Run(), -1);
  // App1: BeginUnit refused, handler not called; App2: EndUnit refused.
  EXPECT_EQ(handled_, std::vector<std::string>{kApp2});
  EXPECT_EQ(Out(),
            "\nSearching subtree O=NYC\nTotal objects found in search: 2"
            "\nProcessing CN=App1.O=NYC:\n\n"
            "\nSaving CN=App1.O=NYC failed: FFFFFD60 (-672); the object was left unchanged"
            "\nProcessing CN=App2.O=NYC:\n\n"
            "\nSaving CN=App2.O=NYC failed: FFFFFD88 (-632); the object was left unchanged");
}

// A lock held past its wait, a time limit or a lost server would fail every
// later object too: the run ends at the first, with status 1.
TEST_F(DsSearchTest, DirectoryThatCannotGoOnEndsTheRun) {
  struct Case {
    const char* where;
    Code code;
    const char* reason;
  } cases[] = {
      {"BeginUnit", kErrBusy, "the directory stayed busy past the wait limit (a store: another process held its write lock for 30 s)"},
      {"EndUnit", kErrTimeLimit, "the directory gave no answer within the time limit"},
      {"EndUnit", kErrTransportFailure, "the directory server cannot be reached"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // No Reset here: the backend and the client carry over between rows, and only a new console
    // and DS are made.
    ASSERT_EQ(Make(), -1);
    handled_.clear();
    backend_->FailNext(c.where, c.code);
    // Each of these codes ends the run at App1 with status 1; a failing EndUnit comes after the
    // handler ran, a failing BeginUnit before it.
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(handled_.size(), std::string(c.where) == "EndUnit" ? 1u : 0u);
    EXPECT_EQ(Out(),
              "\nSearching subtree O=NYC\nTotal objects found in search: 2"
              "\nProcessing CN=App1.O=NYC:\n\n");
    // The reason for ending goes to standard error, after the Processing block already on the
    // console.
    EXPECT_EQ(console_->Err(), std::string("quorbix: the run ends at CN=App1.O=NYC: ") +
                                   c.reason +
                                   "; the objects handled before it keep their changes\n");
    EXPECT_EQ(client_->OpenBuffers(), 0);
  }
}

TEST_F(DsSearchTest, LongObjectNamesAreCutInMessages) {
  const std::string name = "CN=" + std::string(300, 'L') + ".O=NYC";
  backend_->AddObject(name);
  ASSERT_EQ(Make(), -1);
  // A BeginUnit failure skips the handler, and the run goes on without ending.
  backend_->FailNext("BeginUnit", kFault);
  EXPECT_EQ(Run("O=NYC", "LLL*"), -1);
  // The Saving message is cut to 255 characters, while the Processing line carries the whole
  // 310-character name.
  const std::string saving =
      ("\nSaving " + name + " failed: FFFFFD88 (-632); the object was left unchanged")
          .substr(0, 255);
  const std::string expected =
      "\nSearching subtree O=NYC\nTotal objects found in search: 1"
      "\nProcessing " +
      name + ":\n\n" + saving;
  EXPECT_EQ(Out(), expected);
}

TEST_F(DsSearchTest, HandlerEndingTheRunReleasesTheSearch) {
  ASSERT_EQ(Make(), -1);
  int status = ExitStatusOf([&] {
    ds_->SubTree(
        "O=NYC", "*",
        [](const std::string&) -> bool { throw base::ExitRequest{base::kExitRunFailure}; }, 1);
  });
  EXPECT_EQ(status, base::kExitRunFailure);
  EXPECT_EQ(client_->OpenBuffers(), 0);
  EXPECT_EQ(client_->OpenFilters(), 0);
}

// --- Write-back in the background ---

// Twelve objects under O=NYC (App1 to App12): more than the units a search
// keeps in flight, so that outcomes arrive while later objects are handled.
class DsWriteBackTest : public DsSearchTest {
 protected:
  // Ten more objects, App3 to App12, are added in SetUp after the two the base fixture starts
  // with.
  static constexpr int kObjects = 12;
  // Runs inside each handler call, before the unit ends; `run` counts the
  // handler calls on `name` from 1.
  using Arm = std::function<void(MemoryBackend&, const std::string& name, int run)>;

  void SetUp() override {
    // The base SetUp builds the backend with App1 and App2; the members kept across fixtures are
    // emptied.
    DsSearchTest::SetUp();
    handled_.clear();
    runs_.clear();
    for (int i = 3; i <= kObjects; ++i) backend_->AddObject(App(i));
  }

  static std::string App(int i) { return "CN=App" + std::to_string(i) + ".O=NYC"; }
  static std::string Processing(const std::string& name) {
    return "\nProcessing " + name + ":\n\n";
  }
  static std::string Conflict(const std::string& name) {
    return "\nObject " + name +
           " was changed by another client at the same time; it keeps the other change and "
           "this run's change was not applied";
  }

  // Searches `container`; each handler call stores the number of its run in
  // the object's App:Platform.
  int Search(const Arm& arm = {}, std::string_view container = "O=NYC") {
    // No budget: a conflict on every run gives up after the three reruns.
    ds_->conflictBudget = std::chrono::milliseconds(0);
    return ExitStatusOf([&] {
      // The handler records the name, counts the run, lets `arm` set up faults for this run, then
      // writes the run number, so the final App:Platform shows which run was applied.
      ds_->SubTree(
          container, "*",
          [&](const std::string& name) {
            handled_.push_back(name);
            const int32_t run = ++runs_[name];
            if (arm) arm(*backend_, name, run);
            ds_->PutAttribute(name, "App:Platform", &run);
            return true;
          },
          1);
    });
  }

  // Every outcome was taken, and a unit outside a search answers at once
  // again (the search put the depth back to 0).
  void ExpectNothingLeftInFlight() {
    std::string object;
    Code outcome = kSuccess;
    // No outcome may remain to be collected; `object` names the leftover one if there is one.
    EXPECT_FALSE(backend_->NextUnitOutcome(true, &object, &outcome)) << object;
    // A unit outside a search must end at once with success.
    ASSERT_EQ(client_->BeginUnit(ds_->context, kApp), kSuccess);
    EXPECT_EQ(client_->EndUnit(ds_->context, kApp), kSuccess);
  }

  std::map<std::string, int> runs_;
};

TEST_F(DsWriteBackTest, EveryChangeIsAppliedAndTheConsoleIsAsWithoutIt) {
  std::vector<std::string> all;
  std::string expected = "\nSearching subtree O=NYC\nTotal objects found in search: 12";
  for (int i = 1; i <= kObjects; ++i) {
    all.push_back(App(i));
    expected += Processing(App(i));
  }
  for (bool background : {false, true}) {
    Reset();
    // The same search is done with outcomes learnt at once and with write-back in the background;
    // the console, the handler order and the stored values must match.
    if (background) backend_->WriteBackInBackground();
    ASSERT_EQ(Make(), -1);
    EXPECT_EQ(Search(), -1) << background;
    EXPECT_EQ(Out(), expected) << background;
    EXPECT_EQ(handled_, all) << background;
    for (const std::string& name : all) {
      EXPECT_EQ(backend_->GetInteger(name, "App:Platform"), 1) << name << " " << background;
    }
    // Two unit-depth calls per search: one sets the depth when the search starts, one puts it back
    // to 0 when it ends.
    EXPECT_EQ(client_->CallCount("SetUnitDepth"), 2) << background;
    ExpectNothingLeftInFlight();
  }
}

TEST_F(DsWriteBackTest, LateOutcomeOfAUnit) {
  auto other = [](const std::string& name) {
    return [name](MemoryBackend& backend) { backend.SetInteger(name, "App:Version", 7); };
  };
  auto processing = [](std::initializer_list<int> order) {
    std::string text;
    for (int i : order) text += Processing(App(i));
    return text;
  };
  struct Case {
    const char* name;
    int target;
    Arm arm;
    std::string console;  // after the line with the object count
    int runs;
    std::optional<int32_t> platform;  // the target's, at the end
    std::optional<int32_t> version;   // set by the other client
  };
  // In each row the target's first unit is refused at its end and the outcome arrives late;
  // `console` shows where its rerun or failure lands among the other objects' Processing blocks.
  const Case cases[] = {
      {"conflict learnt eight units later", 1,
       [&](MemoryBackend& backend, const std::string& name, int run) {
         // Only the first run conflicts, so App1 runs again after App8 and its second run's write
         // (2) is applied, next to the other client's version 7.
         if (run == 1) backend.FailEndUnits(1, other(name));
       },
       processing({1, 2, 3, 4, 5, 6, 7, 8, 1, 9, 10, 11, 12}), 2, 2, 7},
      {"conflict learnt when the search ends", 11,
       [&](MemoryBackend& backend, const std::string& name, int run) {
         // App11's outcome is only learnt as the search ends, so its rerun follows App12.
         if (run == 1) backend.FailEndUnits(1, other(name));
       },
       processing({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 11}), 2, 2, 7},
      {"conflict on every run", 1,
       [&](MemoryBackend& backend, const std::string& name, int) {
         // Every run conflicts, so with a zero budget App1 runs four times: once in order, once
         // after App8, twice after App12. It ends with no platform value and the conflict message.
         backend.FailEndUnits(1, other(name));
       },
       processing({1, 2, 3, 4, 5, 6, 7, 8, 1, 9, 10, 11, 12, 1, 1}) + Conflict(App(1)), 4,
       std::nullopt, 7},
      {"failure other than a conflict", 1,
       [&](MemoryBackend& backend, const std::string&, int run) {
         // A failure that is not a conflict is reported where its outcome arrives, after App8, and
         // the object is not run again.
         if (run == 1) backend.FailNext("EndUnit", kFault);
       },
       processing({1, 2, 3, 4, 5, 6, 7, 8}) + "\nSaving CN=App1.O=NYC failed: " + kFaultHex +
           " (-632); the object was left unchanged" + processing({9, 10, 11, 12}),
       1, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    Reset();
    backend_->WriteBackInBackground();
    ASSERT_EQ(Make(), -1);
    const std::string target = App(c.target);
    EXPECT_EQ(Search([&](MemoryBackend& backend, const std::string& name, int run) {
                // The row's faults are armed only on its target; every other object must run once
                // and keep its write of 1.
                if (name == target) c.arm(backend, name, run);
              }),
              -1)
        << c.name;
    EXPECT_EQ(Out(), "\nSearching subtree O=NYC\nTotal objects found in search: 12" + c.console)
        << c.name;
    EXPECT_EQ(runs_[target], c.runs) << c.name;
    EXPECT_EQ(backend_->GetInteger(target, "App:Platform"), c.platform) << c.name;
    EXPECT_EQ(backend_->GetInteger(target, "App:Version"), c.version) << c.name;
    for (int i = 1; i <= kObjects; ++i) {
      if (i == c.target) continue;
      EXPECT_EQ(runs_[App(i)], 1) << c.name << " " << i;
      EXPECT_EQ(backend_->GetInteger(App(i), "App:Platform"), 1) << c.name << " " << i;
      EXPECT_FALSE(backend_->HasAttribute(App(i), "App:Version")) << c.name << " " << i;
    }
    ExpectNothingLeftInFlight();
  }
}

TEST_F(DsWriteBackTest, SearchEndingEarlyStillReportsThePendingOutcomes) {
  // Three short names and fillers of about 1200 bytes: the first result batch
  // (4096 bytes) holds the short ones and three fillers, so a second Search
  // follows, and it fails while all six units are pending.
  const std::string container = "OU=Early.O=NYC";
  const std::string conflicted = "CN=Conflicted." + container;
  const std::string broken = "CN=Broken." + container;
  const std::string saved = "CN=Saved." + container;
  std::vector<std::string> firstBatch = {conflicted, broken, saved};
  for (const std::string& name : firstBatch) backend_->AddObject(name);
  for (int i = 0; i < 6; ++i) {
    const std::string filler =
        "CN=Filler" + std::to_string(i) + std::string(1200, 'f') + "." + container;
    backend_->AddObject(filler);
    if (i < 3) firstBatch.push_back(filler);
  }
  backend_->WriteBackInBackground();
  ASSERT_EQ(Make(), -1);
  // The second Search call fails after the first batch of six has been handled, so the run ends
  // with status 1 while their units are still pending.
  client_->FailOn("Search", 2, kErrTransportFailure);
  const int status = Search(
      [&](MemoryBackend& backend, const std::string& name, int) {
        if (name == conflicted) {
          backend.FailEndUnits(
              1, [&](MemoryBackend& b) { b.SetInteger(conflicted, "App:Version", 7); });
        }
        // The conflicted and broken units are armed here, inside their own handler calls.
        if (name == broken) backend.FailNext("EndUnit", kFault);
      },
      container);
  EXPECT_EQ(status, base::kExitRunFailure);
  std::string expected = "\nSearching subtree " + container + "\nTotal objects found in search: 6";
  for (const std::string& name : firstBatch) expected += Processing(name);
  // The pending outcomes are reported after the search error: the conflict (not run again, since
  // the run is ending) and then the broken unit's failure.
  expected += "\nNWDSSearch: Error: FFFFFD8F (-625)" + Conflict(conflicted) + "\nSaving " +
              broken + " failed: " + kFaultHex + " (-632); the object was left unchanged";
  EXPECT_EQ(Out(), expected);
  EXPECT_EQ(handled_, firstBatch);  // the conflicted unit was not run again
  EXPECT_FALSE(backend_->HasAttribute(conflicted, "App:Platform"));
  EXPECT_EQ(backend_->GetInteger(conflicted, "App:Version"), 7);
  EXPECT_FALSE(backend_->HasAttribute(broken, "App:Platform"));
  // Index 2 onward, from Saved through the three fillers, had their writes applied.
  for (size_t i = 2; i < firstBatch.size(); ++i) {
    EXPECT_EQ(backend_->GetInteger(firstBatch[i], "App:Platform"), 1) << i;
  }
  EXPECT_EQ(client_->OpenBuffers(), 0);
  ExpectNothingLeftInFlight();
}

// When the outcome of a unit can no longer be learnt, the user hears that
// the object's change may not have been applied; no unit is dropped silently.
TEST_F(DsSearchTest, AnOutcomeThatCannotBeLearntIsReported) {
  backend_->WriteBackInBackground();
  ASSERT_EQ(Make(), -1);
  // Every attempt to learn an outcome fails with a bad-handle code, so no unit's result is ever
  // known.
  client_->FailOn("NextUnitOutcome", 1, kErrBadHandle, FaultInjectingClient::kEveryCall);
  EXPECT_EQ(Run(), -1);
  EXPECT_EQ(handled_, (std::vector<std::string>{kApp, kApp2}));
  // Each unit is reported after all the handling, in order, as given no answer, with the code in
  // hex and decimal.
  EXPECT_EQ(Out(),
            "\nSearching subtree O=NYC\nTotal objects found in search: 2"
            "\nProcessing CN=App1.O=NYC:\n\n\nProcessing CN=App2.O=NYC:\n\n"
            "\nSaving CN=App1.O=NYC: the directory gave no answer: FFFFFED2 (-302); the change "
            "may not have been applied"
            "\nSaving CN=App2.O=NYC: the directory gave no answer: FFFFFED2 (-302); the change "
            "may not have been applied");
}

}  // namespace
}  // namespace quorbix::directory
