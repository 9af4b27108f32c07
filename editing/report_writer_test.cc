/*
 * Sends five records through one ReportWriter whose sink keeps each call as a separate piece. This
 * shows that a line arrives in one piece ending in '\n', that the name "CN=A\0B" stops at its zero
 * byte, and that an empty name still leaves the separating space.
 */
#include "editing/report_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editing/handler_test_fixture.h"

namespace quorbix::editing {
namespace {

TEST(ReportWriterTest, OneLinePerRecordIntoTheSink) {
  std::vector<std::string> pieces;
  ReportWriter writer([&pieces](std::string_view text) { pieces.emplace_back(text); });
  writer.WriteLine("CN=App1.O=NYC", MemRecord(0x80, 100));
  writer.WriteLine("CN=App2.OU=Apps.O=NYC", MacroRecord("WINDIR", "C:\\A"));
  writer.WriteLine(std::string("CN=A\0B", 6), OsRecord(0x10, 3, 5));
  writer.WriteLine("", Record(7, 1, Bytes()));
  // Cut to 16 bytes: the compare 0x40 is present and shows GT, while the amount is missing and its
  // field stays empty.
  std::vector<uint8_t> cut = MemRecord(0x40, 100);
  cut.resize(16);
  writer.WriteLine("CN=Cut", cut);
  EXPECT_EQ(pieces, (std::vector<std::string>{
                        "CN=App1.O=NYC ;MEM ;GE;;100\n",
                        "CN=App2.OU=Apps.O=NYC ;Macro ;WINDIR;C:\\A\n",
                        "CN=A ;OS ;LT;W2K;5;-1;-1;0\n",
                        " ;Unknown 7 ;\n",
                        "CN=Cut ;MEM ;GT;;\n",
                    }));
}

}  // namespace
}  // namespace quorbix::editing
