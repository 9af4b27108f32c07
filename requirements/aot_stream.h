// AOTStream: one AOT file held in memory while one attribute of one directory
// object is processed.
//
//   aot-file = "AOT FILE" record*          (8-byte header, not checked on read)
//   record   = type:int32 subtype:int32 length:int32 payload[length - 12]
//   int32    = 4 bytes, little-endian, signed
//
// Records lie back to back with no padding and no count or trailer; the
// stream ends where its bytes end. `length` counts the header too.
//
// The owner reads an attribute's bytes straight into `buffer` after
// Allocate() and sets `length` to the number read; it writes `length` bytes of
// `buffer` back. Every operation checks that what it reads lies inside both
// `length` and `buffer`: a cut record, or a length field of 0, negative or
// past the end, ends a walk instead of reading or writing outside the buffer.
//
// A record position is the offset of the record's first header byte inside
// `buffer`; kNoRecord stands for none. Positions become invalid after Add()
// and, for records behind the removed one, after Delete().
//
// Debug log entries (see base/debug_log.h) go to the log given at
// construction; with none (nullptr), `logEnabled` is false and nothing is
// written.
#ifndef QUORBIX_REQUIREMENTS_AOT_STREAM_H_
#define QUORBIX_REQUIREMENTS_AOT_STREAM_H_

#include <cstdint>
#include <span>
#include <vector>

#include "base/debug_log.h"

namespace quorbix::requirements {

inline constexpr char kAotHeader[] = "AOT FILE";   // 8 characters, no terminator
inline constexpr int32_t kAotHeaderSize = 8;
inline constexpr int32_t kRecordHeaderSize = 12;
inline constexpr int32_t kNoRecord = -1;

class AOTStream {
 public:
  // Logs "AOTStream()" "Constructor" into `log` when one is given; the log
  // must outlive the stream.
  explicit AOTStream(base::DebugLog* log = nullptr);
  // Logs "AOTStream()" "Destructor" when logEnabled.
  virtual ~AOTStream();
  AOTStream(const AOTStream&) = delete;
  AOTStream& operator=(const AOTStream&) = delete;

  // Replaces the buffer by `size` zero bytes. False when the memory is not
  // available (the stream unchanged). `length` is not changed; the owner sets
  // it after reading. REQUIRES: size >= 0.
  bool Allocate(int64_t size);

  // Position of the first record with this type and subtype at or after
  // `start` (kNoRecord: right after the header), or kNoRecord. A record whose
  // length field is below 12, or that runs past `length`, ends the walk.
  int32_t Find(int32_t type, int32_t subtype, int32_t start = kNoRecord) const;

  // Appends a record of `length` bytes whose payload is `payload`
  // (length - 12 bytes). False when the memory is not available, or when
  // length < 12 or the payload is shorter than length - 12 (stream unchanged).
  bool Add(int32_t type, int32_t subtype, int32_t length,
           std::span<const uint8_t> payload);

  // Removes the record at `position`; the bytes behind it move down. False for
  // kNoRecord or a position whose record does not lie inside the stream.
  bool Delete(int32_t position);

  // Overwrites the record at `position` in place with one of the same type,
  // subtype and length. False, nothing changed, for kNoRecord or when the
  // stored type, subtype or length differ from the arguments.
  bool Replace(int32_t position, int32_t type, int32_t subtype, int32_t length,
               std::span<const uint8_t> payload);

  // Replaces the record at `position` by a record of any length: it keeps its
  // place and the records behind it move. False, nothing changed, when the
  // position is not a whole record inside the stream, length < 12, the
  // payload is short, or the memory is not available.
  bool ReplaceResized(int32_t position, int32_t type, int32_t subtype,
                      int32_t length, std::span<const uint8_t> payload);

  // Number of records from the first record of type 45 (any subtype) to the
  // end of the stream, that record included; a record of type 0 is the last
  // one counted. 0 when there is no such record.
  int32_t GetLast() const;

  // The record at `position` (header and payload), or an empty span when it
  // does not lie whole inside the stream.
  std::span<const uint8_t> RecordAt(int32_t position) const;
  // The valid bytes: buffer[0, length).
  std::span<const uint8_t> Bytes() const;

  // Public, as the owner reads and writes them directly.
  bool logEnabled;               // a log was given
  std::vector<uint8_t> buffer;  // header and records; size() is the capacity
  int32_t length = 0;           // valid bytes in buffer

 private:
  base::DebugLog* log_;
};

}  // namespace quorbix::requirements

#endif  // QUORBIX_REQUIREMENTS_AOT_STREAM_H_
