// DS: the directory access object of a run. One instance, made in main before
// the command line is looked at and destroyed when main returns.
//
// Construction starts the client layer, creates the directory context, points
// it at "[Root]" (and at a tree when one is given), and, when no login is
// needed, stops there; otherwise it prints "Must authenticate to NDS...\n",
// prompts for a user name and a password on the console and logs in. A
// set-up failure prints its message and throws base::ExitRequest{3}; a
// refused login throws base::ExitRequest{4}. In both cases no teardown runs.
//
// The destructor is the teardown: logout when this construction logged in,
// then the release of the context and the tables, each failure reported and
// skipped over.
//
// Messages go to the console handed in; log entries go to the debug log
// handed in, under the labels of each operation, when `logEnabled` is on
// (AddAttr logs whatever the switch says).
#ifndef QUORBIX_DIRECTORY_DS_H_
#define QUORBIX_DIRECTORY_DS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "directory/client.h"
#include "directory/stream_descriptor.h"
#include "base/console.h"
#include "base/debug_log.h"

namespace quorbix::directory {

class DS {
 public:
  // Per-object callback of SubTree: takes the object name (valid during the
  // call only). Its result is not used by the search.
  using Handler = std::function<bool(const std::string& objectName)>;
  // Told once per object SubTree handled, when what became of its unit is
  // final: `saved` true when the unit was applied (or had nothing to apply),
  // false when it was not (a failure, a conflict given up, no answer).
  using UnitSettled = std::function<void(const std::string& objectName, bool saved)>;

  DS(DirectoryClient& client, base::Console& console, base::DebugLog& log,
     std::optional<std::string> tree = std::nullopt);
  virtual ~DS();
  DS(const DS&) = delete;
  DS& operator=(const DS&) = delete;

  // logEnabled = (flag != 0).
  void SetLogging(int32_t flag);
  // Sets dsVerbosity: at 9 or more the teardown prints its progress lines
  // and GetAttribute prints "NWDSGetAttrVal returned : %d ".
  void SetVerbosity(int32_t verbosity);
  // Switches the context to `tree`; the client's code. A failure is only
  // logged ("NWDSSetContext(...T=%s) returned %04X" under "DS:SetTree()").
  int32_t SetTree(std::string_view tree);

  // The first value of an integer attribute into *value: 0; -603 when the
  // object has no such attribute (the NWDSRead line is printed); another
  // code on other failures. *value is untouched unless 0 is returned.
  int32_t GetAttribute(std::string_view object, std::string_view attribute,
                       int32_t* value);
  // Replaces the value of an integer attribute: 0 or the client's code.
  int32_t PutAttribute(std::string_view object, std::string_view attribute,
                       const int32_t* value);
  // Adds an attribute with one value: 0, or -1 on any failure.
  int32_t AddAttr(std::string_view object, std::string_view attribute,
                  int32_t syntax, int32_t value);
  // Opens a stream attribute into *descriptor (set only on success; callers
  // reset it before the call and judge the outcome by it alone). With
  // `create`, a missing attribute or a missing value is added first. Returns
  // 0 (also when no descriptor was stored), the NWDSRead code when the
  // attribute cannot be read, -1 when the attribute is not a stream.
  int32_t GetAttributeStream(std::string_view object, std::string_view attribute,
                             std::unique_ptr<StreamDescriptor>* descriptor,
                             int32_t unused, bool create);

  // Finds the objects of class "App:Application" whose CN matches `pattern`
  // in `container` (scope 1) or its whole subtree (scope 2), batch by batch,
  // and calls `handler` for each inside that object's unit of work. A unit
  // that ends in a concurrent change is run again after a random pause that
  // grows with each conflict, for as long as other clients keep winning:
  // three times at least, then while less than `conflictBudget` has passed
  // since the object's first run. A unit that still gives up is reported and
  // counted in `unitsGivenUp`.
  // A directory may write a unit back while later objects are handled; every
  // outcome is taken, and a failed one reported, before SubTree returns or
  // throws. A failure that ends the run prints its message and throws
  // base::ExitRequest{1}.
  void SubTree(std::string_view container, std::string_view pattern,
               const Handler& handler, int32_t scope, int32_t reserved1 = 0,
               int32_t reserved2 = 0);

  // The listener of the units SubTree runs; empty: none.
  void SetUnitSettled(UnitSettled settled) { unitSettled_ = std::move(settled); }
  // Sends the units through a UnitWatch (unit_watch.h); nullptr ends it.
  // The client's code.
  int32_t WatchUnits(UnitWatch* watch, WatchMode mode) {
    return client_.WatchUnitsWith(watch, mode);
  }

  // The console the run's messages go to, for the object handlers' own
  // messages on standard error.
  base::Console& UserConsole() const { return console_; }

  // How long the reruns of one object may go on (after the first three);
  // the LDAP result time limit's default.
  std::chrono::milliseconds conflictBudget{120000};
  // Units SubTree gave up after concurrent changes; each is a failed object.
  int32_t unitsGivenUp = 0;

  bool logEnabled = false;
  bool loggedIn = false;
  int32_t dsVerbosity = 0;
  ContextHandle context = 0;
  uint32_t connection = 0;
  std::string initialTree;

 private:
  DirectoryClient& client_;
  base::Console& console_;
  base::DebugLog& log_;
  UnitSettled unitSettled_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_DS_H_
