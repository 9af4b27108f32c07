// What one run did to each object it found, learnt from the handlers, from
// the units' changes (UnitWatch) and from the units' outcomes (DS), and
// turned into the summary line of the run:
//   "Objects found: F, changed: C, unchanged: U, failed: X\n"
// ("would change" in a preview). An object is failed when its handler
// returned false or its (last) unit was not saved; changed when one of its
// units changed an attribute and the last was saved (a unit run again after
// a lost connection finds the change of the earlier run in place); unchanged
// otherwise.
//
// While watching it also writes what a changed unit did: the preview text on
// standard error in a preview (editing/change_preview.h), or the undo record
// into the undo file before the unit's change may land, when the run keeps
// one: the records are kept and written out together before each commit of
// the store (and synced, as the store syncs its commits), or before each
// unit is sent to an LDAP server.
#ifndef QUORBIX_DRIVER_RUN_WATCH_H_
#define QUORBIX_DRIVER_RUN_WATCH_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/console.h"
#include "directory/unit_watch.h"
#include "driver/undo_file.h"

namespace quorbix::driver {

struct ObjectCounts {
  int64_t found = 0;
  int64_t changed = 0;
  int64_t unchanged = 0;
  int64_t failed = 0;
};

class RunWatch : public directory::UnitWatch {
 public:
  // `undo`: where changed units are recorded first (nullptr: nowhere). In a
  // preview nothing is recorded and each change is shown.
  RunWatch(base::Console& console, bool preview, UndoFile* undo)
      : console_(console), preview_(preview), undo_(undo) {}

  // A handler call on `object` begins (its first, or a rerun).
  void Handling(const std::string& object);
  // The handler returned `ok`.
  void Handled(const std::string& object, bool ok);
  // What became of the object's unit is final.
  void Settled(const std::string& object, bool saved);

  bool UnitChanged(std::string_view object,
                   std::span<const directory::AttributeChange> changes) override;
  // Writes the kept undo records out (with `sync`, onto the disk).
  bool BeforeLanding(bool sync) override;

  // The counts so far; an object whose unit has not settled counts as failed.
  ObjectCounts Counts() const;
  // The summary line.
  std::string Summary() const;

 private:
  struct State {
    bool changed = false;
    bool handlerFailed = false;
  };

  base::Console& console_;
  bool preview_;
  UndoFile* undo_;
  std::unordered_map<std::string, State> open_;
  ObjectCounts settled_;
};

}  // namespace quorbix::driver

#endif  // QUORBIX_DRIVER_RUN_WATCH_H_
