/*
 * Reads and edits the records of one AOT stream held in memory. Every operation first narrows the
 * buffer to Bytes(), which is the buffer cut at the clamped length. It reads 12-byte headers
 * through ReadHeader and accepts a record only when IsWholeRecord places it after the 8-byte file
 * header and inside that view. Find and GetLast step from record to record by the length fields.
 * Add and ReplaceResized build any larger buffer as a new vector and swap it in, so a failed
 * allocation leaves the stream as it was; Delete and Replace work inside the existing buffer.
 * `length` changes only after a write has succeeded.
 */
#include "requirements/aot_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <stdexcept>

#include "base/debug_log.h"
#include "requirements/byte_codec.h"

namespace quorbix::requirements {
namespace {

// The record type at which GetLast starts counting.
constexpr int32_t kGroupType = 45;

struct RecordHeader {
  int32_t type;
  int32_t subtype;
  int32_t length;
};

// The header of the record at `position`, when its 12 bytes lie inside `bytes`.
std::optional<RecordHeader> ReadHeader(std::span<const uint8_t> bytes,
                                       int64_t position) {
  std::optional<int32_t> type = ReadInt32(bytes, position);
  std::optional<int32_t> subtype = ReadInt32(bytes, position + 4);
  std::optional<int32_t> length = ReadInt32(bytes, position + 8);
  if (!type || !subtype || !length) return std::nullopt;
  return RecordHeader{*type, *subtype, *length};
}

// True when a record of `recordLength` bytes at `position` lies whole inside
// an area of `end` bytes (and after the file header).
bool IsWholeRecord(int64_t position, int32_t recordLength, int64_t end) {
  // Example: a 24-byte record at 8 in a 32-byte view passes, since 8 >= 8, 24 >= 12 and 32 <= 32.
  // The sum is formed in int64, so a length field of INT32_MAX cannot overflow.
  return position >= kAotHeaderSize && recordLength >= kRecordHeaderSize &&
         position + recordLength <= end;
}

// Writes header and payload of a record at `position`; the caller has checked
// that the record fits and that the payload holds length - 12 bytes.
void WriteRecord(std::span<uint8_t> bytes, int64_t position, int32_t type,
                 int32_t subtype, int32_t length, std::span<const uint8_t> payload) {
  WriteInt32(bytes, position, type);
  WriteInt32(bytes, position + 4, subtype);
  WriteInt32(bytes, position + 8, length);
  // The caller's PayloadFits check guarantees length >= 12, so this difference is never negative.
  size_t payloadSize = static_cast<size_t>(length - kRecordHeaderSize);
  std::span<uint8_t> target = bytes.subspan(
      static_cast<size_t>(position + kRecordHeaderSize), payloadSize);
  std::copy_n(payload.begin(), payloadSize, target.begin());
}

// A payload longer than length - 12 is accepted; only its first length - 12 bytes are copied. The
// length test comes first so the subtraction in the cast is never negative.
bool PayloadFits(int32_t length, std::span<const uint8_t> payload) {
  return length >= kRecordHeaderSize &&
         payload.size() >= static_cast<size_t>(length - kRecordHeaderSize);
}

// Used only to print a record's address with %p in the log.
const void* Address(const std::vector<uint8_t>& buffer, int64_t position) {
  return buffer.data() + position;
}

}  // namespace

AOTStream::AOTStream(base::DebugLog* log) : logEnabled(log != nullptr), log_(log) {
  if (logEnabled) log_->Write("AOTStream()", "Constructor");
}

AOTStream::~AOTStream() {
  if (logEnabled) log_->Write("AOTStream()", "Destructor");
}

// The new vector is built before the swap, so bad_alloc, or length_error for a size beyond
// max_size, leaves the old buffer in place. `length` is left alone and may then exceed the buffer;
// Bytes() clamps it.
bool AOTStream::Allocate(int64_t size) {
  if (size < 0) return false;
  try {
    std::vector<uint8_t> block(static_cast<size_t>(size), 0);
    buffer.swap(block);
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

std::span<const uint8_t> AOTStream::Bytes() const {
  // A negative length gives an empty view, and a length past the buffer gives the whole buffer.
  // With a 56-byte buffer, a length of 5000 gives 56 and a length of -5 gives 0.
  int64_t end = std::clamp<int64_t>(length, 0, static_cast<int64_t>(buffer.size()));
  return std::span<const uint8_t>(buffer.data(), static_cast<size_t>(end));
}

std::span<const uint8_t> AOTStream::RecordAt(int32_t position) const {
  std::span<const uint8_t> bytes = Bytes();
  std::optional<RecordHeader> header = ReadHeader(bytes, position);
  if (!header || !IsWholeRecord(position, header->length,
                                static_cast<int64_t>(bytes.size()))) {
    return {};
  }
  return bytes.subspan(static_cast<size_t>(position),
                       static_cast<size_t>(header->length));
}

int32_t AOTStream::Find(int32_t type, int32_t subtype, int32_t start) const {
  std::span<const uint8_t> bytes = Bytes();
  int64_t end = static_cast<int64_t>(bytes.size());
  // Records begin after the file header, so any earlier start (kNoRecord
  // included) means the first record.
  int64_t p = std::max(start, kAotHeaderSize);
  while (p < end) {
    std::optional<RecordHeader> header = ReadHeader(bytes, p);
    // A cut or damaged record ends the walk with kNoRecord, even if a match lies behind it,
    // because there is no way to tell where the next record starts.
    if (!header || !IsWholeRecord(p, header->length, end)) return kNoRecord;
    if (header->type == type && header->subtype == subtype) {
      if (logEnabled) {
        log_->Writef("AOTStream::Find",
                                    "\nFound type: %d, subtype: %d, at: %p", type,
                                    subtype, Address(buffer, p));
      }
      return static_cast<int32_t>(p);
    }
    // IsWholeRecord guaranteed a length of at least 12, so p always moves forward and the loop
    // ends.
    p += header->length;
  }
  return kNoRecord;
}

bool AOTStream::Add(int32_t type, int32_t subtype, int32_t recordLength,
                    std::span<const uint8_t> payload) {
  if (logEnabled) {
    log_->Writef("AOTStream::Add",
                                "\nType: %d, subtype: %d, length: %d", type,
                                subtype, recordLength);
  }
  // Arguments are logged before this check, so refused calls still appear in the log.
  if (!PayloadFits(recordLength, payload)) return false;
  // The record goes at the end of Bytes(), not at buffer.size(). When `length` exceeds the buffer,
  // it lands at the buffer's end. The new vector is exactly newEnd bytes, so any spare capacity is
  // dropped.
  int64_t end = static_cast<int64_t>(Bytes().size());
  int64_t newEnd = end + recordLength;
  // `length` is an int32, so the stream may not grow past INT32_MAX bytes.
  if (newEnd > std::numeric_limits<int32_t>::max()) return false;
  try {
    // Copying into a fresh vector and swapping only at the end means an exception leaves both
    // buffer and length unchanged.
    std::vector<uint8_t> block(static_cast<size_t>(newEnd));
    std::copy_n(buffer.begin(), static_cast<size_t>(end), block.begin());
    WriteRecord(block, end, type, subtype, recordLength, payload);
    buffer.swap(block);
  } catch (const std::bad_alloc&) {
    return false;
  }
  length = static_cast<int32_t>(newEnd);
  return true;
}

bool AOTStream::Delete(int32_t position) {
  if (position < kAotHeaderSize) return false;  // kNoRecord included
  std::span<const uint8_t> bytes = Bytes();
  int64_t end = static_cast<int64_t>(bytes.size());
  std::optional<RecordHeader> header = ReadHeader(bytes, position);
  if (!header) return false;
  // The log line is written before the whole-record check, so a record whose header is readable
  // but which is cut is still logged, then refused.
  if (logEnabled) {
    log_->Writef("AOTStream::Delete()",
                                "Delete record at %p, length: %d",
                                Address(buffer, position), header->length);
  }
  if (!IsWholeRecord(position, header->length, end)) return false;
  int64_t tailStart = position + header->length;
  // The tail moves down inside the same buffer, which a forward copy handles because the
  // destination lies before the source. The buffer keeps its size; the bytes past the new length
  // keep a stale copy of the tail.
  std::copy(buffer.begin() + tailStart, buffer.begin() + end,
            buffer.begin() + position);
  length = static_cast<int32_t>(end - header->length);
  return true;
}

bool AOTStream::Replace(int32_t position, int32_t type, int32_t subtype,
                        int32_t recordLength, std::span<const uint8_t> payload) {
  if (logEnabled) {
    log_->Writef("AOTStream::Replace",
                                "\nType: %d, subtype: %d, length: %d", type,
                                subtype, recordLength);
  }
  // RecordAt has checked that the record is whole and at least 12 bytes long, so reading its
  // header at offset 0 below cannot fail.
  std::span<const uint8_t> record = RecordAt(position);
  if (record.empty() || !PayloadFits(recordLength, payload)) return false;
  std::optional<RecordHeader> header = ReadHeader(record, 0);
  // The stored shape must match exactly; a record of another length needs ReplaceResized.
  if (header->type != type || header->subtype != subtype ||
      header->length != recordLength) {
    return false;
  }
  WriteRecord(buffer, position, type, subtype, recordLength, payload);
  return true;
}

bool AOTStream::ReplaceResized(int32_t position, int32_t type, int32_t subtype,
                               int32_t recordLength,
                               std::span<const uint8_t> payload) {
  if (logEnabled) {
    log_->Writef("AOTStream::ReplaceResized",
                                "\nType: %d, subtype: %d, length: %d", type,
                                subtype, recordLength);
  }
  std::span<const uint8_t> record = RecordAt(position);
  if (record.empty() || !PayloadFits(recordLength, payload)) return false;
  int64_t end = static_cast<int64_t>(Bytes().size());
  int64_t oldLength = static_cast<int64_t>(record.size());
  // Example: a 32-byte record replaced by 40 bytes in an 88-byte stream gives newEnd = 88 - 32 +
  // 40 = 96.
  int64_t newEnd = end - oldLength + recordLength;
  if (newEnd > std::numeric_limits<int32_t>::max()) return false;
  // The buffer is only grown, never shrunk. Spare capacity that is large enough is reused, and an
  // allocation failure here returns before anything has been changed.
  if (newEnd > static_cast<int64_t>(buffer.size())) {
    try {
      std::vector<uint8_t> block(static_cast<size_t>(newEnd));
      std::copy_n(buffer.begin(), static_cast<size_t>(end), block.begin());
      buffer.swap(block);
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  // The records behind move to their new place; the regions may overlap.
  std::memmove(buffer.data() + position + recordLength,
               buffer.data() + position + oldLength,
               static_cast<size_t>(end - position - oldLength));
  WriteRecord(buffer, position, type, subtype, recordLength, payload);
  // After shrinking, the bytes between newEnd and the buffer's end keep stale data.
  length = static_cast<int32_t>(newEnd);
  return true;
}

int32_t AOTStream::GetLast() const {
  if (logEnabled) log_->Write("AOTStream::GetLast()", "Entry");
  std::span<const uint8_t> bytes = Bytes();
  int64_t end = static_cast<int64_t>(bytes.size());
  int32_t count = 0;
  bool groupSeen = false;
  // Unlike Find, this walk does not require whole records. Once the group record has been seen,
  // every record whose 12-byte header lies inside the view is counted. For group, mem, a type 0
  // record and then cpu, the count is 3.
  int64_t p = kAotHeaderSize;
  while (p < end) {
    std::optional<RecordHeader> header = ReadHeader(bytes, p);
    if (!header) break;
    if (header->type == kGroupType) groupSeen = true;
    if (logEnabled) {
      log_->Writef(
          "AOTStream::GetLast()", "Rec: %d, Type: %d , subtype: %d, length: %d, %s %s",
          count, header->type, header->subtype, header->length, "", "");
    }
    // The increment comes after groupSeen is set, so the group record counts itself.
    if (groupSeen) ++count;
    // A type 0 record or a length below 12 is counted and then stops the walk; the second case
    // also prevents stepping backward or in place. A length that runs past the end moves p beyond
    // end, which ends the loop.
    if (header->type == 0 || header->length < kRecordHeaderSize) break;
    p += header->length;
  }
  if (logEnabled) {
    log_->Writef("AOTStream::GetLast()", "returns %d\n", count);
  }
  return count;
}

}  // namespace quorbix::requirements
