#include "directory/store_backend.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <utility>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/store_identity.h"
#include "directory/store_schema.h"

namespace quorbix::directory {
namespace {

using base::EqualsIgnoringCase;

// A GLOB pattern over folded names for a CN pattern in which only '*' is
// special: GLOB's own '?' and '[' are bracketed so that they match
// themselves.
std::string GlobForPattern(std::string_view pattern) {
  std::string glob;
  for (char c : StoreDatabase::Fold(pattern)) {
    if (c == '?') {
      glob += "[?]";
    } else if (c == '[') {
      glob += "[[]";
    } else {
      glob.push_back(c);
    }
  }
  return glob;
}

bool IsHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Search cookies: "c" and the last id (16 hex digits) for one level; "s" and
// the last tree key for a subtree.
std::string ChildrenCookie(int64_t lastId) { return "c" + StoreDatabase::KeyComponent(lastId); }
std::string SubtreeCookie(std::string_view lastKey) { return "s" + std::string(lastKey); }

bool ParseChildrenCookie(std::string_view cookie, int64_t* lastId) {
  if (cookie.size() != 17 || cookie.front() != 'c' || !IsHex(cookie.substr(1))) return false;
  uint64_t value = 0;
  for (char c : cookie.substr(1)) {
    value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  *lastId = static_cast<int64_t>(value);
  return true;
}

bool ParseSubtreeCookie(std::string_view cookie, std::string_view baseKey, std::string* lastKey) {
  if (cookie.empty() || cookie.front() != 's') return false;
  cookie.remove_prefix(1);
  if (cookie.size() % 16 != 0 || !IsHex(cookie) || cookie.substr(0, baseKey.size()) != baseKey) {
    return false;
  }
  *lastKey = std::string(cookie);
  return true;
}

// Group commit: with a unit depth above 0, the units of several objects
// share one transaction, each inside a savepoint of its own (so that a
// refused change rolls back its own unit only), and their outcomes follow
// from NextUnitOutcome once the group is committed. A kill at any moment
// leaves every object as it was or with its unit whole. The group holds the
// store's write lock, so it is committed after kGroupUnits units or
// kGroupAge, whichever comes first, and the next group begins only
// kGroupGap after that commit: another process waiting for the lock (which
// asks for it every few hundred microseconds, store_database.cc) takes it
// then.
using GroupClock = std::chrono::steady_clock;
constexpr size_t kGroupUnits = 512;
constexpr std::chrono::microseconds kGroupAge{4000};
constexpr std::chrono::microseconds kGroupGap{200};

class StoreBackend final : public Backend {
 public:
  StoreBackend(std::unique_ptr<StoreDatabase> db, std::function<void(std::string_view)> notice)
      : db_(std::move(db)), notice_(std::move(notice)) {}
  ~StoreBackend() override {
    if (unitOpen_) AbandonUnit("");
    // Units handed over as pending are kept, as they would have been had
    // their outcome been asked for.
    if (groupOpen_) CommitGroup();
    db_->Rollback();
  }

  // SQLite's message for the last failure.
  const std::string& LastError() const { return db_->LastError(); }

  Code SelectTree(std::string_view tree) override {
    return EqualsIgnoringCase(tree, db_->TreeName()) ? kSuccess : kErrUnknownTree;
  }

  bool IsAuthenticated() override {
    if (loggedIn_) return true;
    bool hasUsers = true;
    return CountUsers(&hasUsers) == kSuccess && !hasUsers;
  }

  // Whether the store holds users or entries with a password. A store whose
  // users cannot be read (a damaged file) answers with the failure, so that
  // it is never taken for one that merely needs a login.
  Code CountUsers(bool* hasUsers) {
    StoreQuery query(*db_,
                     "SELECT EXISTS (SELECT 1 FROM entries WHERE class_key = 'user') "
                     "OR EXISTS (SELECT 1 FROM passwords)");
    if (!query.Next()) {
      return query.status() != kSuccess ? query.status()
                                        : db_->Fail(kErrSystemFailure, "cannot read the users");
    }
    *hasUsers = query.Int(0) != 0;
    return kSuccess;
  }

  // Any entry with a password may log in, as any entry with a userPassword
  // may bind to an LDAP server.
  Code Login(std::string_view user, std::string_view password) override {
    StoreDatabase::Entry entry;
    const Code code = db_->FindEntry(user, &entry);
    if (code == kErrNoSuchEntry) return kErrFailedAuthentication;
    if (code != kSuccess) return code;
    std::vector<std::string> unsupported;
    bool match = false;
    {
      StoreQuery query(*db_, "SELECT value FROM passwords WHERE entry = ?1 ORDER BY ordinal");
      query.Bind(1, entry.id);
      while (!match && query.Next()) {
        const std::string stored = query.Text(0);
        const PasswordMatch result = MatchPassword(password, stored);
        match = result == PasswordMatch::kMatch;
        if (result == PasswordMatch::kUnsupportedScheme) {
          unsupported.push_back(PasswordScheme(stored));
        }
      }
      if (query.status() != kSuccess) return query.status();
    }
    if (!match) {
      if (!unsupported.empty() && notice_) {
        notice_("quorbix: the password of " + entry.name + " is a {" + unsupported.front() +
                "} hash, which quorbix cannot check\n");
      }
      return kErrFailedAuthentication;
    }
    loggedIn_ = true;
    return kSuccess;
  }

  Code Logout() override {
    loggedIn_ = false;
    return kSuccess;
  }

  Code ReadAttribute(std::string_view object, std::string_view attribute,
                     std::vector<AttributeValue>* values) override {
    values->clear();
    StoreDatabase::Entry entry;
    if (Code code = LookUp(object, &entry); code != kSuccess) return code;
    if (StoreDatabase::IsReservedAttribute(attribute)) {
      return ReadReserved(entry, attribute, values);
    }
    std::string key = StoreDatabase::Fold(attribute);
    if (const CachedStream* cached = CachedStreamOf(entry.id, key); cached && cached->only) {
      // A stream the unit read whole: its one value, as the unit left it.
      if (cached->hasValue) {
        AttributeValue value;
        value.syntax = kSyntaxStream;
        value.data.assign(cached->content.begin(), cached->content.end());
        values->push_back(std::move(value));
      }
      return kSuccess;
    }
    StoreQuery query(*db_,
                     "SELECT syntax, value, id FROM attributes WHERE entry = ?1 "
                     "AND name_key = ?2 ORDER BY ordinal");
    query.Bind(1, entry.id).Bind(2, key);
    int rows = 0;
    CachedStream stream;
    while (query.Next()) {
      ++rows;
      const auto syntax = static_cast<int32_t>(query.Int(0));
      if (syntax == kSyntaxStream) {
        stream.row = query.Int(2);
        stream.hasValue = !query.IsNull(1);
        if (stream.hasValue) stream.content = query.Blob(1);
      }
      if (query.IsNull(1)) continue;   // a stream without a value
      AttributeValue value;
      value.syntax = syntax;
      if (value.syntax == kSyntaxInteger) {
        value.integer = static_cast<int32_t>(query.Int(1));
      } else if (value.syntax == kSyntaxStream) {
        value.data.assign(stream.content.begin(), stream.content.end());
      } else {
        value.data = query.Text(1);
      }
      values->push_back(std::move(value));
    }
    if (query.status() != kSuccess) return query.status();
    if (rows == 0) return db_->Fail(kErrNoSuchAttribute, "no such attribute");
    // A stream read inside a unit serves the unit's later reads and writes.
    if (rows == 1 && stream.row != 0 && Caching()) {
      stream.only = true;
      cache_.streams.insert_or_assign({entry.id, std::move(key)}, std::move(stream));
    }
    return kSuccess;
  }

  Code Modify(std::string_view object, std::span<const Change> changes) override {
    return NoteUnitFailure(ApplyModify(object, changes));
  }

  Code WriteStream(std::string_view object, std::string_view attribute,
                   std::span<const uint8_t> content) override {
    return NoteUnitFailure(ApplyWriteStream(object, attribute, content));
  }

  Code ApplyModify(std::string_view object, std::span<const Change> changes) {
    if (Code code = CheckUnit(); code != kSuccess) return code;
    // A write outside the units does not join the open group.
    if (!unitOpen_ && groupOpen_) CommitGroup();
    StoreDatabase::Entry entry;
    if (Code code = LookUp(object, &entry); code != kSuccess) return code;
    // The changes may replace, add or (failing) restore attribute rows.
    cache_.streams.clear();
    StoreWriteScope scope(*db_);
    if (Code code = scope.Start(); code != kSuccess) return code;
    for (const Change& change : changes) {
      Code code = kSuccess;
      if (change.kind == kChangeAddValue) {
        code = db_->AddValue(entry.id, change.attribute, change.value);
      } else if (change.kind == kChangeOverwriteValue) {
        code = db_->ReplaceValue(entry.id, change.attribute, change.value);
      } else {
        code = db_->Fail(kErrInvalidRequest, "unknown change kind");
      }
      if (code != kSuccess) return code;
    }
    return scope.Finish();
  }

  Code ReadStream(std::string_view object, std::string_view attribute,
                  std::vector<uint8_t>* content) override {
    content->clear();
    StoreDatabase::Entry entry;
    if (Code code = LookUp(object, &entry); code != kSuccess) return code;
    std::string key = StoreDatabase::Fold(attribute);
    if (const CachedStream* cached = CachedStreamOf(entry.id, key)) {
      if (!cached->hasValue) return db_->Fail(kErrNoSuchValue, "the stream has no value");
      *content = cached->content;
      return kSuccess;
    }
    StoreQuery query(*db_,
                     "SELECT syntax, value, id FROM attributes WHERE entry = ?1 "
                     "AND name_key = ?2 ORDER BY ordinal LIMIT 1");
    query.Bind(1, entry.id).Bind(2, key);
    if (Code code = CheckStreamRow(query, entry, attribute); code != kSuccess) return code;
    CachedStream stream;
    stream.row = query.Int(2);
    stream.hasValue = !query.IsNull(1);
    if (stream.hasValue) stream.content = query.Blob(1);
    if (Caching()) cache_.streams.insert_or_assign({entry.id, std::move(key)}, stream);
    if (!stream.hasValue) return db_->Fail(kErrNoSuchValue, "the stream has no value");
    *content = std::move(stream.content);
    return kSuccess;
  }

  Code ApplyWriteStream(std::string_view object, std::string_view attribute,
                        std::span<const uint8_t> content) {
    if (Code code = CheckUnit(); code != kSuccess) return code;
    if (!unitOpen_ && groupOpen_) CommitGroup();
    StoreDatabase::Entry entry;
    if (Code code = LookUp(object, &entry); code != kSuccess) return code;
    const std::string key = StoreDatabase::Fold(attribute);
    if (CachedStream* cached = CachedStreamOf(entry.id, key)) {
      // The unit read this stream: its row is known, and the same content
      // needs no write.
      if (cached->hasValue && std::equal(content.begin(), content.end(),
                                         cached->content.begin(), cached->content.end())) {
        return kSuccess;
      }
      StoreQuery update(*db_, "UPDATE attributes SET value = ?2 WHERE id = ?1");
      update.Bind(1, cached->row).BindBlob(2, content);
      if (Code code = update.Run(); code != kSuccess) {
        cache_.streams.clear();
        return code;
      }
      cached->hasValue = true;
      cached->content.assign(content.begin(), content.end());
      return kSuccess;
    }
    {
      StoreQuery query(*db_,
                       "SELECT syntax FROM attributes WHERE entry = ?1 AND name_key = ?2 "
                       "ORDER BY ordinal LIMIT 1");
      query.Bind(1, entry.id).Bind(2, key);
      if (Code code = CheckStreamRow(query, entry, attribute); code != kSuccess) return code;
    }
    StoreQuery update(*db_,
                      "UPDATE attributes SET value = ?3 WHERE entry = ?1 AND name_key = ?2");
    update.Bind(1, entry.id).Bind(2, key).BindBlob(3, content);
    return update.Run();
  }

  Code SearchPage(const SearchQuery& query, std::string* cookie,
                  std::vector<std::string>* names) override {
    names->clear();
    const size_t pageSize = std::clamp<size_t>(query.pageSize, 1, INT32_MAX);
    StoreDatabase::Entry base;
    if (Code code = db_->FindEntry(query.base, &base); code != kSuccess) return code;
    const std::string classKey = StoreDatabase::Fold(query.objectClass);
    const std::string glob = GlobForPattern(query.namePattern);
    const auto limit = static_cast<int64_t>(pageSize) + 1;

    if (query.scope == 0) {
      if (cookie->empty() && BaseMatches(base, classKey, query.namePattern)) {
        names->push_back(base.name);
      }
      cookie->clear();
      return kSuccess;
    }

    if (query.scope == 1) {
      int64_t lastId = 0;
      if (!cookie->empty() && !ParseChildrenCookie(*cookie, &lastId)) {
        return db_->Fail(kErrInvalidRequest, "malformed search cookie");
      }
      StoreQuery rows(*db_,
                      "SELECT id, name, coalesce(parent, 0), tree_key, class FROM entries "
                      "WHERE class_key = ?1 AND parent = ?2 AND id > ?3 AND cn_key GLOB ?4 "
                      "ORDER BY id LIMIT ?5");
      rows.Bind(1, classKey).Bind(2, base.id).Bind(3, lastId).Bind(4, glob).Bind(5, limit);
      bool more = false;
      SearchedPage page;
      while (rows.Next()) {
        if (names->size() == pageSize) {
          more = true;
          break;
        }
        lastId = rows.Int(0);
        names->push_back(rows.Text(1));
        page.emplace(names->back(), StoreDatabase::Entry{lastId, rows.Int(2), rows.Text(3),
                                                         names->back(), rows.Text(4)});
      }
      if (rows.status() != kSuccess) return rows.status();
      *cookie = more ? ChildrenCookie(lastId) : std::string();
      KeepSearched(std::move(page));
      return kSuccess;
    }

    if (query.scope != 2) return db_->Fail(kErrInvalidRequest, "unknown search scope");
    // The whole subtree, the base included, in tree-key order; the cookie is
    // the last key handed out, so changes made between pages never move an
    // object across it.
    std::string lastKey = base.treeKey;
    if (cookie->empty()) {
      if (BaseMatches(base, classKey, query.namePattern)) names->push_back(base.name);
    } else if (!ParseSubtreeCookie(*cookie, base.treeKey, &lastKey)) {
      return db_->Fail(kErrInvalidRequest, "malformed search cookie");
    }
    StoreQuery rows(*db_,
                    "SELECT name, tree_key, id, coalesce(parent, 0), class FROM entries "
                    "WHERE class_key = ?1 AND tree_key > ?2 AND tree_key < ?3 "
                    "AND cn_key GLOB ?4 ORDER BY tree_key LIMIT ?5");
    rows.Bind(1, classKey).Bind(2, lastKey).Bind(3, base.treeKey + "g").Bind(4, glob);
    rows.Bind(5, limit);
    bool more = false;
    SearchedPage page;
    while (rows.Next()) {
      if (names->size() == pageSize) {
        more = true;
        break;
      }
      names->push_back(rows.Text(0));
      lastKey = rows.Text(1);
      page.emplace(names->back(), StoreDatabase::Entry{rows.Int(2), rows.Int(3), lastKey,
                                                       names->back(), rows.Text(4)});
    }
    if (rows.status() != kSuccess) return rows.status();
    *cookie = more ? SubtreeCookie(lastKey) : std::string();
    KeepSearched(std::move(page));
    return kSuccess;
  }

  Code BeginUnit(std::string_view) override {
    if (unitOpen_) return db_->Fail(kErrInvalidRequest, "a unit is already open");
    unitFailure_ = kSuccess;
    cache_ = UnitCache();
    if (unitDepth_ == 0 && groupOpen_) CommitGroup();
    if (unitDepth_ > 0) return BeginGroupedUnit();
    const Code code = db_->Begin();
    unitOpen_ = code == kSuccess;
    return code;
  }

  Code EndUnit(std::string_view object) override {
    if (!unitOpen_) return db_->Fail(kErrInvalidRequest, "no unit is open");
    unitOpen_ = false;
    if (groupOpen_) return EndGroupedUnit(object);
    if (unitFailure_ != kSuccess) {
      // A write of the unit failed: nothing of the object is saved, so it is
      // never left half-written (a platform bit without its record).
      cache_ = UnitCache();
      db_->Rollback();
      return unitFailure_;
    }
    cache_ = UnitCache();
    if (!CommitChecked()) {
      db_->Rollback();
      return kErrSystemFailure;
    }
    return db_->Commit();
  }

  Code AbandonUnit(std::string_view) override {
    if (!unitOpen_) return db_->Fail(kErrInvalidRequest, "no unit is open");
    unitOpen_ = false;
    cache_ = UnitCache();
    if (groupOpen_) {
      RollBackUnitOfGroup(kSuccess);
    } else {
      db_->Rollback();
    }
    return kSuccess;
  }

  void SetUnitDepth(size_t depth) override {
    unitDepth_ = depth;
    if (depth == 0 && groupOpen_ && !unitOpen_) CommitGroup();
  }

  bool SetCommitCheck(std::function<bool()> check) override {
    commitCheck_ = std::move(check);
    return true;
  }

  bool NextUnitOutcome(bool wait, std::string* object, Code* code) override {
    if (outcomes_.empty() && groupOpen_ && !unitOpen_ && (wait || GroupDue())) CommitGroup();
    if (outcomes_.empty()) return false;
    *object = std::move(outcomes_.front().first);
    *code = outcomes_.front().second;
    outcomes_.pop_front();
    return true;
  }

 private:
  // --- Group commit ---

  bool GroupDue() const {
    return groupObjects_.size() >= kGroupUnits || GroupClock::now() - groupBegan_ >= kGroupAge;
  }

  Code BeginGroupedUnit() {
    if (groupOpen_ && GroupDue()) CommitGroup();
    if (!groupOpen_) {
      // Another process waiting for the lock gets its turn between groups.
      const auto sinceCommit = GroupClock::now() - groupCommitted_;
      if (sinceCommit < kGroupGap) std::this_thread::sleep_for(kGroupGap - sinceCommit);
      if (const Code code = db_->Begin(); code != kSuccess) return code;
      groupOpen_ = true;
      groupBegan_ = GroupClock::now();
    }
    const Code code = db_->Execute("SAVEPOINT store_unit");
    if (code != kSuccess) {
      // The group's transaction is still whole; the unit never began.
      if (!db_->InTransaction()) FailGroup(code);
      return code;
    }
    unitOpen_ = true;
    return kSuccess;
  }

  Code EndGroupedUnit(std::string_view object) {
    cache_ = UnitCache();
    Code code = unitFailure_;
    if (code == kSuccess && !db_->InTransaction()) code = kErrSystemFailure;
    if (code == kSuccess) code = db_->Execute("RELEASE store_unit");
    if (code != kSuccess) {
      // Nothing of the object is saved, so it is never left half-written.
      RollBackUnitOfGroup(code);
      return code;
    }
    groupObjects_.emplace_back(object);
    if (GroupDue()) CommitGroup();
    return kUnitPending;
  }

  // Undoes the open unit inside the group; when SQLite rolled the whole
  // transaction back after a failure, the group's earlier units are lost
  // too and fail with `code`.
  void RollBackUnitOfGroup(Code code) {
    if (!db_->InTransaction()) {
      FailGroup(code == kSuccess ? kErrSystemFailure : code);
      return;
    }
    const std::string kept = db_->LastError();
    db_->Execute("ROLLBACK TO store_unit");
    db_->Execute("RELEASE store_unit");
    db_->Fail(kSuccess, kept);
  }

  void CommitGroup() {
    Code code = kErrSystemFailure;
    if (CommitChecked()) {
      code = db_->Commit();
    } else {
      db_->Rollback();
    }
    for (std::string& object : groupObjects_) outcomes_.emplace_back(std::move(object), code);
    groupObjects_.clear();
    groupOpen_ = false;
    groupCommitted_ = GroupClock::now();
  }

  // The commit check's answer; true without a check. The check answers
  // false for a reason it has reported itself.
  bool CommitChecked() {
    if (!commitCheck_ || commitCheck_()) return true;
    db_->Fail(kErrSystemFailure, "the changes could not be recorded before their commit");
    return false;
  }

  void FailGroup(Code code) {
    db_->Rollback();
    for (std::string& object : groupObjects_) outcomes_.emplace_back(std::move(object), code);
    groupObjects_.clear();
    groupOpen_ = false;
    groupCommitted_ = GroupClock::now();
  }

  // Steps `query` (selecting syntax first) to the attribute's row and checks
  // that it is a stream: 0, or the code for a missing attribute, a naming
  // attribute, another syntax, or a failed query.
  Code CheckStreamRow(StoreQuery& query, const StoreDatabase::Entry& entry,
                      std::string_view attribute) {
    if (!query.Next()) {
      if (query.status() != kSuccess) return query.status();
      return IsNamingAttribute(entry, attribute)
                 ? db_->Fail(kErrIllegalAttribute, "not a stream")
                 : db_->Fail(kErrNoSuchAttribute, "no such attribute");
    }
    if (query.Int(0) != kSyntaxStream) return db_->Fail(kErrIllegalAttribute, "not a stream");
    return kSuccess;
  }

  // Remembers the first failed write of the open unit, which EndUnit then
  // answers with, rolling the whole unit back.
  Code NoteUnitFailure(Code code) {
    if (unitOpen_ && code != kSuccess && unitFailure_ == kSuccess) unitFailure_ = code;
    return code;
  }

  // Inside a unit, a failure that made SQLite roll the transaction back must
  // not let later writes of the unit commit one by one.
  Code CheckUnit() {
    if (unitOpen_ && !db_->InTransaction()) {
      return db_->Fail(kErrSystemFailure, "the unit was rolled back after a failure");
    }
    return kSuccess;
  }

  // What the open unit has read: entries by the name they were asked for,
  // and stream attributes by entry id and folded attribute name. The unit
  // holds the store's write lock, so only the unit itself changes them:
  // WriteStream keeps its copy current and Modify forgets the streams. Empty
  // outside units.
  struct CachedStream {
    int64_t row = 0;   // attributes.id
    bool only = false;   // the attribute's only row (ReadStream reads the first)
    bool hasValue = false;
    std::vector<uint8_t> content;
  };
  struct UnitCache {
    std::map<std::string, StoreDatabase::Entry, std::less<>> entries;
    std::map<std::pair<int64_t, std::string>, CachedStream> streams;
  };

  // True inside a unit whose transaction is still open; otherwise the cache
  // is dropped (a failure that rolled the transaction back ends what it
  // knew).
  bool Caching() {
    if (unitOpen_ && db_->InTransaction()) return true;
    if (!cache_.entries.empty() || !cache_.streams.empty()) cache_ = UnitCache();
    return false;
  }

  // The entry named `object`: from the unit, from a recent search page, or
  // looked up.
  Code LookUp(std::string_view object, StoreDatabase::Entry* entry) {
    const bool caching = Caching();
    if (caching) {
      if (auto known = cache_.entries.find(object); known != cache_.entries.end()) {
        *entry = known->second;
        return kSuccess;
      }
    }
    Code code = kErrNoSuchEntry;
    for (auto page = searched_.rbegin(); page != searched_.rend() && code != kSuccess; ++page) {
      if (auto known = page->find(object); known != page->end()) {
        *entry = known->second;
        code = kSuccess;
      }
    }
    if (code != kSuccess) code = db_->FindEntry(object, entry);
    if (code == kSuccess && caching) cache_.entries.emplace(std::string(object), *entry);
    return code;
  }

  // Entries are never renamed or removed (no operation of the store does
  // either), so the entries a search page found stay right: the units of
  // the objects it named take them from here instead of looking them up
  // again. Kept for the last few pages only.
  using SearchedPage = std::map<std::string, StoreDatabase::Entry, std::less<>>;
  static constexpr size_t kSearchedEntryLimit = 1024;

  void KeepSearched(SearchedPage page) {
    size_t kept = page.size();
    searched_.push_back(std::move(page));
    for (auto older = searched_.rbegin() + 1; older != searched_.rend(); ++older) {
      kept += older->size();
    }
    while (searched_.size() > 1 && kept > kSearchedEntryLimit) {
      kept -= searched_.front().size();
      searched_.pop_front();
    }
  }

  CachedStream* CachedStreamOf(int64_t entry, const std::string& key) {
    if (!Caching()) return nullptr;
    auto known = cache_.streams.find({entry, key});
    return known == cache_.streams.end() ? nullptr : &known->second;
  }

  static bool IsNamingAttribute(const StoreDatabase::Entry& entry, std::string_view attribute) {
    if (EqualsIgnoringCase(attribute, "Object Class")) return true;
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    return components && EqualsIgnoringCase(attribute, components->front().type);
  }

  // The naming attribute and the class are kept as imported; entries that
  // hold neither (added without them, or by a version 1 store) take them
  // from their name and kind. The password is never handed out.
  Code ReadReserved(const StoreDatabase::Entry& entry, std::string_view attribute,
                    std::vector<AttributeValue>* values) {
    if (EqualsIgnoringCase(attribute, kPasswordAttribute)) {
      return db_->Fail(kErrNoAccess, "passwords cannot be read");
    }
    {
      StoreQuery query(*db_,
                       "SELECT syntax, value FROM attributes WHERE entry = ?1 AND name_key = ?2 "
                       "ORDER BY ordinal");
      query.Bind(1, entry.id).Bind(2, StoreDatabase::Fold(attribute));
      while (query.Next()) {
        values->push_back({static_cast<int32_t>(query.Int(0)), 0, query.Text(1)});
      }
      if (query.status() != kSuccess) return query.status();
      if (!values->empty()) return kSuccess;
    }
    if (EqualsIgnoringCase(attribute, "Object Class")) {
      values->push_back({kSyntaxClassName, 0, entry.objectClass});
      return kSuccess;
    }
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    if (components && EqualsIgnoringCase(attribute, components->front().type)) {
      values->push_back({kSyntaxCaseIgnoreString, 0, components->front().value});
      return kSuccess;
    }
    return db_->Fail(kErrNoSuchAttribute, "no such attribute");
  }

  static bool BaseMatches(const StoreDatabase::Entry& base, std::string_view classKey,
                          std::string_view pattern) {
    if (StoreDatabase::Fold(base.objectClass) != classKey) return false;
    std::optional<std::vector<NameComponent>> components = ParseNdsName(base.name);
    if (!components || components->front().type != "CN") return false;
    return StoreDatabase::GlobMatches(GlobForPattern(pattern),
                                      StoreDatabase::Fold(components->front().value));
  }

  std::unique_ptr<StoreDatabase> db_;
  std::function<void(std::string_view)> notice_;
  bool loggedIn_ = false;
  bool unitOpen_ = false;
  Code unitFailure_ = kSuccess;
  size_t unitDepth_ = 0;
  bool groupOpen_ = false;   // a group's transaction is open
  GroupClock::time_point groupBegan_;
  GroupClock::time_point groupCommitted_;
  std::vector<std::string> groupObjects_;               // ended units of the open group
  std::deque<std::pair<std::string, Code>> outcomes_;   // committed, not yet handed out
  std::function<bool()> commitCheck_;
  UnitCache cache_;
  std::deque<SearchedPage> searched_;   // oldest first
};

}  // namespace

Code OpenStoreBackend(const std::string& path, std::unique_ptr<Backend>* backend,
                      std::function<void(std::string_view)> notice) {
  std::unique_ptr<StoreDatabase> db;
  if (Code code = StoreDatabase::Open(path, &db); code != kSuccess) return code;
  auto store = std::make_unique<StoreBackend>(std::move(db), std::move(notice));
  bool hasUsers = false;
  if (store->CountUsers(&hasUsers) != kSuccess) return kErrSystemFailure;
  *backend = std::move(store);
  return kSuccess;
}

}  // namespace quorbix::directory
