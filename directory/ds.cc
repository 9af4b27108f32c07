#include "directory/ds.h"

#include <string.h>  // explicit_bzero

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <random>
#include <thread>

#include "base/escape.h"
#include "base/exit_status.h"
#include "directory/names.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"

namespace quorbix::directory {
namespace {

// Every message is formatted into a text of this many bytes; longer texts
// (long object or tree names) are cut, never overrun.
constexpr size_t kMessageSize = 256;
// The user name and password answers keep at most this many characters.
constexpr size_t kAnswerLimit = kMessageSize - 1;
constexpr int32_t kProgressVerbosity = 9;
constexpr int kConflictRetries = 3;
constexpr int64_t kCountryOffset = 60;
constexpr int64_t kCodePageOffset = 56;

std::string Message(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string Message(const char* format, ...) {
  char text[kMessageSize];
  va_list args;
  va_start(args, format);
  int length = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length < 0) return {};
  return std::string(text);
}

// An object name as messages show it: control characters written as \xHH.
std::string Shown(std::string_view name) { return base::EscapeControls(name); }

// Codes are printed in hexadecimal as their 32-bit pattern (-601 -> FFFFFDA7).
unsigned Hex(Code code) { return static_cast<unsigned>(code); }

// The message of a failed set-up step, caught by the constructor itself.
struct SetupFailure {
  std::string text;
};

// The two library buffers of one operation, released in the order they were
// allocated (request, then result; filter buffer, then result buffer) on
// every way out of the operation.
class BufferPair {
 public:
  explicit BufferPair(DirectoryClient& client) : client_(client) {}
  ~BufferPair() {
    if (first != nullptr) client_.FreeBuf(first);
    if (second != nullptr) client_.FreeBuf(second);
  }
  BufferPair(const BufferPair&) = delete;
  BufferPair& operator=(const BufferPair&) = delete;

  Buffer* first = nullptr;
  Buffer* second = nullptr;

 private:
  DirectoryClient& client_;
};

// A filter expression until the filter buffer takes it over.
class FilterHolder {
 public:
  explicit FilterHolder(DirectoryClient& client) : client_(client) {}
  ~FilterHolder() {
    if (cursor != nullptr) client_.FreeFilter(cursor);
  }
  FilterHolder(const FilterHolder&) = delete;
  FilterHolder& operator=(const FilterHolder&) = delete;

  Filter* cursor = nullptr;

 private:
  DirectoryClient& client_;
};

// Where the messages of one DS operation go: "printed" texts on the console
// after a newline, "direct" texts as they are (they begin with their own
// newline), and both to the debug log when logging is on.
struct Reporter {
  base::Console& console;
  base::DebugLog& log;
  const bool& logEnabled;

  void Log(std::string_view label, const std::string& text) const {
    if (logEnabled) log.Write(label, text);
  }
  void Report(std::string_view label, const std::string& text) const {
    console.Write("\n");
    console.Write(text);
    Log(label, text);
  }
  void ReportDirect(std::string_view label, const std::string& text) const {
    console.Write(text);
    Log(label, text);
  }
};

// The first steps of both attribute reads: the request buffer, its start as
// a read request (a failure logged under `initLabel`), the result buffer, and
// the attribute's name put into the request.
Code PrepareRead(DirectoryClient& client, ContextHandle context, const Reporter& out,
                 std::string_view attribute, std::string_view initLabel, BufferPair& buffers) {
  Code code = client.AllocBuf(kBufferSize, &buffers.first);
  if (code != kSuccess) {
    out.Log("DeleteAuditFile", Message("\nNWDSAllocBuf returned %X", Hex(code)));
    return code;
  }
  code = client.InitBuf(context, kOperationRead, buffers.first);
  if (code != kSuccess) {
    out.Log(initLabel, Message("\nNWDSInitBuf returned %X", Hex(code)));
    return code;
  }
  code = client.AllocBuf(kBufferSize, &buffers.second);
  if (code != kSuccess) {
    out.ReportDirect("DS:GetAttribute", Message("\nNWDSAllocBuf returned %X", Hex(code)));
    return code;
  }
  code = client.PutAttrName(context, buffers.first, attribute);
  if (code != kSuccess) {
    out.Log("DS:GetAttribute", Message("\nNWDSPutAttrName returned %X (%d)", Hex(code), code));
  }
  return code;
}

// The attribute count and the first attribute's name and syntax of a read
// result, as both attribute reads take them; failures are logged only.
Code ReadAttributeSyntax(DirectoryClient& client, ContextHandle context, const Reporter& out,
                         BufferPair& buffers, int32_t* syntax) {
  uint32_t attributeCount = 0;
  Code code = client.GetAttrCount(context, buffers.second, &attributeCount);
  if (code != kSuccess) {
    out.Log("DS:GetAttribute", Message("\nNWDSGetAttrCount returned %X", Hex(code)));
    return code;
  }
  std::string name;
  uint32_t valueCount = 1;
  code = client.GetAttrName(context, buffers.second, &name, &valueCount, syntax);
  if (code != kSuccess) {
    out.Log("DS:GetAttribute", Message("\nNWDSGetAttrName returned %X (%d)", Hex(code), code));
  }
  return code;
}

// Codes after which no further object can be handled: the reason for the
// user, or nullptr for a code that concerns one object only.
const char* RunEndingReason(Code code) {
  switch (code) {
    case kErrTimeLimit: return "the directory gave no answer within the time limit";
    case kErrTransportFailure: return "the directory server cannot be reached";
    case kErrBusy:
      return "the directory stayed busy past the wait limit (a store: another process held "
             "its write lock for 30 s)";
    default: return nullptr;
  }
}

// Runs the handler for each object inside a unit of work and settles what
// the units' write-backs answer: a unit that ends in a concurrent change is
// run again from the start after a random pause, for as long as other
// clients keep winning within the conflict budget; any other failure is
// reported. A directory may apply the write-backs in the background while
// the next objects are handled; their outcomes are settled as they arrive,
// and all of them before the search ends, on every way out of it.
class UnitRunner {
 public:
  UnitRunner(DirectoryClient& client, ContextHandle context, const Reporter& out,
             base::Console& console, const DS::Handler& handler, const DS::UnitSettled& settled,
             std::chrono::milliseconds conflictBudget, int32_t& unitsGivenUp)
      : client_(client),
        context_(context),
        out_(out),
        console_(console),
        handler_(handler),
        settled_(settled),
        conflictBudget_(conflictBudget),
        unitsGivenUp_(unitsGivenUp) {
    client_.SetUnitDepth(context_, kUnitsInFlight);
  }
  // A run that ends early still learns, and reports, what became of the
  // changes already sent; it starts no unit again.
  ~UnitRunner() {
    ending_ = true;
    try {
      Settle(true);
    } catch (...) {
      // Nothing may escape while the run ends.
    }
    client_.SetUnitDepth(context_, 0);
  }
  UnitRunner(const UnitRunner&) = delete;
  UnitRunner& operator=(const UnitRunner&) = delete;

  void Run(const std::string& name) { Attempt(name, 0, Clock::now()); }

  // Takes the outcomes that arrived (with `wait`, all of them, reruns
  // included).
  void Settle(bool wait) {
    std::string object;
    Code outcome = kSuccess;
    while (!pending_.empty()) {
      const Code code = client_.NextUnitOutcome(context_, wait, &object, &outcome);
      if (code != kSuccess && !wait) return;   // asked again later
      const Pending unit = std::move(pending_.front());
      pending_.pop_front();
      if (code == kSuccess) {
        Conclude(unit.name, unit.attempt, unit.since, outcome, true);
        continue;
      }
      // The outcome cannot be learnt any more: the user must hear that this
      // object's change may or may not have been applied.
      const Code reason = code == kErrNoMoreEntries ? kErrSystemFailure : code;
      Tell(unit.name, false);
      out_.ReportDirect("SubTree()",
                        Message("\nSaving %s: the directory gave no answer: %X (%d); the "
                                "change may not have been applied",
                                Shown(unit.name).c_str(), Hex(reason), reason));
    }
  }

 private:
  // Write-backs that may be on their way at once.
  static constexpr size_t kUnitsInFlight = 8;

  using Clock = std::chrono::steady_clock;

  struct Pending {
    std::string name;
    int attempt;
    Clock::time_point since;   // when the object's first run started
  };

  void Attempt(const std::string& name, int attempt, Clock::time_point since) {
    Code code = client_.BeginUnit(context_, name);
    if (code == kSuccess) {
      if (handler_) handler_(name);
      code = client_.EndUnit(context_, name);
      if (code == kUnitPending) {
        pending_.push_back(Pending{name, attempt, since});
        return;
      }
    }
    Conclude(name, attempt, since, code, false);
  }

  // Waits a random while before a rerun, longer after each conflict (up to
  // a quarter second), so that runs that keep meeting on the same object
  // fall out of step instead of colliding again.
  void BackOff(int attempt) {
    const int ceiling = 1 << std::min(attempt, 8);
    std::uniform_int_distribution<int> pause(0, ceiling);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause(random_)));
  }

  // `late`: the outcome arrived after later objects were handled, so a rerun
  // names its object again before the handler's output.
  void Conclude(const std::string& name, int attempt, Clock::time_point since, Code code,
                bool late) {
    if (code == kSuccess) {
      Tell(name, true);
      return;
    }
    if (const char* reason = RunEndingReason(code)) {
      Tell(name, false);
      // Every later object would fail (or wait) the same way: the run ends
      // here, and what was saved before stays saved.
      console_.WriteError("quorbix: the run ends at " + Shown(name) + ": " + reason +
                          "; the objects handled before it keep their changes\n");
      out_.Log("SubTree()", Message("Run ended at %s: %d", Shown(name).c_str(), code));
      if (!ending_) {
        ending_ = true;
        throw base::ExitRequest{base::kExitRunFailure};
      }
      return;
    }
    if (code == kErrConcurrentChange || code == kErrConnectionLost) {
      // Rerun for as long as other clients keep winning, within the budget;
      // the first few reruns whatever the budget. A unit whose connection
      // was lost (and made again) is rerun the same way, from a fresh read:
      // a change that had landed is found in place and not made twice.
      const bool lost = code == kErrConnectionLost;
      const bool withinBudget =
          attempt < kConflictRetries || Clock::now() - since < conflictBudget_;
      if (withinBudget && !ending_) {
        // A lost connection is rerun at once the first time (the server is
        // back, or another answers); after that with the pause, so that a
        // server that keeps refusing is not asked again and again.
        if (!lost || attempt > 0) BackOff(attempt);
        if (late) console_.Printf("\nProcessing %s:\n\n", Shown(name).c_str());
        Attempt(name, attempt + 1, since);
        return;
      }
      Tell(name, false);
      if (lost) {
        out_.ReportDirect("SubTree()",
                          Message("\nSaving %s: the connection to the directory was lost before "
                                  "it answered; the change may or may not have been applied",
                                  Shown(name).c_str()));
        return;
      }
      ++unitsGivenUp_;
      out_.ReportDirect("SubTree()",
                        Message("\nObject %s was changed by another client at the same time; "
                                "it keeps the other change and this run's change was not "
                                "applied",
                                Shown(name).c_str()));
      return;
    }
    Tell(name, false);
    out_.ReportDirect("SubTree()",
                      Message("\nSaving %s failed: %X (%d); the object was left unchanged",
                              Shown(name).c_str(), Hex(code), code));
  }

  void Tell(const std::string& name, bool saved) const {
    if (settled_) settled_(name, saved);
  }

  DirectoryClient& client_;
  ContextHandle context_;
  const Reporter& out_;
  base::Console& console_;
  const DS::Handler& handler_;
  const DS::UnitSettled& settled_;
  std::chrono::milliseconds conflictBudget_;
  int32_t& unitsGivenUp_;
  std::minstd_rand random_{std::random_device{}()};
  std::deque<Pending> pending_;
  bool ending_ = false;
};

void Wipe(std::string& secret) {
  explicit_bzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

DS::DS(DirectoryClient& client, base::Console& console, base::DebugLog& log,
       std::optional<std::string> tree)
    : client_(client), console_(console), log_(log) {
  const Reporter out{console_, log_, logEnabled};
  logEnabled = false;
  loggedIn = false;
  if (tree) initialTree = tree->substr(0, 128);

  try {
    Code code = client_.CallsInit();
    if (code == kErrTimeLimit) {
      // A server that does not answer is a time limit, not a set-up fault.
      out.Report("InitDS()", Message("NWCallsInit returned %04X", Hex(code)));
      throw base::ExitRequest{base::kExitRunFailure};
    }
    if (code != kSuccess) throw SetupFailure{Message("NWCallsInit returned %04X", Hex(code))};

    LocaleRecord locale;
    client_.QueryLocale(&locale);
    int32_t countryCode = requirements::ReadInt32(locale.bytes, kCountryOffset).value_or(0);
    int32_t codePage = requirements::ReadInt32(locale.bytes, kCodePageOffset).value_or(0);
    code = client_.InitUnicodeTables(countryCode, codePage);
    if (code != kSuccess) {
      throw SetupFailure{Message("NWInitUnicodeTables returned %04X", Hex(code))};
    }

    code = client_.CreateContextHandle(&context);
    if (code != kSuccess) {
      throw SetupFailure{Message("NWDSCreateContextHandle returned %04X", Hex(code))};
    }

    if (tree) {
      code = client_.SetContext(context, kContextTreeName, *tree);
      if (code != kSuccess) {
        throw SetupFailure{
            Message("NWDSSetContext(...T=%s) returned %04X", tree->c_str(), Hex(code))};
      }
    }

    code = client_.SetContext(context, kContextNameContext, "[Root]");
    if (code != kSuccess) {
      throw SetupFailure{Message("NWDSSetContext(...[Root]) returned %04X", Hex(code))};
    }
  } catch (const SetupFailure& failure) {
    out.Report("InitDS()", failure.text);
    throw base::ExitRequest{base::kExitSetupFailure};
  }

  client_.LocaleNotify();
  if (client_.IsAuthenticated()) return;

  console_.Write("Must authenticate to NDS...\n");
  console_.Write("\nEnter User Name: ");
  std::optional<std::string> user = console_.ReadWord(kAnswerLimit, false);
  console_.Write("Enter User Password: ");
  std::optional<std::string> password = console_.ReadWord(kAnswerLimit, true);

  // Views, so that no copy of the password is made on the way.
  // The name may be typed in NDS form or as an LDAP DN.
  const std::string userName = user ? LoginNameToNds(*user) : std::string();
  std::string_view userText = userName;
  std::string_view passwordText = password ? std::string_view(*password) : std::string_view();
  Code code = client_.Login(context, userText, passwordText);
  // The password leaves no trace in this process's memory once it was used.
  if (password) Wipe(*password);

  if (code != kSuccess) {
    out.Report("InitDS()", Message("NWDSLogin returned %d", code));
    throw base::ExitRequest{code == kErrTimeLimit ? base::kExitRunFailure
                                                  : base::kExitLoginRefused};
  }
  loggedIn = true;
}

DS::~DS() {
  const Reporter out{console_, log_, logEnabled};
  try {
    Code code = kSuccess;
    if (loggedIn) {
      if (dsVerbosity >= kProgressVerbosity) console_.Write("\nLogging out..");
      code = client_.CloseConn(connection);
      if (code != kSuccess) {
        out.Report("UninitDS()", Message("NWCCCloseConn returned %04X (%d)", Hex(code), code));
      }
      code = client_.Logout(context);
      if (code != kSuccess) {
        out.Report("UninitDS()", Message("NWDSLogout returned %04X (%d)", Hex(code), code));
      }
    }
    if (dsVerbosity >= kProgressVerbosity) console_.Write("\nFreeing context..");
    code = client_.FreeContext(context);
    if (code != kSuccess) {
      out.Report("UninitDS()", Message("NWDSFreeContext returned %04X", Hex(code)));
    }
    if (dsVerbosity >= kProgressVerbosity) console_.Write("\nFreeing unicode tables..");
    code = client_.FreeUnicodeTables();
    if (code != kSuccess) {
      out.Report("UninitDS()", Message("NWFreeUnicodeTables returned %04X", Hex(code)));
    }
  } catch (...) {
    // Teardown runs while the process ends; nothing may escape it.
  }
}

void DS::SetLogging(int32_t flag) { logEnabled = flag != 0; }

void DS::SetVerbosity(int32_t verbosity) { dsVerbosity = verbosity; }

int32_t DS::SetTree(std::string_view tree) {
  const Reporter out{console_, log_, logEnabled};
  Code code = client_.SetContext(context, kContextTreeName, tree);
  if (code != kSuccess) {
    out.Log("DS:SetTree()",
            Message("NWDSSetContext(...T=%s) returned %04X", std::string(tree).c_str(), Hex(code)));
  }
  return code;
}

int32_t DS::GetAttribute(std::string_view object, std::string_view attribute, int32_t* value) {
  if (value == nullptr) return kErrInvalidRequest;
  const Reporter out{console_, log_, logEnabled};
  // Held for the length of the call, so that with logging on its two entries
  // bracket the call's own entries in the debug log.
  requirements::AOTStream scratch(logEnabled ? &log_ : nullptr);
  BufferPair buffers(client_);
  Code code = PrepareRead(client_, context, out, attribute, "GetAttribute", buffers);
  if (code != kSuccess) return code;
  IterationHandle iteration = kNoIteration;
  code = client_.Read(context, object, 1, false, buffers.first, &iteration, buffers.second);
  if (code != kSuccess) {
    out.Report("DS:GetAttribute",
               Message("NWDSRead %s, %s returned %d", Shown(object).c_str(),
                       std::string(attribute).c_str(), code));
    return code;
  }
  int32_t syntax = 0;
  code = ReadAttributeSyntax(client_, context, out, buffers, &syntax);
  if (code != kSuccess) return code;
  // Only an integer value is taken: a value of another syntax fails here
  // with kErrSyntaxViolation and the caller's integer stays as it was.
  AttributeValue read;
  code = client_.GetAttrVal(context, buffers.second, kSyntaxInteger, &read);
  if (code != kSuccess) {
    out.ReportDirect("DS:GetAttribute", Message("\nNWDSGetAttrVal returned %X", Hex(code)));
    return code;
  }
  *value = read.integer;
  if (dsVerbosity >= kProgressVerbosity) console_.Printf("NWDSGetAttrVal returned : %d ", *value);
  return kSuccess;
}

int32_t DS::PutAttribute(std::string_view object, std::string_view attribute,
                         const int32_t* value) {
  if (value == nullptr) return kErrInvalidRequest;
  const Reporter out{console_, log_, logEnabled};
  BufferPair buffers(client_);
  Code code = client_.AllocBuf(kBufferSize, &buffers.first);
  if (code != kSuccess) {
    out.Log("PutAttribute(int)", Message("\nNWDSAllocBuf returned %X", Hex(code)));
    return code;
  }
  code = client_.InitBuf(context, kOperationModify, buffers.first);
  if (code != kSuccess) {
    out.Log("PutAttribute", Message("\nNWDSInitBuf returned %X", Hex(code)));
    return code;
  }
  code = client_.PutChangeAndVal(context, buffers.first, kChangeOverwriteValue, attribute,
                                 kSyntaxInteger, AttributeValue{kSyntaxInteger, *value, {}});
  if (code != kSuccess) {
    out.Log("DS:PutAttribute", Message("\nNWDSPutChangeAndVal returned %X (%d)", Hex(code), code));
    return code;
  }
  IterationHandle iteration = kNoIteration;
  code = client_.ModifyObject(context, object, &iteration, 0, buffers.first);
  if (code != kSuccess) {
    out.Report("DS:PutAttribute",
               Message("NWDSModifyObject %s, %s returned %d", Shown(object).c_str(),
                       std::string(attribute).c_str(), code));
    return code;
  }
  return kSuccess;
}

int32_t DS::AddAttr(std::string_view object, std::string_view attribute, int32_t syntax,
                    int32_t value) {
  // Written whatever logEnabled says.
  log_.Write("DS:AddAttr", Message("%s", std::string(attribute).c_str()));
  BufferPair buffers(client_);
  if (client_.AllocBuf(kBufferSize, &buffers.first) != kSuccess) {
    log_.Write("DS:AddAttr", "Error allocating buffer for attribute add");
    return -1;
  }
  if (client_.InitBuf(context, kOperationModify, buffers.first) != kSuccess) {
    log_.Write("DS:AddAttr", "Error during NWDSInitBuf()");
    return -1;
  }
  if (client_.PutChange(context, buffers.first, kChangeAddValue, attribute) != kSuccess) {
    log_.Write("DS:DS:AddAttr", "Error during NWDSPutChange()");
    return -1;
  }
  if (client_.PutAttrVal(context, buffers.first, syntax, AttributeValue{syntax, value, {}}) !=
      kSuccess) {
    log_.Write("DS:DS:AddAttr", "Error during NWDSPutAttrVal()");
    return -1;
  }
  IterationHandle iteration = kNoIteration;
  if (client_.ModifyObject(context, object, &iteration, 0, buffers.first) != kSuccess) {
    log_.Write("DS:AddAttr", "Error during NWDSModifyObject() adding attribute");
    return -1;
  }
  return kSuccess;
}

int32_t DS::GetAttributeStream(std::string_view object, std::string_view attribute,
                               std::unique_ptr<StreamDescriptor>* descriptor, int32_t,
                               bool create) {
  if (descriptor == nullptr) return kErrInvalidRequest;
  const Reporter out{console_, log_, logEnabled};
  const std::string objectText = Shown(object);
  const std::string attributeText(attribute);
  BufferPair buffers(client_);
  Code code = PrepareRead(client_, context, out, attribute, "DeleteAuditFile", buffers);
  if (code != kSuccess) return code;
  IterationHandle iteration = kNoIteration;
  code = client_.Read(context, object, 1, false, buffers.first, &iteration, buffers.second);
  if (code == kErrNoSuchAttribute && create) {
    AddAttr(object, attribute, kSyntaxStream, 2);
    iteration = kNoIteration;
    code = client_.Read(context, object, 1, false, buffers.first, &iteration, buffers.second);
  }
  if (code != kSuccess) {
    out.Report("DS:GetAttribute", Message("NWDSRead %s, %s returned %X (%d)", objectText.c_str(),
                                          attributeText.c_str(), Hex(code), code));
    return code;
  }
  int32_t syntax = 0;
  code = ReadAttributeSyntax(client_, context, out, buffers, &syntax);
  if (code != kSuccess) return code;
  if (syntax != kSyntaxStream) return -1;
  out.Log("DS:GetAttributeStream", "SYN_STREAM");

  std::unique_ptr<StreamDescriptor> opened;
  code = client_.OpenStream(context, object, attribute, 3, &opened);
  // Formatted only for the log: a run over many objects must not pay for it.
  if (logEnabled) {
    out.Log("DS:GetAttribute",
            Message("NWDSOpenStream %s returned %X (%d)", attributeText.c_str(), Hex(code), code));
  }
  if (code == kErrNoSuchValue) {
    AddAttr(object, attribute, kSyntaxStream, 2);
    code = client_.OpenStream(context, object, attribute, 3, &opened);
  }
  int32_t reported = 0;
  if (code == kSuccess) {
    reported = opened ? opened->Number() : -1;
    if (reported > 0) *descriptor = std::move(opened);
  }
  if (logEnabled) {
    out.Log("DS:GetAttributeStream", Message(" _open_osfhandle (%s) returned %X (%d)",
                                             attributeText.c_str(), Hex(reported), reported));
  }
  return kSuccess;
}

void DS::SubTree(std::string_view container, std::string_view pattern, const Handler& handler,
                 int32_t scope, int32_t, int32_t) {
  const Reporter out{console_, log_, logEnabled};
  BufferPair buffers(client_);  // first: the filter buffer, second: the result buffer
  FilterHolder filter(client_);
  auto endRun = [&out](const std::string& text) {
    out.Report("SubTree()", text);
    throw base::ExitRequest{base::kExitRunFailure};
  };

  Code code = client_.AllocBuf(kBufferSize, &buffers.first);
  if (code != kSuccess) endRun(Message("NWDSAllocBuf: Error %X", Hex(code)));
  code = client_.InitBuf(context, kOperationSearchFilter, buffers.first);
  if (code != kSuccess) endRun(Message("NWDSInitBuf: Error %X", Hex(code)));
  code = client_.AllocBuf(kBufferSize, &buffers.second);
  if (code != kSuccess) endRun(Message("NWDSAllocBuf: Error %X", Hex(code)));
  code = client_.AllocFilter(&filter.cursor);
  if (code != kSuccess) endRun(Message("NWDSAllocFilter: Error %X", Hex(code)));

  struct TokenStep {
    int32_t token;
    std::optional<std::string_view> value;
    int32_t syntax;
  };
  const TokenStep steps[] = {
      {kTokenAttributeName, "Object Class", kSyntaxClassName},     {kTokenEquals, std::nullopt, 0},
      {kTokenAttributeValue, "App:Application", kSyntaxClassName}, {kTokenAnd, std::nullopt, 0},
      {kTokenAttributeName, "CN", kSyntaxCaseIgnoreString},        {kTokenEquals, std::nullopt, 0},
      {kTokenAttributeValue, pattern, kSyntaxClassName},           {kTokenEnd, std::nullopt, 0},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    code = client_.AddFilterToken(filter.cursor, steps[i].token, steps[i].value, steps[i].syntax);
    if (code != kSuccess) {
      // The third step's message has always read this way.
      endRun(i == 2 ? Message("NWDSAssFilterToken: Error %X", Hex(code))
                    : Message("NWDSAddFilterToken: Error %X", Hex(code)));
    }
  }
  code = client_.PutFilter(context, buffers.first, filter.cursor);
  if (code != kSuccess) endRun(Message("NWDSPutFilter: Error %X", Hex(code)));
  filter.cursor = nullptr;  // the filter buffer owns it now

  console_.Printf("\nSearching subtree %s", std::string(container).c_str());

  UnitRunner units(client_, context, out, console_, handler, unitSettled_, conflictBudget,
                   unitsGivenUp);
  IterationHandle iteration = kNoIteration;
  do {
    code = client_.Search(context, container, scope, false, buffers.first, 0, false, nullptr,
                          &iteration, 0, nullptr, buffers.second);
    if (code != kSuccess) endRun(Message("NWDSSearch: Error: %X (%d)", Hex(code), code));

    uint32_t count = 0;
    code = client_.GetObjectCount(context, buffers.second, &count);
    if (code != kSuccess) {
      out.Report("SubTree()", Message("NWDSGetObjectCount: Error %X - Value of 0 used", Hex(code)));
      count = 0;
    }
    out.Report("SubTree()", Message("Total objects found in search: %d", static_cast<int>(count)));

    for (uint32_t i = 0; i < count; ++i) {
      std::string name;
      uint32_t attributeCount = 0;
      code = client_.GetObjectName(context, buffers.second, &name, &attributeCount);
      if (code != kSuccess) {
        out.Log("SubTree()", Message("NWDSGetObjectName: Error %X", Hex(code)));
        continue;
      }
      console_.Printf("\nProcessing %s:\n\n", Shown(name).c_str());
      units.Run(name);
      units.Settle(false);
    }
  } while (iteration != kNoIteration);
  units.Settle(true);
}

}  // namespace quorbix::directory
