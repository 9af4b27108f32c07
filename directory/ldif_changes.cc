/*
 * Reads and writes LDIF change records through libldap's ldif helpers. UndoRecord builds one
 * modify record that reverses a list of attribute changes, and LdifComment turns any text into
 * comment lines. For reading, LdifRecordTexts cuts the input into record texts, each with its
 * first line number. ChangeReader splits each text into lines with ldif_getline and
 * ldif_parse_line2, then checks their order and builds an LdifChange: a delete, an add, or a
 * modify of add/delete/replace parts. LdifChangeReader drives the two, skips texts holding only
 * comments or the version line, and stops for good at the first error, which reads "source:line:
 * what".
 */
#include "directory/ldif_changes.h"

#include <lber.h>
#include <ldif.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "base/ascii.h"
#include "directory/ldif_io.h"
#include "directory/names.h"

namespace quorbix::directory {
namespace {

using base::EqualsIgnoringCase;

// The name is copied so it is zero-terminated for libldap; the value is passed with its length, so
// it may hold any bytes. A null line is taken as allocation failure, and the line libldap returns
// is freed after it is appended.
void Put(std::string* out, int type, std::string_view name, std::string_view value) {
  std::string nameText(name);
  char* line = ldif_put_wrap(type, nameText.c_str(), value.data(), value.size(), 0);
  if (line == nullptr) throw std::bad_alloc();
  out->append(line);
  ber_memfree(line);
}

// The value of a stream goes out in base64 whatever its bytes, so that a
// record never depends on what a value happens to hold.
void PutValue(std::string* out, std::string_view attribute, const AttributeValue& value) {
  // Integer values go out as plain decimal text.
  Put(out, value.syntax == kSyntaxInteger ? LDIF_PUT_VALUE : LDIF_PUT_BINARY, attribute,
      LdapValueText(value));
}

// One parsed line of a record: its line number in the file, its attribute type and value, or a "-"
// separator.
struct Line {
  int number = 0;
  std::string type;
  std::string value;
  bool separator = false;   // "-"
};

// Reads change records one at a time, each from its own text as the file
// cuts it (LdifRecordTexts).
class ChangeReader {
 public:
  // `source` is only used as the prefix of error messages.
  explicit ChangeReader(std::string_view source) : source_(source) {}

  // Reads the record `text` (as the file has it) that begins on line
  // `firstLine`. False with Error() set when it cannot be read; true
  // otherwise, with `isRecord` false when it holds only comments or the
  // version line.
  bool Read(std::string_view text, int firstLine, LdifChange* change, bool* isRecord) {
    *isRecord = false;
    // Line counting restarts for each record; LineOf relies on these values.
    text_ = text;
    firstLine_ = firstLine;
    countedTo_ = 0;
    newlines_ = 0;
    // ldif_getline works on writable text, so it gets a copy of the record. A line's offset in the
    // copy is counted against `text_` to find its number.
    std::string buffer(text);
    char* next = buffer.data();
    std::vector<Line> lines;
    while (char* line = ldif_getline(&next)) {
      Line parsed;
      parsed.number = LineOf(static_cast<size_t>(line - buffer.data()));
      if (!Parse(line, &parsed)) return false;
      lines.push_back(std::move(parsed));
    }
    // A version line is accepted only before the first record, and only version 1; it is dropped
    // before the record is checked.
    if (first_ && !lines.empty() && !lines.front().separator &&
        EqualsIgnoringCase(lines.front().type, "version")) {
      if (lines.front().value != "1") return Fail(lines.front().number, "unsupported version");
      lines.erase(lines.begin());
    }
    // A text of comments only, or just the version line, is no record; first_ stays set, so a
    // version line may still follow.
    if (lines.empty()) return true;
    first_ = false;
    *change = LdifChange();
    if (!Record(lines, change)) return false;
    *isRecord = true;
    return true;
  }

  const std::string& Error() const { return error_; }

 private:
  // The line number of `offset` in the record. Lines are asked for in
  // order, so the count goes on from the last offset asked for: the record
  // is counted through once, not once per line.
  int LineOf(size_t offset) {
    // For example, with firstLine_ 10 and text "dn: x\nchangetype: delete\n", offset 0 gives 10
    // and offset 6 counts one newline and gives 11. An offset before the last one asked for
    // restarts the count from the beginning.
    offset = std::min(offset, text_.size());
    if (offset < countedTo_) {
      countedTo_ = 0;
      newlines_ = 0;
    }
    newlines_ += static_cast<int>(std::count(text_.begin() + static_cast<ptrdiff_t>(countedTo_),
                                             text_.begin() + static_cast<ptrdiff_t>(offset), '\n'));
    countedTo_ = offset;
    return firstLine_ + newlines_;
  }

  bool Fail(int line, const std::string& what) {
    // For example "changes.ldif:12: an add needs at least one value", with the source name as
    // given.
    error_ = std::string(source_) + ":" + std::to_string(line) + ": " + what;
    return false;
  }

  bool Parse(char* line, Line* parsed) {
    // "-\r" also counts as a separator, for text with CRLF line ends.
    if (std::strcmp(line, "-") == 0 || std::strcmp(line, "-\r") == 0) {
      parsed->separator = true;
      return true;
    }
    // Checked first, so a line without a colon gets this message rather than whatever the parser
    // would do with it.
    if (std::strchr(line, ':') == nullptr) {
      return Fail(parsed->number, "a line must read \"attribute: value\"");
    }
    berval type{};
    berval value{};
    int freeValue = 0;
    // freeValue reports whether the parser allocated the value; it is freed only after being
    // copied into the line.
    if (ldif_parse_line2(line, &type, &value, &freeValue) != 0) {
      return Fail(parsed->number, "a line must read \"attribute: value\"");
    }
    parsed->type.assign(type.bv_val, type.bv_len);
    // Left empty when the parser gives no value.
    if (value.bv_val != nullptr) parsed->value.assign(value.bv_val, value.bv_len);
    if (freeValue) ber_memfree(value.bv_val);
    return true;
  }

  // Every record begins with a dn line followed by a changetype line; errors about their absence
  // point at the record's first line.
  bool Record(const std::vector<Line>& lines, LdifChange* change) {
    const Line& dn = lines.front();
    change->line = dn.number;
    if (dn.separator || !EqualsIgnoringCase(dn.type, "dn")) {
      return Fail(dn.number, "the record does not begin with a dn line");
    }
    change->dn = dn.value;
    if (lines.size() < 2 || lines[1].separator || !EqualsIgnoringCase(lines[1].type, "changetype")) {
      return Fail(dn.number, "a change record needs a changetype line after its dn");
    }
    const Line& kind = lines[1];
    if (EqualsIgnoringCase(kind.value, "delete")) {
      change->kind = LdifChange::kDelete;
      // A delete record ends at its changetype line.
      if (lines.size() > 2) return Fail(lines[2].number, "a delete record has no more lines");
      return true;
    }
    if (EqualsIgnoringCase(kind.value, "add")) {
      change->kind = LdifChange::kAdd;
      // Each remaining line is one attribute and value, kept in file order; repeated attributes
      // give repeated pairs.
      for (size_t i = 2; i < lines.size(); ++i) {
        if (lines[i].separator) return Fail(lines[i].number, "\"-\" belongs to modify records");
        change->attributes.emplace_back(lines[i].type, lines[i].value);
      }
      return true;
    }
    if (!EqualsIgnoringCase(kind.value, "modify")) {
      return Fail(kind.number, "changetype \"" + kind.value +
                                   "\" is not supported; only modify, add and delete are");
    }
    change->kind = LdifChange::kModify;
    // Each part is a head line such as "replace: attr" followed by values named with the same
    // attribute (case ignored), up to a "-" or the record's end. Delete and replace parts may be
    // empty, which names the whole attribute, but an add part may not.
    for (size_t i = 2; i < lines.size();) {
      const Line& head = lines[i];
      LdifModification modification;
      if (head.separator) return Fail(head.number, "a \"-\" without a modification before it");
      if (EqualsIgnoringCase(head.type, "add")) {
        modification.operation = LdifModification::kAdd;
      } else if (EqualsIgnoringCase(head.type, "delete")) {
        modification.operation = LdifModification::kDelete;
      } else if (EqualsIgnoringCase(head.type, "replace")) {
        modification.operation = LdifModification::kReplace;
      } else {
        return Fail(head.number, "expected add:, delete: or replace:, not \"" + head.type + "\"");
      }
      modification.attribute = head.value;
      for (++i; i < lines.size() && !lines[i].separator; ++i) {
        if (!EqualsIgnoringCase(lines[i].type, modification.attribute)) {
          return Fail(lines[i].number, "a value of \"" + lines[i].type + "\" inside the " +
                                           head.type + " of \"" + modification.attribute + "\"");
        }
        modification.values.push_back(lines[i].value);
      }
      // The last part may end without a "-".
      if (i < lines.size()) ++i;   // the "-"
      if (modification.operation == LdifModification::kAdd && modification.values.empty()) {
        return Fail(head.number, "an add needs at least one value");
      }
      change->modifications.push_back(std::move(modification));
    }
    return true;
  }

  std::string source_;
  std::string error_;
  bool first_ = true;        // no record read yet: a version line may come
  std::string_view text_;    // the record being read
  int firstLine_ = 1;        // its first line's number
  size_t countedTo_ = 0;     // LineOf has counted the newlines before this offset
  int newlines_ = 0;
};

}  // namespace

// For example, integer -7 becomes "-7"; any other syntax gives its data bytes unchanged.
std::string LdapValueText(const AttributeValue& value) {
  return value.syntax == kSyntaxInteger ? std::to_string(value.integer) : value.data;
}

// For each change, the values it left are deleted and the values it found are added back, in that
// order, so reversing a replace restores the old values. nullopt when the object's name has no DN.
std::optional<std::string> UndoRecord(std::string_view object,
                                      std::span<const AttributeChange> changes) {
  std::optional<std::string> dn = NdsToDn(object);
  if (!dn) return std::nullopt;
  std::string record;
  Put(&record, LDIF_PUT_VALUE, "dn", *dn);
  record += "changetype: modify\n";
  for (const AttributeChange& change : changes) {
    const std::string name = LdapAttributeName(change.attribute);
    // An empty `after` names only the attribute; with no `after`, the attribute did not exist
    // afterwards and nothing is deleted. An absent or empty `before` adds nothing back.
    if (change.after && !change.after->empty()) {
      record += "delete: " + name + "\n";
      for (const AttributeValue& value : *change.after) PutValue(&record, name, value);
      record += "-\n";
    } else if (change.after) {
      // A stream left without a value: only the attribute can be named.
      record += "delete: " + name + "\n-\n";
    }
    if (change.before && !change.before->empty()) {
      record += "add: " + name + "\n";
      for (const AttributeValue& value : *change.before) PutValue(&record, name, value);
      record += "-\n";
    }
  }
  // The blank line ends the record.
  record += "\n";
  return record;
}

// Every line of `text` becomes a comment line. An empty text gives a single "# " line, and a
// trailing newline adds a final empty one: "a\n" gives "# a\n# \n".
std::string LdifComment(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    out += "# ";
    out.append(text.substr(start, end - start));
    out += "\n";
    start = end + 1;
  }
  return out;
}

// Holds the reader's working parts out of the public type; once `ended` is set, Next returns false
// without reading on.
struct LdifChangeReader::State {
  State(std::istream& input, std::string_view sourceName)
      : texts(input, sourceName), reader(sourceName) {}

  LdifRecordTexts texts;
  ChangeReader reader;
  std::string text;
  std::string error;
  bool ended = false;
};

LdifChangeReader::LdifChangeReader(std::istream& input, std::string_view sourceName)
    : state_(std::make_unique<State>(input, sourceName)) {}

LdifChangeReader::~LdifChangeReader() = default;

// Reads texts until one holds a record. A failure of either stage ends the reader with its message
// kept. An empty message with false means the input ended normally, which ReadLdifChanges relies
// on.
bool LdifChangeReader::Next(LdifChange* change) {
  State& s = *state_;
  int64_t firstLine = 0;
  while (!s.ended) {
    // The record cutter also returns false at the normal end of input, with an empty error then.
    if (!s.texts.Next(&s.text, &firstLine)) {
      s.error = s.texts.Error();
      s.ended = true;
      return false;
    }
    bool isRecord = false;
    // The first line number is narrowed from int64_t to int for ChangeReader.
    if (!s.reader.Read(s.text, static_cast<int>(firstLine), change, &isRecord)) {
      s.error = s.reader.Error();
      s.ended = true;
      return false;
    }
    if (isRecord) return true;
  }
  return false;
}

const std::string& LdifChangeReader::Error() const { return state_->error; }

// Reports the cutter's stream error.
int LdifChangeReader::StreamError() const { return state_->texts.StreamError(); }

// Reads the whole text as a stream. The results are collected locally, so `changes` is replaced
// only when every record was read; `error` may be null.
bool ReadLdifChanges(std::string_view text, std::string_view sourceName,
                     std::vector<LdifChange>* changes, std::string* error) {
  LdifTextBuffer buffer(text);
  std::istream input(&buffer);
  LdifChangeReader reader(input, sourceName);
  std::vector<LdifChange> read;
  LdifChange change;
  while (reader.Next(&change)) read.push_back(std::move(change));
  if (!reader.Error().empty()) {
    if (error != nullptr) *error = reader.Error();
    return false;
  }
  *changes = std::move(read);
  return true;
}

}  // namespace quorbix::directory
