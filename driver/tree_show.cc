/*
 * Turns an application entry from the store into readable text: ShowApplication prints the integer
 * attributes, then hands each stream attribute to ShowStream, which sorts a stream into empty, not
 * AOT, inventory tree or plain record list. Record lists come from ListRecordLines, which walks
 * length-prefixed records after the AOT header; trees come from TreeWalk, which follows node links
 * from node 0 and marks each node as shown. Text taken from the data passes through Printable, and
 * the reads here go through the optional-returning ReadInt32, so short or damaged input ends a
 * listing with a note on the line.
 */
#include "driver/tree_show.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <optional>
#include <vector>

#include "directory/tool_attributes.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::driver {
namespace {

namespace rq = quorbix::requirements;

constexpr std::string_view kTreeAttribute = directory::kAttributeInventoryTree;
constexpr std::string_view kPlatformAttribute = directory::kAttributePlatform;
constexpr int64_t kTreeNodesOffset = 28;  // header 8 + Group record 20
// Nodes are 16 bytes each: type at offset 0, next at 8, pointer at 12.
constexpr int64_t kNodeSize = 16;
// Any index above this is named a broken link, even when that many nodes are present; see Problem.
constexpr int32_t kLargestIndex = 1000;
constexpr int kPlatformBits = 3;
// Render lists at most this many unlinked nodes, then ", ...".
constexpr size_t kMostUnlinkedShown = 20;

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a 1024-byte buffer; longer results are cut to 1023 characters, and a formatting
// error gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char text[1024];
  int size = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return size < 0 ? std::string() : std::string(text, std::min<size_t>(size, sizeof text - 1));
}

// Texts from the directory may hold any bytes; a terminal gets no control
// characters from us.
std::string Printable(std::string_view text) {
  std::string shown;
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    // Example: a newline becomes \x0A and DEL becomes \x7F; bytes from 0x80 up pass unchanged.
    shown += byte < 0x20 || byte == 0x7F ? Format("\\x%02X", byte) : std::string(1, c);
  }
  return shown;
}

// Plural(1, "node", "nodes") gives "1 node"; 0 and 2 both take the plural.
std::string Plural(int64_t count, const char* one, const char* many) {
  return Format("%lld %s", static_cast<long long>(count), count == 1 ? one : many);
}

// A stream shorter than the header, such as the 3 bytes "AOT", is not an AOT file.
bool HasAotHeader(std::span<const uint8_t> bytes) {
  return bytes.size() >= rq::kAotHeaderSize &&
         std::equal(bytes.begin(), bytes.begin() + rq::kAotHeaderSize, rq::kAotHeader);
}

// The record lines of an AOT file and the number of whole records.
struct RecordList {
  std::string lines;
  int64_t records = 0;
};

// Each record starts with int32 type, subtype and total length, and the walk advances by that
// length. It stops at the first record whose header cannot be read, whose length is below the
// header size, or which runs past the end. Only records read whole are counted, so a cut record
// gets a line but is not counted.
RecordList ListRecordLines(std::span<const uint8_t> bytes) {
  RecordList list;
  const int64_t size = static_cast<int64_t>(bytes.size());
  int64_t offset = rq::kAotHeaderSize;
  while (offset < size) {
    std::optional<int32_t> type = rq::ReadInt32(bytes, offset);
    std::optional<int32_t> subtype = rq::ReadInt32(bytes, offset + 4);
    std::optional<int32_t> length = rq::ReadInt32(bytes, offset + 8);
    if (!type || !subtype || !length) {
      list.lines += Format("      (%lld bytes left over, too few for a record header)\n",
                           static_cast<long long>(size - offset));
      break;
    }
    std::string head =
        Format("    %4lld  type %-6s length %3d  ", static_cast<long long>(list.records),
               Format("%d/%d", *type, *subtype).c_str(), *length);
    // A length below the header size would not move offset past this header, and a length of 0
    // would not move it at all, so the walk stops here.
    if (*length < rq::kRecordHeaderSize) {
      list.lines += head + Format("bad record length; the last %lld bytes are not read\n",
                                  static_cast<long long>(size - offset));
      break;
    }
    // present is the part of the record that lies inside the stream; DescribeRecord sees only
    // those bytes.
    int64_t present = std::min<int64_t>(*length, size - offset);
    editing::RecordTexts texts = editing::DescribeRecord(
        bytes.subspan(static_cast<size_t>(offset), static_cast<size_t>(present)));
    list.lines +=
        head + Format("%-20s ", Printable(texts.category).c_str()) + Printable(texts.detail);
    if (present < *length) {
      list.lines += Format("  (cut: only %lld of its %d bytes are present)\n",
                           static_cast<long long>(present), *length);
      break;
    }
    list.lines += "\n";
    ++list.records;
    offset += *length;
  }
  return list;
}

// Walks an inventory tree's nodes; every index is checked before use.
class TreeWalk {
 public:
  // nodeCount_ counts the whole 16-byte nodes after the Group record: 76 bytes give (76-28)/16 =
  // 3, and streams of 28 bytes or fewer give 0.
  explicit TreeWalk(std::span<const uint8_t> bytes)
      : bytes_(bytes),
        nodeCount_(std::max<int64_t>(
            0, (static_cast<int64_t>(bytes.size()) - kTreeNodesOffset) / kNodeSize)),
        shown_(static_cast<size_t>(nodeCount_), false) {}

  int64_t NodeCount() const { return nodeCount_; }

  std::string Render() {
    std::string out;
    // The walk begins at node 0 with indent 3, which is six spaces; any node not reached from
    // there is listed as unlinked afterwards.
    if (nodeCount_ > 0) ShowChain(0, 3, &out);
    std::vector<int64_t> unlinked;
    for (int64_t i = 0; i < nodeCount_; ++i) {
      if (!shown_[static_cast<size_t>(i)]) unlinked.push_back(i);
    }
    if (!unlinked.empty()) {
      out += "      not linked into the tree:";
      for (size_t i = 0; i < unlinked.size() && i < kMostUnlinkedShown; ++i) {
        out += Format("%s node %lld", i == 0 ? "" : ",", static_cast<long long>(unlinked[i]));
      }
      if (unlinked.size() > kMostUnlinkedShown) out += ", ...";
      out += "\n";
    }
    return out;
  }

 private:
  // Callers pass only node indices below nodeCount_, so the offset lands inside a whole node.
  int32_t Field(int64_t node, int64_t offset) const {
    return rq::ReadInt32(bytes_, kTreeNodesOffset + node * kNodeSize + offset).value_or(0);
  }

  // Why `index` cannot be followed, or "" when it can.
  std::string Problem(int32_t index) const {
    // The range checks come first, so shown_ is indexed only when 0 <= index < nodeCount_. -1
    // never reaches here, because callers treat it as the end of a chain or as no children.
    if (index < 0 || index > kLargestIndex) return "broken link";
    if (index >= nodeCount_)
      return "out of range: the stream holds " + Plural(nodeCount_, "node", "nodes");
    if (shown_[static_cast<size_t>(index)]) return Format("node %d is already shown above", index);
    return "";
  }

  // Follows one chain along next links in a loop and recurses into the children of each type-2
  // node one indent deeper. A node is marked shown before its links are checked, so a child
  // pointing back at its parent, or a next leading to an earlier node, is named instead of
  // followed. Each descent goes to an unshown node, so the recursion is never deeper than the node
  // count.
  void ShowChain(int32_t first, int indent, std::string* out) {
    int32_t index = first;
    while (true) {
      shown_[static_cast<size_t>(index)] = true;
      int32_t type = Field(index, 0);
      int32_t next = Field(index, 8);
      int32_t pointer = Field(index, 12);
      std::string line =
          Format("%*snode %d  type %d  pointer %d", indent * 2, "", index, type, pointer);
      bool descend = false;
      // Only type-2 nodes have a child link; for other types the pointer is printed but never
      // followed.
      if (type == 2) {
        std::string problem = pointer == -1 ? "no children" : Problem(pointer);
        if (!problem.empty()) line += " (" + problem + ")";
        descend = problem.empty();
      }
      // next is judged before descending, so this text reflects only the nodes shown so far.
      std::string nextProblem = next == -1 ? "" : Problem(next);
      if (!nextProblem.empty())
        line += Format("  next %d (%s, not followed)", next, nextProblem.c_str());
      *out += line + "\n";
      if (descend) ShowChain(pointer, indent + 1, out);
      if (next == -1 || !nextProblem.empty()) return;
      // A child's chain may have reached `next` meanwhile.
      if (shown_[static_cast<size_t>(next)]) {
        *out += Format("%*snode %d: next %d (%s, not followed)\n", indent * 2, "", index, next,
                       Problem(next).c_str());
        // Example: node 0 has child 1 and next 2, and the child chain runs 1 then 2; once the
        // child returns, node 2 is already shown, so this line names it and the chain ends.
        return;
      }
      index = next;
    }
  }

  std::span<const uint8_t> bytes_;
  int64_t nodeCount_;
  std::vector<bool> shown_;
};

// The Group record's type is at offset 8, its subtype at 12 and its elementCount at 20, right
// after the 8-byte header; the stream must be long enough to read elementCount.
bool IsInventoryTree(std::span<const uint8_t> bytes) {
  return HasAotHeader(bytes) && rq::ReadInt32(bytes, 8) == rq::Group &&
         rq::ReadInt32(bytes, 12) == rq::kGroupSubtypeInventoryTree &&
         rq::ReadInt32(bytes, 20).has_value();
}

// elementCount is only compared with the nodes present and never bounds the walk; a mismatch is
// noted on its line.
std::string ShowTree(std::string_view attribute, std::span<const uint8_t> bytes) {
  TreeWalk walk(bytes);
  int64_t size = static_cast<int64_t>(bytes.size());
  std::string out = Format("  %s: inventory tree, %s, %s\n", Printable(attribute).c_str(),
                           Plural(walk.NodeCount(), "node", "nodes").c_str(),
                           Plural(size, "byte", "bytes").c_str());
  int32_t elementCount = rq::ReadInt32(bytes, 20).value_or(0);
  out += Format("      Group elementCount %d", elementCount);
  if (elementCount != walk.NodeCount()) {
    out += " (the stream holds " + Plural(walk.NodeCount(), "node", "nodes") + ")";
  }
  out += "\n";
  // Bytes past the last whole node: 47 bytes give (47-28)%16 = 3, which are reported after the
  // nodes.
  int64_t extra = size > kTreeNodesOffset ? (size - kTreeNodesOffset) % kNodeSize : 0;
  out += walk.Render();
  if (extra != 0) {
    out += Format("      (%lld bytes after the last whole node)\n", static_cast<long long>(extra));
  }
  return out;
}

}  // namespace

std::string DescribePlatform(int32_t platform) {
  // The cast to unsigned makes -1 print as 0xFFFFFFFF and lets the shifts act on plain bits.
  uint32_t bits = static_cast<uint32_t>(platform);
  std::string names;
  for (int bit = 0; bit < kPlatformBits; ++bit) {
    if ((bits & (1u << bit)) == 0) continue;
    std::string name;
    // Bit 0 looks up name 1, bit 1 looks up name 2, and bit 2 looks up name 3.
    rq::LookupName(rq::OsNames, bit + 1, name);
    names += (names.empty() ? "" : " ") + name;
  }
  // All bits from 3 up are reported together: 0x0C names W2K for bit 2 and leaves other bits
  // 0x00000008.
  uint32_t other = bits & ~((1u << kPlatformBits) - 1);
  if (other != 0) names += Format("%sother bits 0x%08X", names.empty() ? "" : ", ", other);
  return Format("0x%08X (%s)", bits, names.empty() ? "none" : names.c_str());
}

std::string ShowStream(std::string_view attribute, std::span<const uint8_t> bytes) {
  std::string name = Printable(attribute);
  std::string size = Plural(static_cast<int64_t>(bytes.size()), "byte", "bytes");
  if (bytes.empty()) return Format("  %s: empty\n", name.c_str());
  if (!HasAotHeader(bytes))
    return Format("  %s: not an AOT file, %s\n", name.c_str(), size.c_str());
  // A tree attribute without the Group record falls through to the plain record list, and its kind
  // says so.
  if (attribute == kTreeAttribute && IsInventoryTree(bytes)) return ShowTree(attribute, bytes);
  RecordList list = ListRecordLines(bytes);
  std::string kind =
      attribute == kTreeAttribute ? "AOT file without an inventory tree Group record" : "AOT file";
  // "no records" appears only when the header stands alone; a damaged first record leaves lines
  // behind and gives "0 records".
  std::string records = list.records == 0 && list.lines.empty()
                            ? "no records"
                            : Plural(list.records, "record", "records");
  return Format("  %s: %s, %s, %s\n", name.c_str(), kind.c_str(), records.c_str(), size.c_str()) +
         list.lines;
}

// Two passes put every integer attribute before every stream attribute, whatever order
// entry.attributes holds them in; attributes of other syntaxes are not shown.
std::string ShowApplication(const directory::StoreEntry& entry) {
  std::string out = Printable(entry.name) + "\n";
  for (const auto& [name, value] : entry.attributes) {
    if (value.syntax != directory::kSyntaxInteger) continue;
    std::string shown = name == kPlatformAttribute ? DescribePlatform(value.integer)
                                                   : std::to_string(value.integer);
    out += "  " + Printable(name) + ": " + shown + "\n";
  }
  for (const auto& [name, value] : entry.attributes) {
    if (value.syntax != directory::kSyntaxStream) continue;
    // The bytes of the stream value are viewed as unsigned bytes for the readers, without being
    // copied.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(value.data.data()),
                                   value.data.size());
    out += ShowStream(name, bytes);
  }
  return out;
}

}  // namespace quorbix::driver
