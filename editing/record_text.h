// Text renderings of AOT records and streams: the report columns of a record
// (DescribeRecord), a hex dump of a byte area (HexDump) and a one-line-per-
// record list of a stream (ListRecords). The dump writers write into a sink
// they are given; the object handlers hand them the debug log's direct write.
//
// Every read is bounds-checked: a record cut short shows what is present.
#ifndef QUORBIX_EDITING_RECORD_TEXT_H_
#define QUORBIX_EDITING_RECORD_TEXT_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace quorbix::editing {

using TextSink = std::function<void(std::string_view)>;

struct RecordTexts {
  std::string category;  // ";MEM", ";Registry key req", ... (at most 20)
  std::string detail;    // ";GE;;100", ...               (at most 512)
};

// The category text and the detail text of the record that starts at byte 0
// of `record` (its header and payload; the span may run beyond the record).
// Fields are those of the record catalogue's layouts: the MEM amount is
// `megabytes`, the CPU code `cpu`, the key of type 36 `keyName`.
RecordTexts DescribeRecord(std::span<const uint8_t> record);

// "\n  " + 16 × " %02X" + " | " + 16 characters per line, at most 80 lines
// (1280 bytes), then "\n". A last short line shows blanks in the places of
// the missing bytes, in both columns.
void HexDump(std::span<const uint8_t> bytes, const TextSink& sink);

// One line "\nRec: %d, Type: %d , subtype: %d, length: %d, %s %s" per record
// (the category and detail texts, control characters written as \xHH)
// from offset 8, then "\n". Stops after a record of type 0, at a record whose
// length is below 12 (listed once), and at a record cut by the end.
void ListRecords(std::span<const uint8_t> stream, const TextSink& sink);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_RECORD_TEXT_H_
