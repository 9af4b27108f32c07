#include "directory/ldif_io.h"

#include <lber.h>
#include <ldif.h>

#include <algorithm>
#include <istream>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <set>
#include <streambuf>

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

// The 1-based line of a byte offset into a text that begins on line
// `firstLine`; offsets asked for never decrease.
class LineCounter {
 public:
  LineCounter(std::string_view text, int64_t firstLine) : text_(text), line_(firstLine) {}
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
  int64_t line_;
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

// Turns the text of one record into an LdifRecord. Records come in file
// order; the first one may be the "version: 1" line.
class LdifReader {
 public:
  explicit LdifReader(std::string_view sourceName) : source_(sourceName) {}

  // Parses `text` (one record as the file splits it, NUL-terminated and
  // writable; it is changed), a copy of `original`, whose first byte is on
  // line `firstLine`.
  // Returns false on an error of the whole file (then Error() tells it);
  // true otherwise, with `isRecord` false when the text holds only comments
  // or the version line.
  bool Parse(char* text, std::string_view original, int64_t firstLine, LdifRecord* record,
             bool* isRecord);
  const std::string& Error() const { return error_; }
  bool Fail(int64_t line, const std::string& message) {
    error_ = source_ + ":" + std::to_string(line) + ": " + message;
    return false;
  }

 private:
  bool ParseLine(char* line, char* bufferStart, LineCounter& lines, LdifLine* parsed);
  bool MakeEntry(const std::vector<LdifLine>& lines, LdifRecord* record);
  bool AddAttribute(const LdifLine& line, std::string_view type,
                    std::set<std::string>* singleValued, StoreEntry* entry);

  std::string source_;
  std::string error_;
  bool firstRecord_ = true;
};

bool LdifReader::Parse(char* text, std::string_view original, int64_t firstLine,
                       LdifRecord* record, bool* isRecord) {
  *isRecord = false;
  LineCounter lineCounter(original, firstLine);
  char* next = text;
  // ldif_getline joins continuation lines, skips comments and returns
  // nullptr at the blank line that ends a record. A bad line spoils its
  // record only: the rest of the record is passed over.
  std::vector<LdifLine> lines;
  std::string lineError;
  int64_t recordLine = 0;
  while (char* line = ldif_getline(&next)) {
    LdifLine parsed;
    const bool good = lineError.empty() && ParseLine(line, text, lineCounter, &parsed);
    if (recordLine == 0) recordLine = lineCounter.LineOf(static_cast<size_t>(line - text));
    if (!good) {
      if (lineError.empty()) lineError = error_;
      continue;
    }
    lines.push_back(std::move(parsed));
  }
  if (firstRecord_ && !lines.empty() && EqualsIgnoringCase(lines.front().type, "version")) {
    if (lines.front().value != "1") {
      return Fail(lines.front().line, "unsupported LDIF version " + Quote(lines.front().value) +
                                          "; only version 1 is known");
    }
    lines.erase(lines.begin());
    if (!lines.empty()) recordLine = lines.front().line;
  }
  if (lines.empty() && lineError.empty()) return true;  // comments only, or the version alone
  firstRecord_ = false;
  *isRecord = true;
  *record = LdifRecord();
  record->line = lines.empty() ? recordLine : lines.front().line;
  if (!lineError.empty()) {
    record->error = lineError;
  } else if (!MakeEntry(lines, record)) {
    record->entry = StoreEntry();
    record->error = error_;
  }
  return true;
}

// One logical line (continuations joined by ldif_getline) into type and value.
bool LdifReader::ParseLine(char* line, char* bufferStart, LineCounter& lines, LdifLine* parsed) {
  parsed->line = lines.LineOf(static_cast<size_t>(line - bufferStart));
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

// The record texts keep the unread part of the input taken in, which is at
// least the record being cut: the input is taken in pieces of kPiece bytes,
// and a record is cut off at the blank line that ends it, the very place
// where ldif_getline would end it in the whole text.
struct LdifRecordTexts::State {
  static constexpr size_t kPiece = 64 * 1024;

  State(std::istream& stream, std::string_view sourceName) : input(stream), source(sourceName) {}

  // Takes in the next piece of the input; false at its end. A NUL byte
  // anywhere fails the whole input (ldif_getline would stop at it).
  bool TakeIn() {
    if (ended) return false;
    if (position > 0 && position >= pending.size() / 2) {
      pending.erase(0, position);
      position = 0;
    }
    const size_t had = pending.size();
    pending.resize(had + kPiece);
    input.read(pending.data() + had, static_cast<std::streamsize>(kPiece));
    const auto got = static_cast<size_t>(input.gcount());
    pending.resize(had + got);
    if (input.bad()) {
      streamError = errno != 0 ? errno : EIO;
      failed = true;
      ended = true;
      return false;
    }
    if (got == 0 || !input) ended = true;
    if (firstPiece && (ended || pending.size() >= 3)) {
      firstPiece = false;
      const size_t mark = pending.size() - WithoutByteOrderMark(pending).size();
      pending.erase(0, mark);
    }
    if (const size_t nul = pending.find('\0', position); nul != std::string::npos) {
      const auto newlines = std::count(pending.begin() + static_cast<std::ptrdiff_t>(position),
                                       pending.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
      failed = true;
      error = source + ":" + std::to_string(line + newlines) + ": the file contains a NUL byte";
      return false;
    }
    return got > 0;
  }

  // True when `count` bytes after the reading position are in, taking in
  // more as needed (false at the end of the input or on a failure).
  bool Have(size_t count) {
    while (pending.size() - position < count) {
      if (!TakeIn()) return false;
    }
    return true;
  }

  // The end of the record at the reading position: just past the blank line
  // that ends it, or the end of the input.
  size_t RecordEnd() {
    size_t from = position;
    while (true) {
      for (size_t i = pending.find('\n', from); i != std::string::npos;
           i = pending.find('\n', i + 1)) {
        if (i + 1 < pending.size() && pending[i + 1] == '\n') return i + 2;
        if (i + 2 < pending.size() && pending[i + 1] == '\r' && pending[i + 2] == '\n') {
          return i + 3;
        }
        if (i + 2 >= pending.size()) break;   // the next bytes decide
      }
      const size_t searched = pending.size() - position;
      if (!TakeIn()) return failed ? 0 : pending.size();
      from = position + (searched >= 2 ? searched - 2 : 0);
    }
  }

  std::istream& input;
  std::string source;
  std::string error;     // what is wrong with the input as a whole
  int streamError = 0;   // errno of a failed read
  std::string pending;   // input taken in and not yet read
  size_t position = 0;   // where reading goes on in `pending`
  int64_t line = 1;      // the line of `position`
  bool firstPiece = true;
  bool ended = false;
  bool failed = false;
};

LdifRecordTexts::LdifRecordTexts(std::istream& input, std::string_view sourceName)
    : state_(std::make_unique<State>(input, sourceName)) {}

LdifRecordTexts::~LdifRecordTexts() = default;

bool LdifRecordTexts::Next(std::string* text, int64_t* firstLine) {
  State& s = *state_;
  if (s.failed) return false;
  // Blank lines between records.
  while (s.Have(1)) {
    if (s.pending[s.position] == '\n') {
      ++s.position;
    } else if (s.pending[s.position] == '\r' && s.Have(2) && s.pending[s.position + 1] == '\n') {
      s.position += 2;
    } else {
      break;
    }
    ++s.line;
  }
  if (s.failed || s.position == s.pending.size()) return false;
  const size_t end = s.RecordEnd();
  if (s.failed) return false;
  const std::string_view original = std::string_view(s.pending).substr(s.position, end - s.position);
  text->assign(original);
  *firstLine = s.line;
  s.line += std::count(original.begin(), original.end(), '\n');
  s.position = end;
  return true;
}

const std::string& LdifRecordTexts::Error() const { return state_->error; }

int LdifRecordTexts::StreamError() const { return state_->streamError; }

struct LdifRecordReader::State {
  State(std::istream& stream, std::string_view sourceName)
      : texts(stream, sourceName), reader(sourceName) {}

  LdifRecordTexts texts;
  LdifReader reader;
  std::string error;   // what is wrong with the input as a whole
  std::string text;    // the record being read, as the file has it
  std::string writable;
  bool failed = false;
};

LdifRecordReader::LdifRecordReader(std::istream& input, std::string_view sourceName)
    : state_(std::make_unique<State>(input, sourceName)) {}

LdifRecordReader::~LdifRecordReader() = default;

bool LdifRecordReader::Next(LdifRecord* record) {
  State& s = *state_;
  int64_t firstLine = 0;
  while (!s.failed) {
    if (!s.texts.Next(&s.text, &firstLine)) {
      s.error = s.texts.Error();
      s.failed = true;
      return false;
    }
    s.writable = s.text;
    bool isRecord = false;
    if (!s.reader.Parse(s.writable.data(), s.text, firstLine, record, &isRecord)) {
      s.error = s.reader.Error();
      s.failed = true;
      return false;
    }
    if (isRecord) return true;
  }
  return false;
}

const std::string& LdifRecordReader::Error() const { return state_->error; }

int LdifRecordReader::StreamError() const { return state_->texts.StreamError(); }

LdifTextBuffer::LdifTextBuffer(std::string_view text) {
  char* start = const_cast<char*>(text.data());
  setg(start, start, start + text.size());
}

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
  records->clear();
  // A NUL byte fails the whole text before anything in it is looked at.
  const std::string_view body = WithoutByteOrderMark(text);
  if (const size_t nul = body.find('\0'); nul != std::string_view::npos) {
    const auto line = 1 + std::count(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(nul), '\n');
    *error = std::string(sourceName) + ":" + std::to_string(line) + ": the file contains a NUL byte";
    return false;
  }
  LdifTextBuffer buffer(text);
  std::istream input(&buffer);
  LdifRecordReader reader(input, sourceName);
  std::vector<LdifRecord> read;
  LdifRecord record;
  while (reader.Next(&record)) read.push_back(std::move(record));
  if (!reader.Error().empty()) {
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
  std::string text(kLdifVersionLine);
  for (const StoreEntry& entry : entries) {
    if (!WriteLdifEntry(entry, &text, error, operational)) return false;
  }
  out->append(text);
  return true;
}

bool WriteLdifEntry(const StoreEntry& entry, std::string* out, std::string* error,
                    bool operational) {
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
  std::string text = "\n";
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
  out->append(text);
  return true;
}

}  // namespace quorbix::directory
