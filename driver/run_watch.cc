/*
 * Keeps one State per object from its first Handling call until Settled, then folds it into the
 * settled counts and drops it. Handling, Handled and UnitChanged fill an object's State, and
 * Settled classes it as failed, changed or unchanged. UnitChanged also shows the preview text or
 * passes the unit's undo record to the undo file, which BeforeLanding then flushes. Counts and
 * Summary add whatever is still open to the failed count.
 */
#include "driver/run_watch.h"

#include <optional>

#include "directory/ldif_changes.h"
#include "editing/change_preview.h"

namespace quorbix::driver {

void RunWatch::Handling(const std::string& object) {
  auto [state, fresh] = open_.try_emplace(object);
  // found rises only when the key is new, so an object that is handled again is counted once.
  if (fresh) ++settled_.found;
  // A rerun starts afresh, but keeps what an earlier run of the unit
  // changed: after a lost connection that change may have landed, and the
  // rerun then finds it in place and changes nothing more.
  const bool changedBefore = state->second.changed;
  state->second = State{};
  state->second.changed = changedBefore;
}

void RunWatch::Handled(const std::string& object, bool ok) {
  if (!ok) open_[object].handlerFailed = true;
}

void RunWatch::Settled(const std::string& object, bool saved) {
  auto state = open_.find(object);
  if (state == open_.end()) return;
  // A failed handler outweighs a change, so such an object counts as failed even when its unit was
  // saved.
  if (!saved || state->second.handlerFailed) {
    ++settled_.failed;
  } else if (state->second.changed) {
    ++settled_.changed;
  } else {
    ++settled_.unchanged;
  }
  open_.erase(state);
}

bool RunWatch::UnitChanged(std::string_view object,
                           std::span<const directory::AttributeChange> changes) {
  open_[std::string(object)].changed = true;
  if (preview_) {
    console_.WriteError(editing::PreviewText(object, changes));
    return true;
  }
  if (undo_ == nullptr) return true;
  std::optional<std::string> record = directory::UndoRecord(object, changes);
  // Returning false here goes with the message that the object is left unchanged.
  if (!record) {
    console_.WriteError("No undo record can name " + std::string(object) +
                        "; it is not changed\n");
    return false;
  }
  undo_->Keep(*record);
  return !undo_->Failed();
}

bool RunWatch::BeforeLanding(bool sync) {
  return undo_ == nullptr || undo_->Flush(sync, console_);
}

ObjectCounts RunWatch::Counts() const {
  ObjectCounts counts = settled_;
  // Example: found 5, with 1 changed, 1 unchanged and 1 failed settled and 2 still open, gives
  // failed 3.
  counts.failed += static_cast<int64_t>(open_.size());
  return counts;
}

std::string RunWatch::Summary() const {
  ObjectCounts counts = Counts();
  return "Objects found: " + std::to_string(counts.found) +
         (preview_ ? ", would change: " : ", changed: ") + std::to_string(counts.changed) +
         ", unchanged: " + std::to_string(counts.unchanged) +
         ", failed: " + std::to_string(counts.failed) + "\n";
}

}  // namespace quorbix::driver
