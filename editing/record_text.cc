/*
 * Turns the bytes of AOT records into report text. DescribeRecord bounds a record with
 * RecordReader and lets Describe pick the column layout for its type, giving a category and a
 * detail text. ListRecords walks a stream from byte 8, record by record, and sends each
 * description through the sink after a head of number, type, subtype and length. HexDump sends up
 * to 1280 bytes as lines of 16 hex values followed by their characters. Fields missing from a
 * short record become empty columns instead of ending the report.
 */
#include "editing/record_text.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string_view>

#include "base/escape.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;

using Header = rq::RecordHeaderFields;

// The size of the fixed record header, type, subtype and length; Payloads begin here.
constexpr int64_t kHeaderSize = rq::kPayloadOffset;
// The stream's "AOT FILE" header, which ListRecords skips.
constexpr int64_t kStreamHeaderSize = 8;
constexpr size_t kDumpLineBytes = 16;
// 80 dump lines of 16 bytes at most.
constexpr size_t kDumpLimit = 1280;
// 255 characters plus the terminating zero.
constexpr size_t kShownStringCapacity = 256;

// Reads the fields of one record. Reads stop at the record's own length (a
// length field below 12 leaves only the header), and at the end of the bytes
// present; a field that is not there reads as nullopt and is shown as empty
// text, so the report keeps its columns without showing invented values.
class RecordReader {
 public:
  explicit RecordReader(std::span<const uint8_t> record) : bytes_(record) {
    // When even the length field is cut off, the whole span is kept and each field read checks its
    // own bounds.
    if (std::optional<int32_t> length = rq::ReadInt32Field(record, Header::kLength)) {
      // The extent is clamped to at least 12 and at most the bytes present: length 4 on 30 bytes
      // gives 12, and length 40 on 30 bytes gives 30.
      int64_t extent = std::max<int64_t>(*length, kHeaderSize);
      bytes_ = record.first(static_cast<size_t>(
          std::min<int64_t>(extent, static_cast<int64_t>(record.size()))));
    }
  }

  std::optional<int32_t> Type() const { return Number(Header::kType); }
  // The value of an int32 field.
  std::optional<int32_t> Number(rq::Field field) const {
    return rq::ReadInt32Field(bytes_, field);
  }
  // A counted field as a report shows it: at most 255 characters, ending at
  // the first zero byte.
  std::string Text(rq::Field field) const {
    std::optional<int64_t> offset = rq::FieldOffset(bytes_, field);
    if (!offset) return {};
    char text[kShownStringCapacity];
    // The text is bounded by the 256-byte buffer, whatever count the record claims.
    rq::CountedStringToText(bytes_, *offset, text, sizeof text);
    return text;
  }

 private:
  std::span<const uint8_t> bytes_;
};

std::optional<int32_t> Low8(std::optional<int32_t> value) {
  if (!value) return std::nullopt;
  // Only the low byte counts: 0x1FF gives 0xFF.
  return *value & 0xFF;
}

std::string Decimal(std::optional<int32_t> value) {
  return value ? std::to_string(*value) : std::string();
}

std::string Hex(std::optional<int32_t> value) {
  if (!value) return {};
  char text[16];
  // The unsigned cast shows negative values as 32-bit two's complement, so -1 gives FFFFFFFF.
  std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(*value));
  return text;
}

std::string Name(std::span<const rq::NameEntry> table, std::optional<int32_t> code) {
  if (!code) return {};
  std::string name;
  // Names are looked up by the low byte of the code only.
  rq::LookupName(table, *code & 0xFF, name);
  return name;
}

std::string CompareName(std::optional<int32_t> code) {
  return Name(rq::CompareTokens, code);
}

// The parts joined into one text, allocated once.
std::string Cat(std::initializer_list<std::string_view> parts) {
  size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::string text;
  text.reserve(size);
  for (const std::string_view part : parts) text += part;
  return text;
}

// Picks the column layout for `type`. Every field goes through the reader, so a truncated record
// still yields each separator.
RecordTexts Describe(const RecordReader& r, int32_t type) {
  switch (type) {
    case rq::GroupLogic: {
      using F = rq::GroupLogicFields;
      return {";Group stuff", Cat({";Logic ", Hex(Low8(r.Number(F::kLogic))), ", First: ",
                                   Hex(Low8(r.Number(F::kFirst))), ", second: ",
                                   Hex(Low8(r.Number(F::kSecond))), " "})};
    }
    case rq::RegistryValue: {
      using F = rq::RegistryValueFields;
      return {";Registry value", Cat({";", r.Text(F::kKeyName), ";", r.Text(F::kValueName)})};
    }
    case rq::RegistryKey:
      return {";Registry key", Cat({";", r.Text(rq::RegistryKeyFields::kKeyName)})};
    case rq::Macro: {
      using F = rq::MacroFields;
      return {";Macro", Cat({";", r.Text(F::kName), ";", r.Text(F::kValue)})};
    }
    case rq::OsRequirement: {
      using F = rq::OsRequirementFields;
      return {";OS", Cat({";", CompareName(r.Number(F::kCompare)), ";",
                          Name(rq::OsNames, r.Number(F::kOs)), ";", Decimal(r.Number(F::kMajor)),
                          ";", Decimal(r.Number(F::kMinor)), ";", Decimal(r.Number(F::kBuild)),
                          ";", Decimal(r.Number(F::kFourthPart))})};
    }
    // Amounts are shown whole: a report of 300 MB must not read 44.
    case rq::MemoryRequirement: {
      using F = rq::MemoryRequirementFields;
      // The doubled separator leaves an empty column before the amount.
      return {";MEM", Cat({";", CompareName(r.Number(F::kCompare)), ";;",
                           Decimal(r.Number(F::kMegabytes))})};
    }
    case rq::DiskRequirement: {
      using F = rq::DiskRequirementFields;
      return {";Disk", Cat({";", r.Text(F::kDiskName), ";", CompareName(r.Number(F::kCompare)),
                            ";", Decimal(r.Number(F::kSize))})};
    }
    case rq::CpuRequirement: {
      using F = rq::CpuRequirementFields;
      return {";CPU", Cat({";", CompareName(r.Number(F::kCompare)), ";",
                           Name(rq::CpuNames, r.Number(F::kCpu))})};
    }
    // The last column is the count of varName, read as a number.
    case rq::EnvVarRequirement: {
      using F = rq::EnvVarRequirementFields;
      return {";Environment var req",
              Cat({";", r.Text(F::kVarName), ";", Hex(r.Number(F::kCondition)), ";",
                   Hex(r.Number(F::kReserved)), ";", Hex(r.Number(rq::CountOf(F::kVarName)))})};
    }
    case rq::RegistryRequirement: {
      using F = rq::RegistryRequirementFields;
      return {";Registry key req",
              Cat({";", r.Text(F::kKeyName), ";", Hex(r.Number(F::kCondition)), ";",
                   Hex(r.Number(F::kReserved)), ";", Hex(r.Number(F::kValueType))})};
    }
    case rq::TerminalServerRequirement:
      return {";Terminal Server",
              Cat({";", Hex(Low8(r.Number(rq::TerminalServerRequirementFields::kCondition)))})};
    case rq::Group:
      return {";Group",
              Cat({";", Hex(Low8(r.Number(rq::GroupFields::kMemberCount))), " members"})};
    default:
      // The category carries the unknown type in hex, and the detail is a lone separator.
      return {Cat({";Unknown ", Hex(type)}), ";"};
  }
}

}  // namespace

RecordTexts DescribeRecord(std::span<const uint8_t> record) {
  RecordReader reader(record);
  std::optional<int32_t> type = reader.Type();
  // The record is too short to hold a type at all.
  if (!type) return {";Unknown ", ";"};
  return Describe(reader, *type);
}

void HexDump(std::span<const uint8_t> bytes, const TextSink& sink) {
  // Longer spans are cut to kDumpLimit bytes.
  size_t size = std::min(bytes.size(), kDumpLimit);
  for (size_t offset = 0; offset < size; offset += kDumpLineBytes) {
    std::string line = "\n  ";
    for (size_t i = offset; i < offset + kDumpLineBytes; ++i) {
      char hex[8];
      if (i < size) {
        std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
        line += hex;
      } else {
        // Padding keeps the " | " column aligned on a short last line.
        line += "   ";
      }
    }
    line += " | ";
    for (size_t i = offset; i < offset + kDumpLineBytes; ++i) {
      if (i >= size) {
        line += ' ';
      } else {
        // Control bytes and the blank show as '.', and all other bytes pass as they are.
        line += bytes[i] <= 32 ? '.' : static_cast<char>(bytes[i]);
      }
    }
    sink(line);
  }
  sink("\n");
}

void ListRecords(std::span<const uint8_t> stream, const TextSink& sink) {
  int64_t size = static_cast<int64_t>(stream.size());
  int32_t number = 0;
  for (int64_t offset = kStreamHeaderSize; offset < size;) {
    std::span<const uint8_t> record = stream.subspan(static_cast<size_t>(offset));
    // A field cut off by the end reads as 0, so a truncated type prints as 0 and then ends the
    // walk.
    int32_t type = rq::ReadInt32Field(record, Header::kType).value_or(0);
    int32_t subtype = rq::ReadInt32Field(record, Header::kSubtype).value_or(0);
    int32_t length = rq::ReadInt32Field(record, Header::kLength).value_or(0);
    RecordTexts texts = DescribeRecord(record);
    char head[96];
    std::snprintf(head, sizeof head, "\nRec: %d, Type: %d , subtype: %d, length: %d, ",
                  number, type, subtype, length);
    sink(std::string(head) + base::EscapeControls(texts.category + " " + texts.detail));
    ++number;
    // A record of length below 12 would not move the walk forward; a record
    // cut by the end has nothing behind it.
    if (type == 0 || length < kHeaderSize) break;
    // A length reaching past the end ends the loop at the next check.
    offset += length;
  }
  sink("\n");
}

}  // namespace quorbix::editing
