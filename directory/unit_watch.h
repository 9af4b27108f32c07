// Watching the units of work of a run: a backend that stands in front of the
// real one, learns what each unit changed (every attribute the unit wrote,
// with its values before and after) and tells a UnitWatch before the unit is
// ended, so that before anything of it reaches the directory. In preview the
// writes never reach the directory at all: they are kept for the unit's own
// reads and dropped when it ends.
//
// Reads are answered by the real backend (in preview, an attribute the unit
// has written is answered from what it wrote). The values before a write are
// read from the real backend just before the unit's first write of that
// attribute.
#ifndef QUORBIX_DIRECTORY_UNIT_WATCH_H_
#define QUORBIX_DIRECTORY_UNIT_WATCH_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"

namespace quorbix::directory {

// One attribute a unit changed: its values before the unit and after it
// (nullopt: the attribute is absent). A stream attribute without a value is
// present with no values.
struct AttributeChange {
  std::string attribute;   // the directory's name, as the unit wrote it
  std::optional<std::vector<AttributeValue>> before;
  std::optional<std::vector<AttributeValue>> after;
};

// True when the two value lists hold the same values, in any order: integers
// by their number, every other syntax by its bytes.
bool SameValues(const std::optional<std::vector<AttributeValue>>& a,
                const std::optional<std::vector<AttributeValue>>& b);

class UnitWatch {
 public:
  virtual ~UnitWatch() = default;
  // The unit of `object` changed `changes` (each attribute whose values end
  // other than they started; never empty). Called once per unit, before the
  // unit is ended. False: the unit must not be applied; it is given up and
  // EndUnit answers kErrSystemFailure. A unit that changed nothing is not
  // told.
  virtual bool UnitChanged(std::string_view object, std::span<const AttributeChange> changes) = 0;
  // The units told so far are about to land in the directory: what the
  // watch keeps of them must be safe first, with `sync` on the disk (the
  // store syncs its commits; it asks before each one). False: they must not
  // land; they fail.
  virtual bool BeforeLanding(bool /*sync*/) { return true; }
};

enum class WatchMode {
  kWrite,     // the units are applied as they would be without the watch
  kPreview,   // nothing is written; every EndUnit answers 0 at once
};

// A backend over `inner` that tells `watch` what each unit changed, and asks
// it before the changes may land: before each of the inner backend's
// commits where it checks them (SetCommitCheck), else before each unit is
// ended. In
// preview no unit is begun in `inner` (so no write lock is taken), every
// write is kept in the watching backend, and a write outside a unit answers
// kErrNoAccess. `watch` must outlive the backend.
std::unique_ptr<Backend> WatchUnits(std::shared_ptr<Backend> inner, UnitWatch& watch,
                                    WatchMode mode);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_UNIT_WATCH_H_
