/*
 * Builds the dry-run text for one object: a heading, then for each changed attribute an integer
 * before/after line, a byte-size line, or one line per AOT record that leaves or enters the
 * stream. RecordsOf splits the first value of each side into whole records. Missing takes a
 * difference of two record lists that counts duplicates. RecordLine renders each differing record
 * through DescribeRecord. HoldsRecords decides from the attribute table which streams get record
 * lines; the rest show sizes only.
 */
#include "editing/change_preview.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "directory/tool_attributes.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;
using Bytes = std::vector<uint8_t>;

// The records of an AOT file, each whole; the walk stops at a record whose
// length does not fit.
std::vector<Bytes> RecordsOf(const std::string& data) {
  std::vector<Bytes> records;
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  // The walk starts behind the file header, so data shorter than that header plus one record
  // header yields no records.
  int64_t offset = rq::kAotHeaderSize;
  while (offset + rq::kRecordHeaderSize <= static_cast<int64_t>(bytes.size())) {
    std::optional<int32_t> length =
        rq::ReadInt32(bytes, offset + rq::RecordHeaderFields::kLength.offset);
    // The walk stops at a length field that cannot be read, a length below the record header's
    // size, or a record running past the end. Bytes from there on belong to no record, so they
    // count only in the size lines of PreviewText.
    if (!length || *length < rq::kRecordHeaderSize ||
        offset + *length > static_cast<int64_t>(bytes.size())) {
      break;
    }
    auto start = bytes.begin() + offset;
    records.emplace_back(start, start + *length);
    offset += *length;
  }
  return records;
}

// The streams whose content is AOT records (the inventory tree is not).
bool HoldsRecords(std::string_view attribute) {
  // An attribute missing from the tool table counts as not holding records, so its change is shown
  // as sizes.
  const directory::ToolAttribute* known = directory::FindToolAttribute(attribute);
  return known != nullptr && known->syntax == directory::kSyntaxStream &&
         known->nds != directory::kAttributeInventoryTree;
}

std::string FirstData(const std::optional<std::vector<directory::AttributeValue>>& values) {
  // An absent or empty value list reads as an empty stream: size 0 and no records.
  return values && !values->empty() ? values->front().data : std::string();
}

std::string IntegerText(const std::optional<std::vector<directory::AttributeValue>>& values) {
  // An absent value prints "none", as in "added, none -> 2".
  if (!values || values->empty()) return "none";
  return std::to_string(values->front().integer);
}

// Each record of `from` that `to` does not hold (as many times as it is
// missing), in the order of `from`.
std::vector<Bytes> Missing(const std::vector<Bytes>& from, std::vector<Bytes> to) {
  // `to` is a copy, and each matched entry is cleared so it cannot match again; that makes
  // duplicates count. Example: from {A, A, B} and to {A, C} give {A, B}. Clearing can mark a used
  // entry because a record from RecordsOf is never empty, since its length is at least a record
  // header.
  std::vector<Bytes> missing;
  for (const Bytes& record : from) {
    bool kept = false;
    for (Bytes& other : to) {
      if (!other.empty() && other == record) {
        other.clear();
        kept = true;
        break;
      }
    }
    if (!kept) missing.push_back(record);
  }
  return missing;
}

std::string RecordLine(const std::string& attribute, const char* verb, const Bytes& record) {
  RecordTexts texts = DescribeRecord(record);
  return "  " + attribute + ": " + verb + " " + texts.category + " " + texts.detail + "\n";
}

}  // namespace

std::string PreviewText(std::string_view object,
                        std::span<const directory::AttributeChange> changes) {
  std::string text = "Would change " + std::string(object) + ":\n";
  for (const directory::AttributeChange& change : changes) {
    const std::string& name = change.attribute;
    // Only an attribute with no value list before counts as added; a present but empty stream
    // shows "0 -> n bytes" instead.
    const std::string added = change.before ? "" : "added, ";
    // The syntax is looked up in the attribute table by name, not taken from the values carried in
    // the change.
    if (directory::SyntaxOf(name) == directory::kSyntaxInteger) {
      text += "  " + name + ": " + added + IntegerText(change.before) + " -> " +
              IntegerText(change.after) + "\n";
      continue;
    }
    const std::string before = FirstData(change.before);
    const std::string after = FirstData(change.after);
    // A size line is written for a newly added attribute of any stream kind and for every
    // non-record stream. A record stream that already existed shows its record lines instead.
    if (!change.before || !HoldsRecords(name)) {
      text += "  " + name + ": " + added + (change.before ? std::to_string(before.size()) + " -> " : "") +
              std::to_string(after.size()) + " bytes\n";
    }
    if (!HoldsRecords(name)) continue;
    std::vector<Bytes> old = RecordsOf(before);
    std::vector<Bytes> now = RecordsOf(after);
    // Records found only before are listed first as removals, then records found only after as
    // additions, each in its own stream's order.
    for (const Bytes& record : Missing(old, now)) text += RecordLine(name, "remove", record);
    for (const Bytes& record : Missing(now, old)) text += RecordLine(name, "add", record);
    // When neither side has a record the other lacks, a line still reports the change. Equal sizes
    // say "records reordered, ". Unequal sizes show both sizes, which happens when bytes behind
    // the last whole record differ. Example: an empty but present stream that now holds just the
    // header prints "0 -> 8 bytes".
    if (change.before && Missing(old, now).empty() && Missing(now, old).empty()) {
      text += "  " + name + ": " +
              (before.size() == after.size()
                   ? std::string("records reordered, ")
                   : std::to_string(before.size()) + " -> ") +
              std::to_string(after.size()) + " bytes\n";
    }
  }
  return text;
}

}  // namespace quorbix::editing
