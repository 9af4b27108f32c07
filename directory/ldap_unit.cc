/*
 * Keeps, for one object, a record of each LDAP attribute it touched, as first read and as changed
 * since, and turns the difference into a guarded modify. State reads the entry through an
 * EntryReader on first need, bringing every tool attribute in that read, and Seed stores the start
 * and current values. ReadValues, ReadStream, Modify and WriteStream then work on those records,
 * so a later read of a known key needs no round trip. GuardedModify sends each changed attribute
 * as a delete of its start values plus an add of its current ones, and ChangedMeanwhile reads the
 * changed attributes again to see whether the server's values still match. The free functions
 * convert values between the tool's form and LDAP strings and build plain add or replace
 * modifications.
 */
#include "directory/ldap_unit.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <utility>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/tool_attributes.h"

namespace quorbix::directory {
namespace {

// ToolLdapAttributes() in lower case: the unit keys of the tool's
// attributes.
const std::vector<std::string>& ToolLdapKeys() {
  // Built once on first call; every later call returns the same vector.
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> result;
    for (const std::string& name : ToolLdapAttributes()) result.push_back(base::AsciiLowered(name));
    return result;
  }();
  return keys;
}

// Expects a key already in lower case, since the comparison is exact.
bool IsToolKey(std::string_view key) {
  const std::vector<std::string>& keys = ToolLdapKeys();
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Integer and stream attributes take one value, so an add to one that is already present is a
// duplicate.
bool IsSingleValued(std::string_view attribute) {
  const int32_t syntax = SyntaxOf(attribute);
  return syntax == kSyntaxInteger || syntax == kSyntaxStream;
}

}  // namespace

const std::vector<std::string>& ToolLdapAttributes() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> result;
    for (const ToolAttribute& tool : kToolAttributes) result.push_back(std::string(tool.ldap));
    return result;
  }();
  return names;
}

// The result is always lower case, because ToolLdapKeys holds lowered names, so keys made here
// match the ones State and Seed use.
std::string UnitKey(std::string_view ldapAttribute) {
  for (const std::string& key : ToolLdapKeys()) {
    if (base::EqualsIgnoringCase(key, ldapAttribute)) return key;
  }
  return base::AsciiLowered(ldapAttribute);
}

// An integer or stream attribute accepts only a value of its own syntax (nullopt otherwise).
// Integers go out as decimal text, for example 42 as "42", and every other syntax sends its data
// unchanged.
std::optional<std::string> EncodeValue(std::string_view attribute, const AttributeValue& value) {
  const int32_t syntax = SyntaxOf(attribute);
  if ((syntax == kSyntaxInteger || syntax == kSyntaxStream) && value.syntax != syntax) {
    return std::nullopt;
  }
  if (syntax == kSyntaxInteger) return std::to_string(value.integer);
  return value.data;
}

// On any error `values` is left untouched, because results collect in `decoded` first.
Code DecodeValues(std::string_view attribute, std::vector<std::string> raw,
                  std::vector<AttributeValue>* values) {
  const int32_t syntax = SyntaxOf(attribute);
  std::vector<AttributeValue> decoded;
  for (std::string& text : raw) {
    AttributeValue value;
    value.syntax = syntax;
    if (syntax == kSyntaxInteger) {
      int64_t number = 0;
      // Parses into int64 so that a value outside int32 can be told apart. "12abc" stops before
      // the end and "3000000000" is above the int32 maximum, and both give kErrSyntaxViolation.
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
      if (error != std::errc() || end != text.data() + text.size() ||
          number < std::numeric_limits<int32_t>::min() ||
          number > std::numeric_limits<int32_t>::max()) {
        return kErrSyntaxViolation;
      }
      value.integer = static_cast<int32_t>(number);
    } else if (syntax == kSyntaxClassName) {
      value.data = NdsAttributeName(text);
    } else {
      value.data = std::move(text);
    }
    decoded.push_back(std::move(value));
  }
  *values = std::move(decoded);
  return kSuccess;
}

// Builds the plain, unguarded form of `changes`: add stays add and overwrite becomes replace.
// `addsSingleValue` is set when any add targets an integer or stream attribute. On an error
// neither output is written, and empty `changes` gives no modifications with the flag false.
Code ModificationsOf(std::span<const Change> changes, std::vector<LdapModification>* modifications,
                     bool* addsSingleValue) {
  std::vector<LdapModification> result;
  bool single = false;
  for (const Change& change : changes) {
    std::optional<std::string> value = EncodeValue(change.attribute, change.value);
    if (!value) return kErrSyntaxViolation;
    LdapModification& modification = result.emplace_back();
    if (change.kind == kChangeAddValue) {
      modification.operation = LdapModification::kAdd;
      single = single || IsSingleValued(change.attribute);
    } else if (change.kind == kChangeOverwriteValue) {
      modification.operation = LdapModification::kReplace;
    } else {
      return kErrInvalidRequest;
    }
    modification.attribute = LdapAttributeName(change.attribute);
    modification.values.push_back(std::move(*value));
  }
  *modifications = std::move(result);
  *addsSingleValue = single;
  return kSuccess;
}

// --- LdapUnit --------------------------------------------------------------------

bool LdapUnit::AttributeState::Changed() const {
  // A change of presence counts at once. After that, an attribute absent at both ends, or with the
  // same values in the same order, is unchanged.
  if (present != presentAtStart) return true;
  if (!present || values == startValues) return false;
  // Order does not matter: {"a","b"} against {"b","a"} has equal sizes and equal sorted copies, so
  // it is not a change.
  if (values.size() != startValues.size()) return true;
  std::vector<std::string> before = startValues;
  std::vector<std::string> after = values;
  std::sort(before.begin(), before.end());
  std::sort(after.begin(), after.end());
  return before != after;
}

// `dn_` is empty when the name cannot be converted, and State then answers kErrNoSuchEntry.
LdapUnit::LdapUnit(std::string object) : object_(std::move(object)), dn_(NdsToDn(object_)) {}

// Built from tool values already read with the entry, so fetched_ starts true and no first read is
// needed.
LdapUnit::LdapUnit(std::string object, std::string dn, FoundValues toolValues)
    : object_(std::move(object)), dn_(std::move(dn)), fetched_(true) {
  Seed(ToolLdapKeys(), toolValues);
}

// Matches the exact name, or any other spelling whose converted DN is equal apart from case.
bool LdapUnit::Names(std::string_view object) const {
  if (object_ == object) return true;
  const std::optional<std::string> dn = NdsToDn(object);
  return dn && dn_ && base::EqualsIgnoringCase(*dn, *dn_);
}

// Moves values out of `found`. A wanted tool key that was not found gets no record, and State then
// adds it as absent. Any other wanted key gets an absent record.
void LdapUnit::Seed(const std::vector<std::string>& wantedKeys, FoundValues& found) {
  for (const std::string& key : wantedKeys) {
    AttributeState fresh;
    if (auto values = found.find(key); values != found.end()) {
      fresh.presentAtStart = fresh.present = true;
      fresh.startValues = values->second;
      fresh.values = std::move(values->second);
    } else if (IsToolKey(key)) {
      continue;
    }
    attributes_.emplace(key, std::move(fresh));
  }
}

Code LdapUnit::State(const std::string& ldapAttribute, EntryReader& reader,
                     AttributeState** state) {
  if (!dn_) return kErrNoSuchEntry;
  const std::string key = base::AsciiLowered(ldapAttribute);
  if (auto known = attributes_.find(key); known != attributes_.end()) {
    *state = &known->second;
    return kSuccess;
  }
  // A tool attribute with no record after the first read was missing from the entry.
  if (fetched_ && IsToolKey(key)) {
    *state = &attributes_[key];   // read with the others, and absent
    return kSuccess;
  }
  // The first read brings all the tool's attributes, so that the unit's
  // later reads of them need no round trip.
  std::vector<std::string> wanted;
  // Only the first read asks for the tool attributes. A later read fetches just the requested
  // attribute, which is added unless it is already in the list.
  if (!fetched_) wanted = ToolLdapAttributes();
  if (std::none_of(wanted.begin(), wanted.end(),
                   [&](const std::string& name) { return base::AsciiLowered(name) == key; })) {
    wanted.push_back(ldapAttribute);
  }
  FoundValues found;
  if (const Code code = reader.ReadEntry(*dn_, wanted, &found); code != kSuccess) return code;
  fetched_ = true;
  std::vector<std::string> wantedKeys;
  for (const std::string& name : wanted) wantedKeys.push_back(base::AsciiLowered(name));
  Seed(wantedKeys, found);
  *state = &attributes_[key];   // absent when Seed made no record
  return kSuccess;
}

Code LdapUnit::ReadValues(std::string_view attribute, EntryReader& reader,
                          std::vector<std::string>* raw) {
  AttributeState* state = nullptr;
  if (const Code code = State(LdapAttributeName(attribute), reader, &state); code != kSuccess) {
    return code;
  }
  // ReadValues returns a copy of the current values, including changes this unit has not yet
  // written.
  if (!state->present) return kErrNoSuchAttribute;
  *raw = state->values;
  return kSuccess;
}

Code LdapUnit::ReadStream(std::string_view attribute, EntryReader& reader,
                          std::vector<uint8_t>* content) {
  // Straight from the unit's record, without a copy of the values first.
  AttributeState* state = nullptr;
  if (const Code code = State(LdapAttributeName(attribute), reader, &state); code != kSuccess) {
    return code;
  }
  if (!state->present) return kErrNoSuchAttribute;
  // A present attribute with no values is reported apart from an absent one. Only the first value
  // is the content.
  if (state->values.empty()) return kErrNoSuchValue;
  content->assign(state->values.front().begin(), state->values.front().end());
  return kSuccess;
}

// A later change to the same key in the same call builds on the earlier ones in the copy. Adding
// "y" to {"x"} gives {"x","y"}, and adding "x" again gives kErrDuplicateValue.
Code LdapUnit::Modify(std::span<const Change> changes, EntryReader& reader) {
  // Applied to a copy first, so that a refused change leaves none applied.
  std::map<std::string, AttributeState> changed;
  for (const Change& change : changes) {
    const std::string ldapAttribute = LdapAttributeName(change.attribute);
    const std::string key = base::AsciiLowered(ldapAttribute);
    if (!changed.contains(key)) {
      AttributeState* state = nullptr;
      if (const Code code = State(ldapAttribute, reader, &state); code != kSuccess) return code;
      // States read here are stored in attributes_ even if a later change is refused. Only the
      // changes themselves are withheld.
      changed.emplace(key, *state);
    }
    AttributeState& state = changed.at(key);
    const std::optional<std::string> value = EncodeValue(change.attribute, change.value);
    if (!value) return kErrSyntaxViolation;
    if (change.kind == kChangeAddValue) {
      if (state.present && (IsSingleValued(change.attribute) ||
                            std::find(state.values.begin(), state.values.end(), *value) !=
                                state.values.end())) {
        return kErrDuplicateValue;
      }
      // Clears values left over when the attribute was absent, so the add starts from empty.
      if (!state.present) state.values.clear();
      state.present = true;
      state.values.push_back(*value);
    } else if (change.kind == kChangeOverwriteValue) {
      state.present = true;
      state.values = {*value};
    } else {
      return kErrInvalidRequest;
    }
  }
  // Reached only when every change was accepted, so all of them are applied together.
  for (auto& [key, state] : changed) attributes_[key] = std::move(state);
  return kSuccess;
}

Code LdapUnit::WriteStream(std::string_view attribute, std::span<const uint8_t> content,
                           EntryReader& reader) {
  AttributeState* state = nullptr;
  if (const Code code = State(LdapAttributeName(attribute), reader, &state); code != kSuccess) {
    return code;
  }
  // Overwrites with one value whether or not the attribute was present, with no duplicate check.
  state->present = true;
  state->values = {std::string(content.begin(), content.end())};
  return kSuccess;
}

std::vector<LdapModification> LdapUnit::GuardedModify() const {
  std::vector<LdapModification> modifications;
  for (const auto& [key, state] : attributes_) {
    if (!state.Changed()) continue;
    // Deleting the exact values read makes the server refuse the modify when
    // they are gone; adding to an attribute read as absent makes it refuse
    // when someone added one meanwhile.
    if (state.presentAtStart) {
      // With start {"a"} and current {"b"}, this gives delete a and then add b. With start absent
      // and current {"7"}, it gives only add 7.
      modifications.push_back({LdapModification::kDelete, key, state.startValues});
    }
    if (state.present) modifications.push_back({LdapModification::kAdd, key, state.values});
  }
  return modifications;
}

std::vector<std::string> LdapUnit::ChangedKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, state] : attributes_) {
    if (state.Changed()) keys.push_back(key);
  }
  return keys;
}

// True when the entry is gone, or when the server's values of any attribute this unit changed
// differ from what the unit first read. A read error other than a missing entry gives false.
bool LdapUnit::ChangedMeanwhile(EntryReader& reader) const {
  const std::vector<std::string> keys = ChangedKeys();
  FoundValues found;
  const Code code = reader.ReadEntry(*dn_, keys, &found);
  if (code == kErrNoSuchEntry) return true;
  if (code != kSuccess) return false;
  for (const std::string& key : keys) {
    // Keeps the start values and replaces the current ones with the server's, so Changed compares
    // the server against the first read.
    AttributeState now = attributes_.at(key);
    auto values = found.find(key);
    now.present = values != found.end();
    now.values = now.present ? values->second : std::vector<std::string>{};
    if (now.Changed()) return true;
  }
  return false;
}

}  // namespace quorbix::directory
