// A set of object names kept compactly, for the names a search hands out
// over a whole tree (hundreds of thousands, or millions): each name's bytes
// go one after another into large blocks, shortened by a common suffix (the
// search base) where they end with it, and an open-addressing table holds
// where each one starts. That is the name's own length plus about a dozen
// bytes per name, against about a hundred for a set of strings, and no
// allocation per name. Names compare exactly, byte for byte.
#ifndef QUORBIX_DIRECTORY_NAME_SET_H_
#define QUORBIX_DIRECTORY_NAME_SET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory {

class NameSet {
 public:
  // `suffix`: left out of every name that ends with it (any text; names
  // that do not end with it are kept whole).
  explicit NameSet(std::string suffix = {}) : suffix_(std::move(suffix)) {}

  // Adds `name`; false when it was there already.
  bool Insert(std::string_view name);
  bool Contains(std::string_view name) const;
  size_t Size() const { return count_; }
  // The bytes the set holds (blocks and table), for the benchmarks.
  size_t Bytes() const;

 private:
  // A name as kept: one mark byte (1: the suffix was left out; 0: whole)
  // and the name without the suffix. At most kBlockBytes - 4 bytes of it
  // share a block with others; a longer one gets a block of its own.
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  // A slot of the table: 0 when empty; otherwise the block (plus one, 24
  // bits), the offset in it (20 bits) and 20 bits of the name's hash, which
  // spare most comparisons of names that only share a slot's neighbourhood.
  static uint64_t Pack(size_t block, size_t offset, uint64_t hash);
  std::string_view KeptAt(uint64_t slot) const;

  // The kept form of `name` in `kept` (reused), and its hash.
  uint64_t Keep(std::string_view name, std::string* kept) const;
  // The slot that holds `kept` or the empty slot where it would go.
  size_t Find(std::string_view kept, uint64_t hash) const;
  void Grow();

  std::string suffix_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t used_ = kBlockBytes;   // bytes used in the last normal block
  size_t lastNormal_ = 0;       // index of the last block names share
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
  size_t blockBytes_ = 0;
  mutable std::string scratch_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_NAME_SET_H_
