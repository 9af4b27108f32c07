/*
 * Keeps a small directory in memory for tests, with entries in a vector in insertion order, each
 * with a dot-separated name split into components from the leaf to the root. Fixture methods
 * (AddContainer, AddObject, the Set* methods, AddUser) build entries, creating missing parents on
 * the way. The Backend methods read and change them, and each one first calls Enter, which records
 * the call in calls_ and hands out failures queued by FailNext. BeginUnit saves an entry's
 * attributes and EndUnit keeps or restores them. When a unit depth is set, EndUnit queues its
 * result for NextUnitOutcome instead of returning it. Assertion methods read the state afterwards
 * without being recorded.
 */
#include "directory/testing/memory_backend.h"
#include "base/ascii.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace quorbix::directory {
namespace {

// These are the operation strings the Backend methods pass to Enter; FailNext throws on any other,
// so a misspelled name fails at once.
constexpr std::array<std::string_view, 10> kFailableOperations = {
    "SelectTree", "Login",       "Logout",     "ReadAttribute", "Modify",
    "ReadStream", "WriteStream", "SearchPage", "BeginUnit",     "EndUnit"};

using base::EqualsIgnoringCase;

// Each backslash is dropped and the character after it is kept; a lone trailing backslash stays.
// For example, "a\.b" becomes "a.b".
std::string Unescape(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

// '*' matches any run of characters; everything else one character, case
// ignored.
bool MatchesPattern(std::string_view text, std::string_view pattern) {
  // On a mismatch after a '*', the search backtracks: the star swallows one more character (starT)
  // and matching resumes just after it. For example, text "abc" with pattern "a*c": 'a' matches,
  // '*' is recorded, 'c' fails on 'b', the star takes 'b', and 'c' matches 'c'.
  size_t t = 0;
  size_t p = 0;
  size_t starP = std::string_view::npos;
  size_t starT = 0;
  auto same = [](char a, char b) { return base::AsciiLower(a) == base::AsciiLower(b); };
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && same(pattern[p], text[t])) {
      ++p;
      ++t;
    } else if (starP != std::string_view::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // An empty pattern matches only an empty text.
  return p == pattern.size();
}

// Stream content is stored as a std::string in AttributeValue::data, byte for byte.
std::string BytesToString(std::span<const uint8_t> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

}  // namespace

MemoryBackend::MemoryBackend() = default;
MemoryBackend::~MemoryBackend() = default;

// --- Names ---

std::optional<std::vector<MemoryBackend::Component>> MemoryBackend::Split(std::string_view name) {
  // The name is split at unescaped dots, and escaped pairs keep their backslash, so component
  // values stay escaped. For example, "cn=a.ou=b.o=c" gives CN/a, OU/b, O/c. An empty part
  // ("a..b", a trailing dot) or a trailing lone backslash yields nullopt.
  std::vector<Component> components;
  std::string part;
  // The first unescaped '=' splits the type from the value; without one, the component is untyped.
  // "=x" and "x=" are rejected.
  auto finish = [&components](const std::string& text) -> bool {
    if (text.empty()) return false;
    size_t equals = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '=') {
        equals = i;
        break;
      }
    }
    Component component;
    if (equals == std::string::npos) {
      component.value = text;
    } else {
      // Types are uppercased so that SameComponent can compare them exactly; values keep their
      // case.
      component.type = base::AsciiUppered(std::string_view(text).substr(0, equals));
      component.value = text.substr(equals + 1);
      if (component.type.empty() || component.value.empty()) return false;
    }
    components.push_back(std::move(component));
    return true;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return std::nullopt;
      part.push_back(c);
      part.push_back(name[++i]);
    } else if (c == '.') {
      if (!finish(part)) return std::nullopt;
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!finish(part)) return std::nullopt;
  return components;
}

// Types count only when both components have one, so an untyped "a" matches "CN=a". Values ignore
// case but are compared with their escapes.
bool MemoryBackend::SameComponent(const Component& a, const Component& b) {
  if (!a.type.empty() && !b.type.empty() && a.type != b.type) return false;
  return EqualsIgnoringCase(a.value, b.value);
}

// True when `name` lies exactly `depth` levels below `base` (depth 0: the
// base itself).
bool MemoryBackend::IsBelow(const std::vector<Component>& name, const std::vector<Component>& base,
                            size_t depth) {
  // Components run from the leaf to the root, so base is aligned with the tail of name. For
  // example, name "cn=a.ou=b.o=c", base "ou=b.o=c", depth 1: the sizes give 3 == 2 + 1, then
  // name[1] is compared with base[0] and name[2] with base[1].
  if (name.size() != base.size() + depth) return false;
  for (size_t i = 0; i < base.size(); ++i) {
    if (!SameComponent(name[depth + i], base[i])) return false;
  }
  return true;
}

// A linear scan where the first match wins; because untyped components match typed ones, "a.b.c"
// can find "CN=a.OU=b.O=c".
std::optional<size_t> MemoryBackend::Find(std::string_view name) const {
  std::optional<std::vector<Component>> components = Split(name);
  if (!components) return std::nullopt;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (IsBelow(entries_[i].components, *components, 0)) return i;
  }
  return std::nullopt;
}

// Used by the fixture helpers, which need the object to exist already.
size_t MemoryBackend::FindOrThrow(std::string_view name) const {
  std::optional<size_t> index = Find(name);
  if (!index) throw std::invalid_argument("MemoryBackend: no entry " + std::string(name));
  return *index;
}

// An existing entry is returned as it is, with its objectClass unchanged. Parents are added first
// by recursion, so a parent always sits before its children in entries_.
size_t MemoryBackend::AddEntry(std::string_view name, std::string_view objectClass) {
  std::optional<std::vector<Component>> components = Split(name);
  if (!components) throw std::invalid_argument("MemoryBackend: bad name " + std::string(name));
  if (std::optional<size_t> existing = Find(name)) return *existing;
  if (components->size() > 1) {
    std::string parent;
    // The parent name is rebuilt from components 1 onward, with escapes kept, so splitting it
    // again gives the same components.
    for (size_t i = 1; i < components->size(); ++i) {
      const Component& c = (*components)[i];
      if (!parent.empty()) parent += '.';
      if (!c.type.empty()) parent += c.type + "=";
      parent += c.value;
    }
    const std::string& parentType = components->back().type;
    // Only a one-component parent typed O or untyped becomes an Organization. For example,
    // "cn=a.o=c" adds "O=c" as Organization, while "cn=a.ou=b.o=c" adds "OU=b.O=c" as an
    // Organizational Unit, which in turn adds "O=c".
    bool isOrganization = components->size() == 2 && (parentType == "O" || parentType.empty());
    AddEntry(parent, isOrganization ? "Organization" : "Organizational Unit");
  }
  Entry entry;
  entry.name = std::string(name);
  entry.components = std::move(*components);
  entry.objectClass = std::string(objectClass);
  entries_.push_back(std::move(entry));
  return entries_.size() - 1;
}

// Returns the first attribute whose name matches ignoring case, or nullptr.
MemoryBackend::Attribute* MemoryBackend::FindAttribute(Entry& entry, std::string_view attribute) {
  for (Attribute& a : entry.attributes) {
    if (EqualsIgnoringCase(a.name, attribute)) return &a;
  }
  return nullptr;
}

const MemoryBackend::Attribute* MemoryBackend::FindAttribute(const Entry& entry,
                                                             std::string_view attribute) {
  for (const Attribute& a : entry.attributes) {
    if (EqualsIgnoringCase(a.name, attribute)) return &a;
  }
  return nullptr;
}

// Throws when the object is missing. A missing attribute is created empty, and the syntax is
// always overwritten, so setting an integer on a former string attribute changes its syntax;
// callers then replace the values.
MemoryBackend::Attribute& MemoryBackend::AttributeFor(std::string_view object,
                                                      std::string_view attribute, int32_t syntax) {
  Entry& entry = entries_[FindOrThrow(object)];
  Attribute* found = FindAttribute(entry, attribute);
  if (found == nullptr) {
    entry.attributes.push_back(Attribute{std::string(attribute), syntax, {}});
    found = &entry.attributes.back();
  }
  found->syntax = syntax;
  return *found;
}

// The call is recorded even when it fails. Failures queue per operation, and the front one is
// returned `remaining` times before the next takes over. For example, FailNext("Login", X, 2) and
// then FailNext("Login", Y, 1) make Login return X, X, Y and then succeed.
Code MemoryBackend::Enter(std::string_view operation, std::string_view detail) {
  std::string call(operation);
  if (!detail.empty()) {
    call += ' ';
    call.append(detail);
  }
  calls_.push_back(std::move(call));
  auto it = failures_.find(operation);
  if (it == failures_.end() || it->second.empty()) return kSuccess;
  Failure& failure = it->second.front();
  Code code = failure.code;
  if (--failure.remaining <= 0) it->second.erase(it->second.begin());
  return code;
}

// --- Fixture ---

void MemoryBackend::SetTreeName(std::string tree) { treeName_ = std::move(tree); }

// Only a single-component name typed O or untyped becomes an Organization; AddEntry adds any
// missing parents and throws on a bad name.
void MemoryBackend::AddContainer(std::string_view ndsName) {
  std::optional<std::vector<Component>> components = Split(ndsName);
  bool isOrganization = components && components->size() == 1 &&
                        (components->front().type == "O" || components->front().type.empty());
  AddEntry(ndsName, isOrganization ? "Organization" : "Organizational Unit");
}

void MemoryBackend::AddObject(std::string_view ndsName, std::string_view objectClass) {
  AddEntry(ndsName, objectClass);
}

// Replaces all values with one integer.
void MemoryBackend::SetInteger(std::string_view object, std::string_view attribute, int32_t value) {
  Attribute& a = AttributeFor(object, attribute, kSyntaxInteger);
  a.values = {AttributeValue{kSyntaxInteger, value, {}}};
}

void MemoryBackend::SetString(std::string_view object, std::string_view attribute,
                              std::string_view text) {
  Attribute& a = AttributeFor(object, attribute, kSyntaxCaseIgnoreString);
  a.values = {AttributeValue{kSyntaxCaseIgnoreString, 0, std::string(text)}};
}

void MemoryBackend::SetStream(std::string_view object, std::string_view attribute,
                              std::span<const uint8_t> content) {
  Attribute& a = AttributeFor(object, attribute, kSyntaxStream);
  a.values = {AttributeValue{kSyntaxStream, 0, BytesToString(content)}};
}

void MemoryBackend::SetStream(std::string_view object, std::string_view attribute,
                              std::string_view content) {
  Attribute& a = AttributeFor(object, attribute, kSyntaxStream);
  a.values = {AttributeValue{kSyntaxStream, 0, std::string(content)}};
}

// Leaves the attribute present with stream syntax and no values, so ReadStream returns
// kErrNoSuchValue and GetStream returns nullopt.
void MemoryBackend::AddAttributeWithoutValue(std::string_view object, std::string_view attribute) {
  Attribute& a = AttributeFor(object, attribute, kSyntaxStream);
  a.values.clear();
}

// Every attribute with that name is removed, ignoring case; an absent attribute is a no-op, and a
// missing object throws.
void MemoryBackend::RemoveAttribute(std::string_view object, std::string_view attribute) {
  Entry& entry = entries_[FindOrThrow(object)];
  std::erase_if(entry.attributes,
                [attribute](const Attribute& a) { return EqualsIgnoringCase(a.name, attribute); });
}

// Only the name's syntax is checked; the user need not be an entry. With duplicates, Login takes
// the first match.
void MemoryBackend::AddUser(std::string_view ndsName, std::string_view password) {
  if (!Split(ndsName)) throw std::invalid_argument("MemoryBackend: bad user name");
  users_.emplace_back(std::string(ndsName), std::string(password));
}

// A nonzero value overrides query.pageSize in SearchPage.
void MemoryBackend::SetPageSize(size_t pageSize) { pageSize_ = pageSize; }

// The next `count` EndUnit calls that would succeed return kErrConcurrentChange instead, and
// otherChange runs after each rollback.
void MemoryBackend::FailEndUnits(int count, OtherChange otherChange) {
  endUnitConflicts_ = count;
  otherChange_ = std::move(otherChange);
}

void MemoryBackend::FailNext(std::string_view operation, Code code, int count) {
  if (std::find(kFailableOperations.begin(), kFailableOperations.end(), operation) ==
      kFailableOperations.end()) {
    throw std::invalid_argument("MemoryBackend: no operation " + std::string(operation));
  }
  // Each FailNext call adds one Failure behind those already queued for the operation.
  if (count < 1) throw std::invalid_argument("MemoryBackend: count must be at least 1");
  failures_[std::string(operation)].push_back(Failure{code, count});
}

// --- Assertions ---

bool MemoryBackend::HasObject(std::string_view name) const { return Find(name).has_value(); }

bool MemoryBackend::HasAttribute(std::string_view object, std::string_view attribute) const {
  std::optional<size_t> index = Find(object);
  return index && FindAttribute(entries_[*index], attribute) != nullptr;
}

std::optional<int32_t> MemoryBackend::GetInteger(std::string_view object,
                                                 std::string_view attribute) const {
  std::optional<size_t> index = Find(object);
  if (!index) return std::nullopt;
  const Attribute* a = FindAttribute(entries_[*index], attribute);
  // A value of another syntax yields nullopt rather than a converted value; only the first value
  // is returned.
  if (a == nullptr || a->syntax != kSyntaxInteger || a->values.empty()) return std::nullopt;
  return a->values.front().integer;
}

std::optional<std::vector<uint8_t>> MemoryBackend::GetStream(std::string_view object,
                                                             std::string_view attribute) const {
  std::optional<size_t> index = Find(object);
  if (!index) return std::nullopt;
  const Attribute* a = FindAttribute(entries_[*index], attribute);
  if (a == nullptr || a->syntax != kSyntaxStream || a->values.empty()) return std::nullopt;
  const std::string& data = a->values.front().data;
  return std::vector<uint8_t>(data.begin(), data.end());
}

// --- Backend ---

Code MemoryBackend::SelectTree(std::string_view tree) {
  if (Code code = Enter("SelectTree", tree)) return code;
  // The tree name is compared ignoring case, and only after any injected failure.
  return EqualsIgnoringCase(tree, treeName_) ? kSuccess : kErrUnknownTree;
}

bool MemoryBackend::IsAuthenticated() {
  calls_.emplace_back("IsAuthenticated");
  // With no users configured, every caller counts as authenticated; this call is recorded but
  // cannot be made to fail.
  return users_.empty() || !loggedInUser_.empty();
}

Code MemoryBackend::Login(std::string_view user, std::string_view password) {
  if (Code code = Enter("Login", user)) return code;
  std::optional<std::vector<Component>> wanted = Split(user);
  if (!wanted) return kErrFailedAuthentication;
  for (const auto& [name, secret] : users_) {
    std::optional<std::vector<Component>> known = Split(name);
    // The name must have as many components as a known user and match each one; the password must
    // match exactly. A failed login leaves loggedInUser_ unchanged.
    if (known && IsBelow(*known, *wanted, 0) && secret == password) {
      loggedInUser_ = name;
      return kSuccess;
    }
  }
  return kErrFailedAuthentication;
}

Code MemoryBackend::Logout() {
  if (Code code = Enter("Logout", {})) return code;
  loggedInUser_.clear();
  return kSuccess;
}

Code MemoryBackend::ReadAttribute(std::string_view object, std::string_view attribute,
                                  std::vector<AttributeValue>* values) {
  if (Code code = Enter("ReadAttribute", std::string(object) + " " + std::string(attribute))) {
    return code;
  }
  std::optional<size_t> index = Find(object);
  // On any error, *values is left untouched; it is cleared only once the attribute is found.
  if (!index) return kErrNoSuchEntry;
  const Attribute* a = FindAttribute(entries_[*index], attribute);
  if (a == nullptr) return kErrNoSuchAttribute;
  values->clear();
  for (const AttributeValue& value : a->values) {
    values->push_back(value);
    // Each returned value carries the attribute's syntax, whatever was stored in the value.
    values->back().syntax = a->syntax;
  }
  return kSuccess;
}

Code MemoryBackend::Modify(std::string_view object, std::span<const Change> changes) {
  // The recorded call looks like "object attr1,attr2".
  std::string detail(object);
  for (size_t i = 0; i < changes.size(); ++i) {
    detail += i == 0 ? " " : ",";
    detail += changes[i].attribute;
  }
  if (Code code = Enter("Modify", detail)) return code;
  std::optional<size_t> index = Find(object);
  if (!index) return kErrNoSuchEntry;
  // Changes are applied to a copy, so a change rejected midway leaves the entry as it was.
  Entry updated = entries_[*index];
  for (const Change& change : changes) {
    if (change.kind != kChangeAddValue && change.kind != kChangeOverwriteValue) {
      return kErrInvalidRequest;
    }
    Attribute* a = FindAttribute(updated, change.attribute);
    // A new attribute takes its syntax from SyntaxOf, and the change's value must carry that same
    // syntax.
    int32_t syntax = a != nullptr ? a->syntax : SyntaxOf(change.attribute);
    if (change.value.syntax != syntax) return kErrSyntaxViolation;
    if (a == nullptr) {
      updated.attributes.push_back(Attribute{change.attribute, syntax, {}});
      a = &updated.attributes.back();
    } else if (change.kind == kChangeAddValue && !a->values.empty()) {
      return kErrDuplicateValue;
    }
    AttributeValue value = change.value;
    // The field that the syntax does not use is zeroed, so stored values compare alike whatever
    // the caller passed.
    if (syntax == kSyntaxInteger) value.data.clear();
    if (syntax != kSyntaxInteger) value.integer = 0;
    a->values = {std::move(value)};
  }
  entries_[*index] = std::move(updated);
  return kSuccess;
}

Code MemoryBackend::ReadStream(std::string_view object, std::string_view attribute,
                               std::vector<uint8_t>* content) {
  if (Code code = Enter("ReadStream", std::string(object) + " " + std::string(attribute))) {
    return code;
  }
  std::optional<size_t> index = Find(object);
  if (!index) return kErrNoSuchEntry;
  const Attribute* a = FindAttribute(entries_[*index], attribute);
  if (a == nullptr) return kErrNoSuchAttribute;
  // The checks run in order: missing entry, missing attribute, wrong syntax, then no value.
  if (a->syntax != kSyntaxStream) return kErrIllegalAttribute;
  if (a->values.empty()) return kErrNoSuchValue;
  const std::string& data = a->values.front().data;
  content->assign(data.begin(), data.end());
  return kSuccess;
}

Code MemoryBackend::WriteStream(std::string_view object, std::string_view attribute,
                                std::span<const uint8_t> content) {
  if (Code code = Enter("WriteStream", std::string(object) + " " + std::string(attribute))) {
    return code;
  }
  std::optional<size_t> index = Find(object);
  if (!index) return kErrNoSuchEntry;
  // WriteStream does not create the attribute, so a fixture must first add it with SetStream or
  // AddAttributeWithoutValue.
  Attribute* a = FindAttribute(entries_[*index], attribute);
  if (a == nullptr) return kErrNoSuchAttribute;
  if (a->syntax != kSyntaxStream) return kErrIllegalAttribute;
  a->values = {AttributeValue{kSyntaxStream, 0, BytesToString(content)}};
  return kSuccess;
}

Code MemoryBackend::SearchPage(const SearchQuery& query, std::string* cookie,
                               std::vector<std::string>* names) {
  // The cookie is the decimal index in entries_ where the next page resumes; an empty cookie
  // starts at 0, and an empty cookie on return means no more pages.
  if (Code code = Enter("SearchPage", query.base)) return code;
  std::optional<std::vector<Component>> base = Split(query.base);
  if (!base || !Find(query.base)) return kErrNoSuchEntry;
  // Scope 0 is the base itself, 1 its direct children, and 2 every entry below it but not the
  // base.
  if (query.scope < 0 || query.scope > 2) return kErrInvalidRequest;
  size_t next = 0;
  if (!cookie->empty()) {
    auto [end, error] = std::from_chars(cookie->data(), cookie->data() + cookie->size(), next);
    // A cookie equal to entries_.size() is accepted and yields an empty last page.
    if (error != std::errc() || end != cookie->data() + cookie->size() || next > entries_.size()) {
      return kErrInvalidRequest;
    }
  }
  size_t limit = pageSize_ > 0 ? pageSize_ : query.pageSize;
  auto matches = [&](const Entry& entry) {
    bool placed = query.scope == 2
                      ? entry.components.size() > base->size() &&
                            IsBelow(entry.components, *base, entry.components.size() - base->size())
                      : IsBelow(entry.components, *base, static_cast<size_t>(query.scope));
    return placed && EqualsIgnoringCase(entry.objectClass, query.objectClass) &&
           MatchesPattern(Unescape(entry.components.front().value), query.namePattern);
  };
  names->clear();
  cookie->clear();
  for (size_t i = next; i < entries_.size(); ++i) {
    if (!matches(entries_[i])) continue;
    // With limit 2 and matches at indexes 3, 5 and 9, the first page returns 3 and 5 and the
    // cookie "9"; the next call starts at 9 and returns it with an empty cookie. With limit 0,
    // every match comes in one page.
    if (limit > 0 && names->size() == limit) {
      *cookie = std::to_string(i);
      break;
    }
    names->push_back(entries_[i].name);
  }
  return kSuccess;
}

Code MemoryBackend::BeginUnit(std::string_view object) {
  if (Code code = Enter("BeginUnit", object)) return code;
  // Only one unit may be open at a time.
  if (unit_) return kErrInvalidRequest;
  std::optional<size_t> index = Find(object);
  if (!index) return kErrNoSuchEntry;
  // A copy of the attributes is saved so that a failed or abandoned unit can restore them.
  unit_ = Unit{*index, entries_[*index].attributes};
  return kSuccess;
}

Code MemoryBackend::EndUnit(std::string_view object) {
  // Enter runs first, so the call is recorded and an injected failure is used up even when no
  // matching unit is open.
  Code code = Enter("EndUnit", object);
  if (!unit_ || !Find(object) || *Find(object) != unit_->entry) {
    return code != kSuccess ? code : kErrInvalidRequest;
  }
  // Conflicts set by FailEndUnits apply only when no injected failure came first.
  if (code == kSuccess && endUnitConflicts_ > 0) {
    --endUnitConflicts_;
    code = kErrConcurrentChange;
  }
  if (code != kSuccess) {
    entries_[unit_->entry].attributes = std::move(unit_->saved);
    unit_.reset();
    if (code == kErrConcurrentChange && otherChange_) {
      // The callback is copied before it runs, so it may replace otherChange_ through
      // FailEndUnits. It runs after the rollback, so its change lands on the restored attributes.
      OtherChange change = otherChange_;
      change(*this);
    }
  } else {
    unit_.reset();
  }
  // At depth 0 the result is returned directly; otherwise the unit is already closed, and the real
  // code waits in outcomes_ for NextUnitOutcome.
  if (unitDepth_ == 0) return code;
  outcomes_.emplace_back(std::string(object), code);
  return kUnitPending;
}

Code MemoryBackend::AbandonUnit(std::string_view object) {
  // This call goes through no Enter, so it is neither recorded nor failable.
  if (!unit_ || !Find(object) || *Find(object) != unit_->entry) return kErrInvalidRequest;
  entries_[unit_->entry].attributes = std::move(unit_->saved);
  unit_.reset();
  return kSuccess;
}

void MemoryBackend::SetUnitDepth(size_t depth) {
  // The depth takes effect only when backgroundWriteBack_ is set; otherwise EndUnit keeps
  // returning results directly.
  if (backgroundWriteBack_) unitDepth_ = depth;
}

bool MemoryBackend::NextUnitOutcome(bool wait, std::string* object, Code* code) {
  // Without wait, an outcome is handed out only once unitDepth_ are queued. For example, with
  // depth 3 the first two EndUnit results are held back, and after the third the oldest is
  // returned. With wait, any queued outcome is returned, oldest first.
  if (outcomes_.empty() || (!wait && outcomes_.size() < unitDepth_)) return false;
  *object = std::move(outcomes_.front().first);
  *code = outcomes_.front().second;
  outcomes_.pop_front();
  return true;
}

}  // namespace quorbix::directory
