/*
 * Stores each distinct name once and answers membership. A name is kept as a mark byte plus the
 * name, with the suffix removed when the name ends with it. Each kept name is appended, after its
 * length, to shared 1 MiB blocks, and a linear-probing table of packed 64-bit slots points at it.
 * Insert and Contains both build the kept form in scratch_ with Keep, then probe with Find. Insert
 * grows the table first so it stays at most three quarters full. Grow rehashes each entry from its
 * stored bytes, because a slot holds only 20 bits of the hash.
 */
#include "directory/name_set.h"

#include <cstring>
#include <functional>
#include <utility>

namespace quorbix::directory {
namespace {

constexpr size_t kFirstSlots = 1024;
constexpr int kOffsetBits = 20;
constexpr int kTagBits = 20;
constexpr uint64_t kTagMask = (uint64_t{1} << kTagBits) - 1;
constexpr uint64_t kOffsetMask = (uint64_t{1} << kOffsetBits) - 1;

// The length of a kept name, 7 bits a byte, low bits first.
size_t PutLength(size_t length, char* out) {
  // Example: 300 is written as 0xAC 0x02 (44 with the continuation bit set, then 2). Any length
  // below 128 takes one byte.
  size_t used = 0;
  do {
    const auto low = static_cast<unsigned char>(length & 0x7F);
    length >>= 7;
    out[used++] = static_cast<char>(length != 0 ? low | 0x80 : low);
  } while (length != 0);
  return used;
}

// Must agree with PutLength, because Insert sizes the record with it: 127 needs 1 byte and 300
// needs 2.
size_t LengthBytes(size_t length) {
  size_t used = 1;
  while (length >= 0x80) {
    length >>= 7;
    ++used;
  }
  return used;
}

// Takes the top 20 bits, while Find picks the start slot from the low bits, so the tag can still
// tell apart names that land in the same probe run.
uint64_t Tag(uint64_t hash) { return (hash >> (64 - kTagBits)) & kTagMask; }

}  // namespace

// block + 1 keeps a filled slot nonzero, since 0 marks an empty one. The offset fits in 20 bits
// because a shared block is 2^20 bytes and a block of its own is written at 0.
uint64_t NameSet::Pack(size_t block, size_t offset, uint64_t hash) {
  return (static_cast<uint64_t>(block + 1) << (kOffsetBits + kTagBits)) |
         (static_cast<uint64_t>(offset) << kTagBits) | Tag(hash);
}

std::string_view NameSet::KeptAt(uint64_t slot) const {
  const size_t block = static_cast<size_t>(slot >> (kOffsetBits + kTagBits)) - 1;
  const size_t offset = static_cast<size_t>((slot >> kTagBits) & kOffsetMask);
  const char* at = blocks_[block].get() + offset;
  size_t length = 0;
  int shift = 0;
  while (true) {
    const auto byte = static_cast<unsigned char>(*at++);
    length |= static_cast<size_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) break;
    shift += 7;
  }
  return {at, length};
}

uint64_t NameSet::Keep(std::string_view name, std::string* kept) const {
  kept->clear();
  // The mark byte keeps a name that ended with the suffix apart from the same text given without
  // it: with suffix ".O=X", "CN=A.O=X" is kept as \1CN=A and "CN=A" as \0CN=A.
  if (!suffix_.empty() && name.size() >= suffix_.size() && name.ends_with(suffix_)) {
    kept->push_back('\1');
    kept->append(name.substr(0, name.size() - suffix_.size()));
  } else {
    kept->push_back('\0');
    kept->append(name);
  }
  return std::hash<std::string_view>{}(*kept);
}

size_t NameSet::Find(std::string_view kept, uint64_t hash) const {
  const size_t mask = slots_.size() - 1;
  // The loop ends because the load stays at most 3/4, so an empty slot is always reached. The
  // table size is a power of two, so the mask wraps the index.
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == 0 || ((slot & kTagMask) == Tag(hash) && KeptAt(slot) == kept)) return at;
  }
}

void NameSet::Grow() {
  std::vector<uint64_t> old = std::exchange(slots_, {});
  // The first call makes 1024 slots and each later call doubles the count, so the size stays a
  // power of two.
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, 0);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == 0) continue;
    // This is the same hash Keep returned, since the stored bytes are the kept form.
    size_t at = std::hash<std::string_view>{}(KeptAt(slot)) & mask;
    while (slots_[at] != 0) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

bool NameSet::Insert(std::string_view name) {
  // At most three quarters full, so that a search ends soon at an empty slot.
  if ((count_ + 1) * 4 > slots_.size() * 3) Grow();
  // The growth check above also builds the first table, so Find never runs on an empty slots_.
  const uint64_t hash = Keep(name, &scratch_);
  const size_t at = Find(scratch_, hash);
  if (slots_[at] != 0) return false;

  const size_t need = LengthBytes(scratch_.size()) + scratch_.size();
  size_t block = lastNormal_;
  size_t offset = used_;
  if (need > kBlockBytes - 8) {
    // A name too long to share a block gets one of its own.
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(need));
    blockBytes_ += need;
    block = blocks_.size() - 1;
    offset = 0;
  } else {
    // used_ starts at kBlockBytes, so the first shared name opens the first block. lastNormal_ is
    // left alone for a name with its own block, so later short names keep filling the shared one.
    if (used_ + need > kBlockBytes) {
      blocks_.push_back(std::make_unique_for_overwrite<char[]>(kBlockBytes));
      blockBytes_ += kBlockBytes;
      lastNormal_ = blocks_.size() - 1;
      used_ = 0;
    }
    block = lastNormal_;
    offset = used_;
    used_ += need;
  }
  char* out = blocks_[block].get() + offset;
  out += PutLength(scratch_.size(), out);
  std::memcpy(out, scratch_.data(), scratch_.size());
  slots_[at] = Pack(block, offset, hash);
  ++count_;
  return true;
}

bool NameSet::Contains(std::string_view name) const {
  // This also keeps Find off a table that has not been built yet.
  if (count_ == 0) return false;
  const uint64_t hash = Keep(name, &scratch_);
  return slots_[Find(scratch_, hash)] != 0;
}

// Counts the table's capacity, not only its filled size.
size_t NameSet::Bytes() const { return blockBytes_ + slots_.capacity() * sizeof(uint64_t); }

}  // namespace quorbix::directory
