/*
 * Wraps a Backend so that each unit of work records, per attribute, the values before its first
 * write and after. Before the unit ends, the backend reports the differences to a UnitWatch. Only
 * one unit is open at a time; reads and writes on that object go through Track and, in preview,
 * through kept copies instead of the inner backend. EndUnit compares before and after, tells the
 * watch, and then either ends or abandons the inner unit. The commit check installed in the inner
 * backend ties the watch's BeforeLanding to the inner backend's own commits.
 */
#include "directory/unit_watch.h"

#include <algorithm>
#include <string>
#include <utility>

#include "base/ascii.h"

namespace quorbix::directory {
namespace {

using Values = std::optional<std::vector<AttributeValue>>;

// The comparison key used for duplicate checks and SameValues: an integer's decimal text, or the
// raw data for every other syntax. The integer field of a stream value is ignored.
std::string ValueKey(const AttributeValue& value) {
  return value.syntax == kSyntaxInteger ? std::to_string(value.integer) : value.data;
}

class WatchedBackend final : public Backend {
 public:
  WatchedBackend(std::shared_ptr<Backend> inner, UnitWatch& watch, WatchMode mode)
      : inner_(std::move(inner)), watch_(watch), preview_(mode == WatchMode::kPreview) {
    if (!preview_) {
      // Only write mode installs the check. commitsChecked_ is whatever the inner backend answers,
      // and a false answer makes EndUnit call BeforeLanding(false) itself. The lambda captures the
      // watch by reference, so the watch must outlive the inner backend's use of the check.
      commitsChecked_ = inner_->SetCommitCheck([&watch] { return watch.BeforeLanding(true); });
    }
  }
  // The inner backend outlives the watch: what it still holds is committed
  // (or given up) while the watch can check it, and the check goes.
  ~WatchedBackend() override {
    // Without an installed check there is nothing to undo in the inner backend, so an open unit is
    // left as it is.
    if (!commitsChecked_) return;
    if (unit_) inner_->AbandonUnit(*unit_);
    inner_->SetUnitDepth(0);
    inner_->SetCommitCheck({});
  }
  WatchedBackend(const WatchedBackend&) = delete;
  WatchedBackend& operator=(const WatchedBackend&) = delete;

  Code SelectTree(std::string_view tree) override { return inner_->SelectTree(tree); }
  bool IsAuthenticated() override { return inner_->IsAuthenticated(); }
  Code Login(std::string_view user, std::string_view password) override {
    return inner_->Login(user, password);
  }
  Code Logout() override { return inner_->Logout(); }
  Code SearchPage(const SearchQuery& query, std::string* cookie,
                  std::vector<std::string>* names) override {
    return inner_->SearchPage(query, cookie, names);
  }
  void SetUnitDepth(size_t depth) override { inner_->SetUnitDepth(depth); }
  bool NextUnitOutcome(bool wait, std::string* object, Code* code) override {
    return inner_->NextUnitOutcome(wait, object, code);
  }

  Code ReadAttribute(std::string_view object, std::string_view attribute,
                     std::vector<AttributeValue>* values) override {
    // Only in preview, and only for attributes the open unit wrote; everything else falls through
    // to the inner backend.
    if (const Tracked* tracked = Kept(object, attribute)) {
      if (!tracked->now) return kErrNoSuchAttribute;
      *values = *tracked->now;
      return kSuccess;
    }
    return inner_->ReadAttribute(object, attribute, values);
  }

  Code ReadStream(std::string_view object, std::string_view attribute,
                  std::vector<uint8_t>* content) override {
    if (const Tracked* tracked = Kept(object, attribute)) {
      if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
      if (!tracked->now) return kErrNoSuchAttribute;
      // Present with no values, as a stream left without one, answers kErrNoSuchValue rather than
      // kErrNoSuchAttribute.
      if (tracked->now->empty()) return kErrNoSuchValue;
      const std::string& data = tracked->now->front().data;
      content->assign(data.begin(), data.end());
      return kSuccess;
    }
    return inner_->ReadStream(object, attribute, content);
  }

  Code Modify(std::string_view object, std::span<const Change> changes) override {
    // Outside the open unit, preview refuses every write. Write mode passes it through untracked,
    // so the watch never hears of it.
    if (!InUnit(object)) return preview_ ? kErrNoAccess : inner_->Modify(object, changes);
    for (const Change& change : changes) {
      // Every attribute is tracked before any write, so its before-values are read from the inner
      // backend while it still holds them.
      if (Code code = Track(change.attribute, nullptr); code != kSuccess) return code;
    }
    if (!preview_) return inner_->Modify(object, changes);
    // All or none, as a directory applies one modify.
    std::vector<Tracked> changed = tracked_;
    for (const Change& change : changes) {
      Tracked* tracked = nullptr;
      for (Tracked& each : changed) {
        if (base::EqualsIgnoringCase(each.attribute, change.attribute)) tracked = &each;
      }
      if (Code code = Apply(change, *tracked); code != kSuccess) return code;
    }
    tracked_ = std::move(changed);
    return kSuccess;
  }

  Code WriteStream(std::string_view object, std::string_view attribute,
                   std::span<const uint8_t> content) override {
    if (!InUnit(object)) {
      return preview_ ? kErrNoAccess : inner_->WriteStream(object, attribute, content);
    }
    if (SyntaxOf(attribute) != kSyntaxStream) return kErrIllegalAttribute;
    Tracked* tracked = nullptr;
    if (Code code = Track(attribute, &tracked); code != kSuccess) return code;
    if (!preview_) return inner_->WriteStream(object, attribute, content);
    // Preview cannot create a stream by writing it: an attribute absent before the unit answers
    // kErrNoSuchAttribute.
    if (!tracked->now) return kErrNoSuchAttribute;
    AttributeValue value;
    value.syntax = kSyntaxStream;
    value.data.assign(content.begin(), content.end());
    tracked->now = std::vector<AttributeValue>{std::move(value)};
    return kSuccess;
  }

  Code BeginUnit(std::string_view object) override {
    // A second BeginUnit while any unit is open fails, even for the same object.
    if (unit_) return kErrInvalidRequest;
    if (!preview_) {
      // Preview never begins a unit in the inner backend, so no write lock is taken there.
      if (Code code = inner_->BeginUnit(object); code != kSuccess) return code;
    }
    unit_ = std::string(object);
    tracked_.clear();
    return kSuccess;
  }

  Code EndUnit(std::string_view object) override {
    if (!InUnit(object)) return preview_ ? kErrInvalidRequest : inner_->EndUnit(object);
    std::vector<AttributeChange> changes;
    Code failure = kSuccess;
    for (Tracked& tracked : tracked_) {
      // In write mode tracked.now still equals before, and the after-values are re-read from the
      // inner backend inside the unit. If that read fails with another code, the first such code
      // is kept, and after equals before, so that attribute drops out of changes.
      Values after = std::move(tracked.now);
      if (!preview_) {
        std::vector<AttributeValue> values;
        Code code = inner_->ReadAttribute(object, tracked.attribute, &values);
        if (code == kSuccess) {
          after = std::move(values);
        } else if (code == kErrNoSuchAttribute) {
          after = std::nullopt;
        } else if (failure == kSuccess) {
          failure = code;
        }
      }
      if (!SameValues(tracked.before, after)) {
        changes.push_back(AttributeChange{tracked.attribute, tracked.before, std::move(after)});
      }
    }
    // The unit is closed here whatever follows, so a refused unit leaves nothing open for the next
    // BeginUnit.
    tracked_.clear();
    unit_.reset();
    // What cannot be told is not applied: a change without its record in the
    // watch (an undo file) must not reach the directory.
    bool told = failure == kSuccess && (changes.empty() || watch_.UnitChanged(object, changes));
    // Preview has nothing in the inner backend to end or abandon: it answers success, the read
    // failure, or kErrSystemFailure when the watch refused.
    if (preview_) return told ? kSuccess : (failure != kSuccess ? failure : kErrSystemFailure);
    // Without the inner check, the landing is asked here, unsynced, and only for a unit that
    // changed something. With the check, the inner backend asks at its commit instead.
    if (told && !commitsChecked_ && !changes.empty()) told = watch_.BeforeLanding(false);
    if (!told) {
      inner_->AbandonUnit(object);
      return failure != kSuccess ? failure : kErrSystemFailure;
    }
    // With a commit check installed, the inner backend can still refuse here when BeforeLanding
    // fails.
    return inner_->EndUnit(object);
  }

  Code AbandonUnit(std::string_view object) override {
    if (!InUnit(object)) return preview_ ? kErrInvalidRequest : inner_->AbandonUnit(object);
    tracked_.clear();
    unit_.reset();
    return preview_ ? kSuccess : inner_->AbandonUnit(object);
  }

 private:
  // One attribute the open unit wrote: its values before the unit and, in
  // preview, as the unit left them.
  struct Tracked {
    std::string attribute;
    Values before;
    Values now;
  };

  // The object name must match exactly; unlike attribute names, case is not ignored here.
  bool InUnit(std::string_view object) const { return unit_ && *unit_ == object; }

  const Tracked* Kept(std::string_view object, std::string_view attribute) const {
    if (!preview_ || !InUnit(object)) return nullptr;
    for (const Tracked& tracked : tracked_) {
      if (base::EqualsIgnoringCase(tracked.attribute, attribute)) return &tracked;
    }
    return nullptr;
  }

  // The unit's record of `attribute`, made on its first write with the
  // values the directory holds: 0; the read's code when it failed other
  // than for an absent attribute.
  Code Track(std::string_view attribute, Tracked** found) {
    for (Tracked& tracked : tracked_) {
      if (base::EqualsIgnoringCase(tracked.attribute, attribute)) {
        if (found != nullptr) *found = &tracked;
        return kSuccess;
      }
    }
    std::vector<AttributeValue> values;
    Values before;
    // Callers only reach this inside an open unit, so unit_ is set; an absent attribute is
    // recorded as nullopt.
    Code code = inner_->ReadAttribute(*unit_, attribute, &values);
    if (code == kSuccess) {
      before = std::move(values);
    } else if (code != kErrNoSuchAttribute) {
      return code;
    }
    // before and now start equal. The pointer handed back points into tracked_ and is invalidated
    // by a later push_back.
    tracked_.push_back(Tracked{std::string(attribute), before, before});
    if (found != nullptr) *found = &tracked_.back();
    return kSuccess;
  }

  // One change of a modify on the kept values, by the directory's rules: the
  // tool's attributes are single-valued and have their syntax; a stream
  // without a value takes the added one.
  static Code Apply(const Change& change, Tracked& tracked) {
    const ToolAttribute* known = FindToolAttribute(change.attribute);
    // Attributes outside the tool's table skip the syntax check.
    if (known != nullptr && change.value.syntax != known->syntax) return kErrSyntaxViolation;
    // An overwrite replaces the whole list with the single new value.
    if (change.kind == kChangeOverwriteValue) {
      tracked.now = std::vector<AttributeValue>{change.value};
      return kSuccess;
    }
    if (change.kind != kChangeAddValue) return kErrInvalidRequest;
    // An absent attribute is created holding the value, and a present but empty one takes it.
    if (!tracked.now) {
      tracked.now = std::vector<AttributeValue>{change.value};
      return kSuccess;
    }
    if (tracked.now->empty()) {
      tracked.now->push_back(change.value);
      return kSuccess;
    }
    // A table attribute is single-valued, so adding to one that holds any value fails; adding
    // Platform 2 when it holds 4 gives kErrDuplicateValue.
    if (known != nullptr) return kErrDuplicateValue;
    for (const AttributeValue& value : *tracked.now) {
      if (ValueKey(value) == ValueKey(change.value)) return kErrDuplicateValue;
    }
    tracked.now->push_back(change.value);
    return kSuccess;
  }

  std::shared_ptr<Backend> inner_;
  UnitWatch& watch_;
  bool preview_;
  bool commitsChecked_ = false;   // the inner backend asks the watch before its commits
  std::optional<std::string> unit_;
  std::vector<Tracked> tracked_;
};

}  // namespace

// Absent equals only absent, and an empty list is not absent. Lists compare as sorted ValueKey
// strings, so order and an integer value's data do not matter.
bool SameValues(const Values& a, const Values& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  std::vector<std::string> left;
  std::vector<std::string> right;
  for (const AttributeValue& value : *a) left.push_back(ValueKey(value));
  for (const AttributeValue& value : *b) right.push_back(ValueKey(value));
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  return left == right;
}

std::unique_ptr<Backend> WatchUnits(std::shared_ptr<Backend> inner, UnitWatch& watch,
                                    WatchMode mode) {
  // The watch is held by reference and the inner backend is shared, so the caller keeps both
  // alive.
  return std::make_unique<WatchedBackend>(std::move(inner), watch, mode);
}

}  // namespace quorbix::directory
