#include "directory/ldif_io.h"

#include <lber.h>
#include <ldif.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <set>

#include "base/ascii.h"
#include "directory/names.h"
#include "directory/store_identity.h"

namespace quorbix::directory {
namespace {

// The object class an entry without Object Class values (added without
// them, or kept by a version 1 store) is written with, by its kind.
struct KindClass {
  const char* kind;
  const char* ldapName;
};
constexpr KindClass kKindClasses[] = {
    {kClassOrganization, "organization"},
    {kClassOrganizationalUnit, "organizationalUnit"},
    {kClassApplication, "appApplication"},
    {kClassUser, "person"},
};

constexpr std::string_view kObjectClass = "Object Class";

// Attributes that servers keep themselves (the operational attributes of
// OpenLDAP and its overlays, and of other common servers): a server refuses
// them in an add.
constexpr std::string_view kOperationalAttributes[] = {
    "structuralObjectClass", "entryUUID", "entryCSN", "contextCSN", "createTimestamp",
    "creatorsName", "modifyTimestamp", "modifiersName", "subschemaSubentry", "hasSubordinates",
    "numSubordinates", "entryDN", "entryTtl", "governingStructureRule",
    "collectiveAttributeSubentries", "memberOf", "isMemberOf", "pwdChangedTime",
    "pwdAccountLockedTime", "pwdFailureTime", "pwdHistory", "pwdGraceUseTime", "pwdReset",
    "pwdPolicySubentry", "pwdLastSuccess", "pwdStartTime", "pwdEndTime", "pwdUnlockTime",
    "authTimestamp", "nsUniqueId", "createdBy", "whenCreated", "whenChanged", "uSNCreated",
    "uSNChanged",
};

using base::EqualsIgnoringCase;

// An attribute description split into its name and its options (";binary",
// ";lang-en"), the options with their ';'.
std::pair<std::string_view, std::string_view> SplitOptions(std::string_view description) {
  const size_t semicolon = description.find(';');
  if (semicolon == std::string_view::npos) return {description, {}};
  return {description.substr(0, semicolon), description.substr(semicolon)};
}

// A value as it may appear inside a message: control bytes escaped, long
// values cut.
std::string Quote(std::string_view value) {
  constexpr size_t kMaxShown = 80;
  std::string quoted = "\"";
  for (size_t i = 0; i < value.size() && i < kMaxShown; ++i) {
    unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      quoted += escaped;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  if (value.size() > kMaxShown) quoted += "...";
  return quoted + "\"";
}

// AttributeDescription of RFC 4512: a name or an OID, then ;options.
bool IsAttributeDescription(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = std::min(text.find(';', start), text.size());
    std::string_view part = text.substr(start, end - start);
    if (part.empty()) return false;
    bool oid = std::isdigit(static_cast<unsigned char>(part[0])) && start == 0;
    if (!oid && !std::isalpha(static_cast<unsigned char>(part[0]))) return false;
    for (char c : part) {
      bool ok = oid ? (std::isdigit(static_cast<unsigned char>(c)) || c == '.')
                    : (std::isalnum(static_cast<unsigned char>(c)) || c == '-');
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// Strict RFC 4648 base64 (libldap's decoder accepts some damaged input).
// Carriage returns are ignored: libldap leaves them where lines were folded.
bool IsStrictBase64(std::string_view text) {
  std::string chars;
  for (char c : text) {
    if (c != '\r') chars += c;
  }
  if (chars.size() % 4 != 0) return false;
  for (size_t i = 0; i < chars.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(chars[i]);
    if (std::isalnum(c) || c == '+' || c == '/') continue;
    if (c != '=') return false;
    bool lastTwo = i + 2 >= chars.size();
    if (!lastTwo || (i + 2 == chars.size() && chars.back() != '=')) return false;
  }
  return true;
}

bool IsBlankBase64(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\r'; });
}

std::optional<int32_t> ParseInteger(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The 1-based line of a byte offset; offsets asked for never decrease.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}
  int64_t LineOf(size_t offset) {
    while (position_ < offset && position_ < text_.size()) {
      if (text_[position_] == '\n') ++line_;
      ++position_;
    }
    return line_;
  }

 private:
  std::string_view text_;
  size_t position_ = 0;
  int64_t line_ = 1;
};

// Editors on some systems put a UTF-8 byte order mark in front of a file.
std::string_view WithoutByteOrderMark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  return text.substr(0, kMark.size()) == kMark ? text.substr(kMark.size()) : text;
}

struct LdifLine {
  int64_t line = 0;
  std::string type;   // attribute description as written
  std::string value;  // decoded bytes
};

class LdifReader {
 public:
  LdifReader(std::string_view text, std::string_view sourceName)
      : text_(WithoutByteOrderMark(text)), source_(sourceName), lines_(text_) {}

  // Every record, each with its entry or its error; false on an error of the
  // whole text (then Error() tells it).
  bool Run(std::vector<LdifRecord>* records);
  const std::string& Error() const { return error_; }

 private:
  bool Fail(int64_t line, const std::string& message) {
    error_ = source_ + ":" + std::to_string(line) + ": " + message;
    return false;
  }
  bool ParseLine(char* line, char* bufferStart, LdifLine* parsed);
  bool MakeEntry(const std::vector<LdifLine>& lines, LdifRecord* record);
  bool AddAttribute(const LdifLine& line, std::string_view type,
                    std::set<std::string>* singleValued, StoreEntry* entry);

  std::string_view text_;
  std::string source_;
  LineCounter lines_;
  std::string error_;
};

bool LdifReader::Run(std::vector<LdifRecord>* records) {
  if (size_t nul = text_.find('\0'); nul != std::string_view::npos) {
    return Fail(lines_.LineOf(nul), "the file contains a NUL byte");
  }
  std::string buffer(text_);
  char* next = buffer.data();
  bool firstRecord = true;
  while (next != nullptr) {
    while (*next == '\n' || (*next == '\r' && next[1] == '\n')) next += *next == '\n' ? 1 : 2;
    if (*next == '\0') break;
    // ldif_getline joins continuation lines, skips comments and returns
    // nullptr at the blank line that ends a record. A bad line spoils its
    // record only: the rest of the record is passed over.
    std::vector<LdifLine> lines;
    std::string lineError;
    int64_t firstLine = 0;
    while (char* line = ldif_getline(&next)) {
      LdifLine parsed;
      const bool good = lineError.empty() && ParseLine(line, buffer.data(), &parsed);
      if (firstLine == 0) firstLine = lines_.LineOf(static_cast<size_t>(line - buffer.data()));
      if (!good) {
        if (lineError.empty()) lineError = error_;
        continue;
      }
      lines.push_back(std::move(parsed));
    }
    if (firstRecord && !lines.empty() && EqualsIgnoringCase(lines.front().type, "version")) {
      if (lines.front().value != "1") {
        return Fail(lines.front().line, "unsupported LDIF version " + Quote(lines.front().value) +
                                            "; only version 1 is known");
      }
      lines.erase(lines.begin());
      if (!lines.empty()) firstLine = lines.front().line;
    }
    if (lines.empty() && lineError.empty()) continue;  // comments only, or the version alone
    firstRecord = false;
    LdifRecord record;
    record.line = lines.empty() ? firstLine : lines.front().line;
    if (!lineError.empty()) {
      record.error = lineError;
    } else if (!MakeEntry(lines, &record)) {
      record.entry = StoreEntry();
      record.error = error_;
    }
    records->push_back(std::move(record));
  }
  return true;
}

// One logical line (continuations joined by ldif_getline) into type and value.
bool LdifReader::ParseLine(char* line, char* bufferStart, LdifLine* parsed) {
  parsed->line = lines_.LineOf(static_cast<size_t>(line - bufferStart));
  if (*line == ' ') return Fail(parsed->line, "a continuation line must follow another line");
  char* colon = std::strchr(line, ':');
  if (colon == nullptr) return Fail(parsed->line, "a line must read \"attribute: value\"");
  if (colon[1] == '<') {
    return Fail(parsed->line, "URL values (\"attribute:< URL\") are not supported");
  }
  if (colon[1] == ':') {
    std::string_view encoded(colon + 2);
    while (!encoded.empty() && encoded.front() == ' ') encoded.remove_prefix(1);
    if (IsBlankBase64(encoded)) {
      colon[1] = ' ';  // "attr::" with nothing after it is an empty value
    } else if (!IsStrictBase64(encoded)) {
      return Fail(parsed->line, "bad base64 value");
    }
  }
  berval type{};
  berval value{};
  int freeValue = 0;
  if (ldif_parse_line2(line, &type, &value, &freeValue) != 0) {
    return Fail(parsed->line, "a line must read \"attribute: value\"");
  }
  parsed->type.assign(type.bv_val, type.bv_len);
  if (value.bv_val != nullptr) parsed->value.assign(value.bv_val, value.bv_len);
  if (freeValue) ber_memfree(value.bv_val);
  if (!IsAttributeDescription(parsed->type)) {
    return Fail(parsed->line, "bad attribute name " + Quote(parsed->type));
  }
  return true;
}

bool LdifReader::MakeEntry(const std::vector<LdifLine>& lines, LdifRecord* record) {
  const LdifLine& dnLine = lines.front();
  record->line = dnLine.line;
  if (!EqualsIgnoringCase(dnLine.type, "dn")) {
    return Fail(dnLine.line, "the record does not begin with a dn line");
  }
  std::optional<std::string> name = DnToNds(dnLine.value);
  std::optional<std::vector<NameComponent>> components;
  if (name) components = ParseNdsName(*name);
  if (!components || components->empty()) return Fail(dnLine.line, "bad dn " + Quote(dnLine.value));
  const NameComponent& rdn = components->front();
  StoreEntry& entry = record->entry;
  entry.name = *name;

  size_t first = 1;
  if (lines.size() > 1 && EqualsIgnoringCase(lines[1].type, "changetype")) {
    if (!EqualsIgnoringCase(lines[1].value, "add")) {
      return Fail(lines[1].line, "changetype " + Quote(lines[1].value) +
                                     " is not supported; only add records and content "
                                     "records can be imported");
    }
    first = 2;
  }

  std::vector<std::string> classes;
  std::set<std::string> singleValued;
  bool namingValueGiven = false;
  const LdifLine* otherNamingValue = nullptr;   // the first value of it that is not the name's
  const std::string rdnAttribute = base::AsciiLowered(LdapAttributeName(rdn.type));
  for (size_t i = first; i < lines.size(); ++i) {
    const LdifLine& line = lines[i];
    auto [type, options] = SplitOptions(line.type);
    std::string lower = base::AsciiLowered(type);
    if (lower == "dn") {
      return Fail(line.line,
                  "a second dn line in one record (records are separated by a blank line)");
    }
    if (lower == "changetype") {
      return Fail(line.line, "changetype must directly follow the dn line");
    }
    if (lower == "objectclass") {
      if (!options.empty()) {
        return Fail(line.line, "objectClass takes no options: " + Quote(line.type));
      }
      if (line.value.empty()) return Fail(line.line, "empty objectClass");
      classes.push_back(line.value);
    }
    if (base::AsciiLowered(LdapAttributeName(NdsAttributeName(type))) == rdnAttribute &&
        options.empty()) {
      if (EqualsIgnoringCase(line.value, rdn.value)) {
        namingValueGiven = true;
      } else if (otherNamingValue == nullptr) {
        otherNamingValue = &line;
      }
    }
    if (!AddAttribute(line, line.type, &singleValued, &entry)) return false;
  }
  if (classes.empty()) return Fail(dnLine.line, "the entry has no objectClass");
  if (!namingValueGiven && otherNamingValue != nullptr) {
    return Fail(otherNamingValue->line, std::string(SplitOptions(otherNamingValue->type).first) +
                                            " " + Quote(otherNamingValue->value) +
                                            " does not match the dn");
  }
  // The name's value goes with the entry when the record leaves the naming
  // attribute out.
  if (!namingValueGiven) {
    entry.attributes.emplace_back(NdsAttributeName(rdnAttribute),
                                  AttributeValue{kSyntaxCaseIgnoreString, 0, rdn.value});
  }
  entry.objectClass = KindOfClasses(classes);
  return true;
}

// One attribute value of a record. The tool's own attributes take their
// syntax (an integer or a stream) and one value each, and ";binary" only;
// every other attribute keeps its value's bytes and its options.
bool LdifReader::AddAttribute(const LdifLine& line, std::string_view description,
                              std::set<std::string>* singleValued, StoreEntry* entry) {
  auto [type, options] = SplitOptions(description);
  std::string ndsName = NdsAttributeName(type);
  AttributeValue value;
  value.syntax = SyntaxOf(ndsName);
  if (value.syntax == kSyntaxInteger || value.syntax == kSyntaxStream) {
    if (!options.empty() && !EqualsIgnoringCase(options, ";binary")) {
      return Fail(line.line, "attribute options are not supported on " + std::string(type) + ": " +
                                 Quote(line.type));
    }
    if (!singleValued->insert(ndsName).second) {
      return Fail(line.line, std::string(type) + " can hold only one value");
    }
  } else {
    ndsName += options;
  }
  if (value.syntax == kSyntaxInteger) {
    std::optional<int32_t> number = ParseInteger(line.value);
    if (!number) {
      return Fail(line.line, std::string(type) + " is not an integer: " + Quote(line.value));
    }
    value.integer = *number;
  } else {
    value.data = line.value;
  }
  if (EqualsIgnoringCase(ndsName, kPasswordAttribute)) {
    const std::string scheme = PasswordScheme(value.data);
    if (value.data.empty() || (!scheme.empty() && value.data.size() == scheme.size() + 2)) {
      return Fail(line.line, "userPassword: empty value");
    }
  }
  entry->attributes.emplace_back(std::move(ndsName), std::move(value));
  return true;
}

void Put(std::string* out, int type, std::string_view name, std::string_view value) {
  std::string nameText(name);
  char* line = ldif_put_wrap(type, nameText.c_str(), value.data(), value.size(), 0);
  if (line == nullptr) throw std::bad_alloc();
  out->append(line);
  ber_memfree(line);
}

}  // namespace

bool ReadLdif(std::string_view text, std::string_view sourceName, std::vector<LdifRecord>* records,
              std::string* error) {
  std::vector<LdifRecord> read;
  if (!ReadLdifRecords(text, sourceName, &read, error)) {
    records->clear();
    return false;
  }
  for (const LdifRecord& record : read) {
    if (!record.error.empty()) {
      records->clear();
      *error = record.error;
      return false;
    }
  }
  *records = std::move(read);
  return true;
}

bool ReadLdifRecords(std::string_view text, std::string_view sourceName,
                     std::vector<LdifRecord>* records, std::string* error) {
  LdifReader reader(text, sourceName);
  std::vector<LdifRecord> read;
  if (!reader.Run(&read)) {
    records->clear();
    *error = reader.Error();
    return false;
  }
  *records = std::move(read);
  return true;
}

bool IsOperationalAttribute(std::string_view attribute) {
  const std::string_view name = SplitOptions(attribute).first;
  for (std::string_view operational : kOperationalAttributes) {
    if (EqualsIgnoringCase(operational, name)) return true;
  }
  return false;
}

bool WriteLdif(std::span<const StoreEntry> entries, std::string* out, std::string* error,
               bool operational) {
  std::string text = "version: 1\n";
  for (const StoreEntry& entry : entries) {
    std::optional<std::string> dn = NdsToDn(entry.name);
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    if (!dn || !components || components->empty()) {
      *error = entry.name + ": the name has no LDAP form";
      return false;
    }
    const NameComponent& rdn = components->front();
    const std::string rdnAttribute = LdapAttributeName(rdn.type);
    bool hasClasses = false;
    bool hasNamingValue = false;
    bool hasSurname = false;
    for (const auto& [name, value] : entry.attributes) {
      const auto [base, options] = SplitOptions(name);
      const std::string ldapName =
          options.empty() ? base::AsciiLowered(LdapAttributeName(base)) : std::string();
      hasClasses = hasClasses || EqualsIgnoringCase(name, kObjectClass);
      hasSurname = hasSurname || ldapName == "sn";
      hasNamingValue = hasNamingValue || (EqualsIgnoringCase(ldapName, rdnAttribute) &&
                                          EqualsIgnoringCase(value.data, rdn.value));
    }
    text += "\n";
    Put(&text, LDIF_PUT_VALUE, "dn", *dn);
    if (!hasClasses) {
      // Entries that do not keep their classes are written with the class
      // of their kind; a person needs an sn, which the name gives.
      std::string objectClass = LdapAttributeName(entry.objectClass);
      for (const KindClass& kind : kKindClasses) {
        if (entry.objectClass == kind.kind) objectClass = kind.ldapName;
      }
      if (objectClass.empty()) {
        *error = entry.name + ": the entry has no class";
        return false;
      }
      Put(&text, LDIF_PUT_VALUE, "objectClass", objectClass);
    }
    if (!hasNamingValue) Put(&text, LDIF_PUT_VALUE, rdnAttribute, rdn.value);
    if (!hasClasses && entry.objectClass == kClassUser && !hasSurname) {
      Put(&text, LDIF_PUT_VALUE, "sn", rdn.value);
    }
    for (const auto& [name, value] : entry.attributes) {
      if (!operational && IsOperationalAttribute(name)) continue;
      auto [base, options] = SplitOptions(name);
      const std::string ldapName = LdapAttributeName(base) + std::string(options);
      if (value.syntax == kSyntaxInteger) {
        Put(&text, LDIF_PUT_VALUE, ldapName, std::to_string(value.integer));
      } else if (value.syntax == kSyntaxStream) {
        Put(&text, LDIF_PUT_BINARY, ldapName, value.data);
      } else {
        Put(&text, LDIF_PUT_VALUE, ldapName, value.data);
      }
    }
  }
  out->append(text);
  return true;
}

}  // namespace quorbix::directory
