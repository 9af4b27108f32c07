// DescribeRecord, HexDump and ListRecords over arbitrary bytes: the texts
// keep their shapes and sizes, and the record list never runs on past the
// bytes or repeats a record.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "editing/record_text.h"
#include "fuzz/fuzz_support.h"

namespace {

using quorbix::fuzz::Check;

size_t Count(const std::string& text, std::string_view what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  namespace ed = quorbix::editing;

  ed::RecordTexts texts = ed::DescribeRecord(bytes);
  Check(!texts.category.empty() && texts.category[0] == ';', "category text form", texts.category);
  Check(texts.category.size() <= 20, "category text longer than 20", texts.category);
  Check(!texts.detail.empty() && texts.detail[0] == ';', "detail text form", texts.detail);
  Check(texts.detail.size() <= 512, "detail text longer than 512",
        std::to_string(texts.detail.size()));

  std::string dump;
  ed::HexDump(bytes, [&dump](std::string_view text) { dump.append(text); });
  size_t lines = std::min<size_t>((size + 15) / 16, 80);
  Check(dump.size() == lines * 70 + 1 && dump.back() == '\n', "HexDump size",
        std::to_string(dump.size()) + " for " + std::to_string(size) + " bytes");
  Check(Count(dump, "\n  ") == lines, "HexDump lines");

  std::vector<std::string> listed;
  ed::ListRecords(bytes, [&listed](std::string_view text) { listed.emplace_back(text); });
  Check(!listed.empty() && listed.back() == "\n", "ListRecords end");
  // One line per record, and every listed record but the last one takes at
  // least 12 bytes.
  size_t records = listed.size() - 1;
  for (size_t i = 0; i < records; ++i) {
    Check(listed[i].starts_with("\nRec: " + std::to_string(i) + ", "), "ListRecords line",
          listed[i]);
  }
  size_t most = size > 8 ? (size - 8 + 11) / 12 : 0;
  Check(records <= most, "ListRecords lists more records than fit",
        std::to_string(records) + " > " + std::to_string(most));
  if (size > 8) Check(records >= 1, "ListRecords skipped the first record");
  return 0;
}
