// Little-endian 32-bit fields and counted strings inside a byte area, with
// bounds checks. Every read and write of record bytes in the tool goes through
// these helpers instead of pointer casts into a buffer.
//
//   int32      = 4 bytes, little-endian, two's complement
//   counted    = count:int32 bytes[count]   (no terminator, no padding)
#ifndef QUORBIX_REQUIREMENTS_BYTE_CODEC_H_
#define QUORBIX_REQUIREMENTS_BYTE_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::requirements {

// The int32 at `offset`, or nullopt when the 4 bytes do not lie inside
// `bytes` (offset negative, or offset + 4 past the end).
std::optional<int32_t> ReadInt32(std::span<const uint8_t> bytes, int64_t offset);

// Writes `value` at `offset`; false (nothing written) when the 4 bytes do not
// lie inside `bytes`.
bool WriteInt32(std::span<uint8_t> bytes, int64_t offset, int32_t value);

// Appends `value` to `out`.
void AppendInt32(std::vector<uint8_t>& out, int32_t value);
// Appends count and bytes of `text` as a counted string.
void AppendCountedString(std::vector<uint8_t>& out, std::string_view text);
// Appends a count followed by raw bytes.
void AppendCountedBytes(std::vector<uint8_t>& out, std::span<const uint8_t> data);

// A counted string found in a byte area: where its characters begin and how
// many of them are shown (the low 8 bits of the stored count, cut to the bytes
// that are present).
struct CountedString {
  int64_t countOffset = 0;   // offset of the count field
  int32_t storedCount = 0;   // the whole count field as stored
  std::string_view text;     // the shown characters, inside the area
  // Offset just behind the string as stored: countOffset + 4 + low byte of
  // the count (where a following counted string begins).
  int64_t EndOffset() const;
};

// The counted string whose count lies at `offset`; nullopt when the count
// itself is outside `bytes`. Characters running past the end of `bytes` are
// cut off, never read.
std::optional<CountedString> ReadCountedString(std::span<const uint8_t> bytes,
                                               int64_t offset);

}  // namespace quorbix::requirements

#endif  // QUORBIX_REQUIREMENTS_BYTE_CODEC_H_
