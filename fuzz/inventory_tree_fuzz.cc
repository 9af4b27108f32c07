// FixInventoryTree over an arbitrary "zenappInventoryTree" stream (or none)
// and any record number, on an in-memory directory. The tree afterwards is
// the tree before with exactly one node appended, the Group's elementCount
// raised, and at most one link set, to the new node, at the end of an intact
// top-level chain; nothing else changes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"
#include "base/debug_log.h"
#include "directory/client.h"
#include "directory/ds.h"
#include "directory/testing/memory_backend.h"
#include "directory/tool_attributes.h"
#include "editing/edit_context.h"
#include "editing/inventory_tree.h"
#include "editing/request.h"
#include "fuzz/fuzz_support.h"

namespace {

using quorbix::fuzz::Check;
using quorbix::fuzz::HexText;
using quorbix::fuzz::Int32At;
using Bytes = std::vector<uint8_t>;

constexpr char kObject[] = "CN=App1.O=NYC";
constexpr std::string_view kTree = quorbix::directory::kAttributeInventoryTree;

Bytes Words(std::initializer_list<int32_t> words) {
  Bytes bytes;
  for (int32_t word : words) quorbix::fuzz::PutInt32(bytes, word);
  return bytes;
}

// What the repair must make of `before`: the expected bytes without the
// appended node.
Bytes ExpectedPrefix(const Bytes& before) {
  Bytes after = before;
  std::optional<int64_t> group;
  for (const quorbix::fuzz::RecordSpan& record : quorbix::fuzz::WalkRecords(before)) {
    if (record.type == 45 && record.subtype == 1) {
      group = record.position;
      break;
    }
  }
  if (!group) return after;
  std::optional<int32_t> count = Int32At(before, *group + 12);
  if (!count) return after;
  int32_t elements = (*count & 0xFF) + 1;
  Bytes word = Words({elements});
  std::copy(word.begin(), word.end(), after.begin() + *group + 12);

  // The top-level chain: followed from node 0 while its links name nodes
  // that are present (index 0..1000) and not yet seen.
  const int64_t firstNode = *group + 20;
  const int64_t room = static_cast<int64_t>(before.size()) - firstNode;
  if (room < 16) return after;
  const int32_t present = static_cast<int32_t>(room / 16);
  std::set<int32_t> seen;
  int32_t current = 0;
  while (true) {
    seen.insert(current);
    int32_t next = *Int32At(before, firstNode + 16 * int64_t{current} + 8);
    if (next == -1) break;
    if (next < 0 || next > 1000 || next >= present || seen.count(next) != 0) return after;
    current = next;
  }
  // The new node gets index `present` only when the nodes end exactly at the
  // end and elementCount agrees with them.
  if (room % 16 != 0 || present != elements - 1) return after;
  Bytes link = Words({present});
  std::copy(link.begin(), link.end(), after.begin() + firstNode + 16 * int64_t{current} + 8);
  return after;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbix::fuzz::ScratchDirectory();
  namespace dir = quorbix::directory;
  FuzzedDataProvider in(data, size);
  const bool missing = in.ConsumeIntegralInRange(0, 15) == 0;
  const bool logging = in.ConsumeIntegralInRange(0, 3) == 0;
  const int32_t recordNumber = in.ConsumeIntegral<int32_t>();
  const Bytes before = in.ConsumeRemainingBytes<uint8_t>();

  auto owned = std::make_unique<dir::MemoryBackend>();
  dir::MemoryBackend& backend = *owned;
  backend.AddObject(kObject);
  if (!missing) backend.SetStream(kObject, kTree, std::span<const uint8_t>(before));
  std::unique_ptr<dir::DirectoryClient> client = dir::NewDirectoryClient(std::move(owned));
  quorbix::base::StringConsole console;
  quorbix::base::DebugLog log;
  bool fixed = false;
  {
    dir::DS ds(*client, console, log);
    quorbix::editing::Request request;
    request.switches.debugLogging = logging;
    request.switches.zen7Mode = true;
    request.command = quorbix::editing::kCommandSet;
    quorbix::editing::EditContext context{request, ds, log};
    fixed = quorbix::editing::FixInventoryTree(context, kObject, recordNumber);
  }
  log.ResetForTest();
  if (logging) std::remove(quorbix::base::kLogFileName);

  Check(fixed, "FixInventoryTree returned false");
  std::optional<Bytes> after = backend.GetStream(kObject, kTree);
  Check(after.has_value(), "no tree stream afterwards");
  const Bytes node =
      Words({0, 0, -1, static_cast<int32_t>(static_cast<uint32_t>(recordNumber) - 1u)});
  if (missing || before.empty()) {
    Bytes expected = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
    Bytes group = Words({45, 1, 20, 1, 0});
    expected.insert(expected.end(), group.begin(), group.end());
    expected.insert(expected.end(), node.begin(), node.end());
    Check(*after == expected, "new tree", HexText(*after));
    return 0;
  }
  Bytes expected = ExpectedPrefix(before);
  expected.insert(expected.end(), node.begin(), node.end());
  Check(*after == expected, "repaired tree",
        HexText(*after, 400) + "\nexpected " + HexText(expected, 400));
  return 0;
}
