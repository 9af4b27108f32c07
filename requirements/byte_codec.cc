/*
 * Encodes and decodes little-endian int32 fields and int32-counted strings inside caller-owned
 * byte spans. Every read and write first passes the Inside range check, so a call that fails
 * touches no byte. ReadCountedString builds on ReadInt32 and returns a view into the caller's
 * bytes, which is valid only while those bytes live.
 */
#include "requirements/byte_codec.h"

#include <algorithm>

namespace quorbix::requirements {
namespace {

// True when [offset, offset + width) lies inside an area of `size` bytes.
bool Inside(size_t size, int64_t offset, int64_t width) {
  // Subtracts width from size instead of adding width to offset, so offsets near INT64_MAX cannot
  // overflow. For example, with size 6 and width 4, offset 2 is accepted (2 <= 2) and offset 3 is
  // rejected.
  return offset >= 0 && width >= 0 &&
         offset <= static_cast<int64_t>(size) - width;
}

}  // namespace

std::optional<int32_t> ReadInt32(std::span<const uint8_t> bytes, int64_t offset) {
  if (!Inside(bytes.size(), offset, 4)) return std::nullopt;
  const uint8_t* p = bytes.data() + offset;
  // Assembles the bytes lowest first; the cast to int32_t then turns values such as 0xFFFFFFFF
  // into -1.
  uint32_t value = static_cast<uint32_t>(p[0]) |
                   static_cast<uint32_t>(p[1]) << 8 |
                   static_cast<uint32_t>(p[2]) << 16 |
                   static_cast<uint32_t>(p[3]) << 24;
  return static_cast<int32_t>(value);
}

bool WriteInt32(std::span<uint8_t> bytes, int64_t offset, int32_t value) {
  if (!Inside(bytes.size(), offset, 4)) return false;
  uint32_t bits = static_cast<uint32_t>(value);
  uint8_t* p = bytes.data() + offset;
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(bits >> (8 * i));
  return true;
}

void AppendInt32(std::vector<uint8_t>& out, int32_t value) {
  uint32_t bits = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
}

void AppendCountedString(std::vector<uint8_t>& out, std::string_view text) {
  AppendInt32(out, static_cast<int32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void AppendCountedBytes(std::vector<uint8_t>& out, std::span<const uint8_t> data) {
  AppendInt32(out, static_cast<int32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
}

int64_t CountedString::EndOffset() const {
  return countOffset + 4 + (storedCount & 0xFF);
}

std::optional<CountedString> ReadCountedString(std::span<const uint8_t> bytes,
                                               int64_t offset) {
  std::optional<int32_t> count = ReadInt32(bytes, offset);
  if (!count) return std::nullopt;
  CountedString result;
  result.countOffset = offset;
  result.storedCount = *count;
  int64_t first = offset + 4;
  int64_t present = static_cast<int64_t>(bytes.size()) - first;
  // Only the low 8 bits of the count are used, and that is then cut to the bytes that remain. For
  // example, count 0x209 with 2 bytes left shows 2 characters. present is never negative here,
  // because ReadInt32 has already succeeded.
  int64_t shown = std::min<int64_t>(*count & 0xFF, present);
  result.text = std::string_view(reinterpret_cast<const char*>(bytes.data()) + first,
                                 static_cast<size_t>(shown));
  return result;
}

}  // namespace quorbix::requirements
