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

#include "directory/names.h"
#include "base/ascii.h"

namespace quorbix::directory {
namespace {

struct ClassMapping {
  const char* ldapName;
  const char* ndsName;
  const char* namingType;  // type of the leftmost name component
};

// The first entry of a class is the one export writes.
constexpr ClassMapping kClasses[] = {
    {"organization", kClassOrganization, "O"},
    {"organizationalUnit", kClassOrganizationalUnit, "OU"},
    {"appApplication", kClassApplication, "CN"},
    {"person", kClassUser, "CN"},
    {"organizationalPerson", kClassUser, "CN"},
    {"inetOrgPerson", kClassUser, "CN"},
};

using base::EqualsIgnoringCase;

const ClassMapping* FindClassByLdapName(std::string_view name) {
  for (const ClassMapping& mapping : kClasses) {
    if (EqualsIgnoringCase(mapping.ldapName, name)) return &mapping;
  }
  return nullptr;
}

const ClassMapping* FindClassByNdsName(std::string_view name) {
  for (const ClassMapping& mapping : kClasses) {
    if (mapping.ndsName == name) return &mapping;
  }
  return nullptr;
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
    // nullptr at the blank line that ends a record.
    std::vector<LdifLine> lines;
    while (char* line = ldif_getline(&next)) {
      LdifLine parsed;
      if (!ParseLine(line, buffer.data(), &parsed)) return false;
      lines.push_back(std::move(parsed));
    }
    if (firstRecord && !lines.empty() && EqualsIgnoringCase(lines.front().type, "version")) {
      if (lines.front().value != "1") {
        return Fail(lines.front().line, "unsupported LDIF version " + Quote(lines.front().value) +
                                            "; only version 1 is known");
      }
      lines.erase(lines.begin());
    }
    if (lines.empty()) continue;  // comments only, or the version line alone
    firstRecord = false;
    LdifRecord record;
    if (!MakeEntry(lines, &record)) return false;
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

  const ClassMapping* objectClass = nullptr;
  std::set<std::string> singleValued;
  for (size_t i = first; i < lines.size(); ++i) {
    const LdifLine& line = lines[i];
    std::string_view type = line.type;
    size_t semicolon = type.find(';');
    if (semicolon != std::string_view::npos) {
      std::string_view options = type.substr(semicolon + 1);
      if (!EqualsIgnoringCase(options, "binary")) {
        return Fail(line.line, "attribute options are not supported: " + Quote(line.type));
      }
      type = type.substr(0, semicolon);
    }
    std::string lower = base::AsciiLowered(type);
    if (lower == "dn") {
      return Fail(line.line,
                  "a second dn line in one record (records are separated by a blank line)");
    }
    if (lower == "changetype") {
      return Fail(line.line, "changetype must directly follow the dn line");
    }
    if (lower == "objectclass") {
      if (EqualsIgnoringCase(line.value, "top")) continue;
      const ClassMapping* mapping = FindClassByLdapName(line.value);
      if (mapping == nullptr) return Fail(line.line, "unknown objectClass " + Quote(line.value));
      if (objectClass != nullptr && std::string_view(objectClass->ndsName) != mapping->ndsName) {
        return Fail(line.line, "objectClass " + Quote(line.value) + " does not go with " +
                                   Quote(objectClass->ldapName));
      }
      if (objectClass == nullptr) objectClass = mapping;
      continue;
    }
    if (lower == base::AsciiLowered(rdn.type)) {
      if (!EqualsIgnoringCase(line.value, rdn.value)) {
        return Fail(line.line,
                    std::string(type) + " " + Quote(line.value) + " does not match the dn");
      }
      continue;
    }
    if (!AddAttribute(line, type, &singleValued, &entry)) return false;
  }

  if (objectClass == nullptr) return Fail(dnLine.line, "the entry has no objectClass");
  if (rdn.type != objectClass->namingType) {
    return Fail(dnLine.line, "objectClass " + Quote(objectClass->ldapName) +
                                 " needs a dn beginning with " + base::AsciiLowered(objectClass->namingType) +
                                 "=");
  }
  entry.objectClass = objectClass->ndsName;
  if (entry.objectClass == kClassUser) {
    // sn is required of a person in LDAP; export writes it from the cn.
    std::erase_if(entry.attributes, [&](const auto& attribute) {
      return base::AsciiLowered(LdapAttributeName(attribute.first)) == "sn" &&
             attribute.second.data == rdn.value;
    });
  }
  return true;
}

bool LdifReader::AddAttribute(const LdifLine& line, std::string_view type,
                              std::set<std::string>* singleValued, StoreEntry* entry) {
  std::string ndsName = NdsAttributeName(type);
  AttributeValue value;
  value.syntax = SyntaxOf(ndsName);
  if (value.syntax == kSyntaxInteger || value.syntax == kSyntaxStream) {
    if (!singleValued->insert(ndsName).second) {
      return Fail(line.line, std::string(type) + " can hold only one value");
    }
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
  if (ndsName == kPasswordAttribute && !value.data.empty() && value.data.front() == '{') {
    size_t close = value.data.find('}');
    std::string scheme = value.data.substr(1, close == std::string::npos ? 0 : close - 1);
    if (close == std::string::npos || !EqualsIgnoringCase(scheme, "CRYPT")) {
      return Fail(line.line, "userPassword: only cleartext and {CRYPT} values are accepted, not " +
                                 Quote(close == std::string::npos ? "{" : "{" + scheme + "}"));
    }
    value.data.replace(0, close + 1, "{CRYPT}");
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

bool WriteLdif(std::span<const StoreEntry> entries, std::string* out, std::string* error) {
  std::string text = "version: 1\n";
  for (const StoreEntry& entry : entries) {
    std::optional<std::string> dn = NdsToDn(entry.name);
    std::optional<std::vector<NameComponent>> components = ParseNdsName(entry.name);
    if (!dn || !components || components->empty()) {
      *error = entry.name + ": the name has no LDAP form";
      return false;
    }
    const ClassMapping* objectClass = FindClassByNdsName(entry.objectClass);
    if (objectClass == nullptr) {
      *error = entry.name + ": the class " + Quote(entry.objectClass) + " has no LDAP form";
      return false;
    }
    const NameComponent& rdn = components->front();
    text += "\n";
    Put(&text, LDIF_PUT_VALUE, "dn", *dn);
    Put(&text, LDIF_PUT_VALUE, "objectClass", objectClass->ldapName);
    Put(&text, LDIF_PUT_VALUE, base::AsciiLowered(rdn.type), rdn.value);
    bool hasSurname = std::any_of(
        entry.attributes.begin(), entry.attributes.end(),
        [](const auto& attribute) { return base::AsciiLowered(LdapAttributeName(attribute.first)) == "sn"; });
    if (entry.objectClass == kClassUser && !hasSurname) {
      Put(&text, LDIF_PUT_VALUE, "sn", rdn.value);
    }
    for (const auto& [name, value] : entry.attributes) {
      std::string ldapName = LdapAttributeName(name);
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
