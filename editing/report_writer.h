// The report of RPT: one line per reported record,
//
//   "<object> <category> <detail>\n"
//
// with the category and detail texts of DescribeRecord (record_text.h), e.g.
// "CN=App1.O=NYC ;MEM ;GE;;100\n". The writer only formats; where the text
// goes (the report file, a string in a test) is the sink it is given.
#ifndef QUORBIX_EDITING_REPORT_WRITER_H_
#define QUORBIX_EDITING_REPORT_WRITER_H_

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "editing/record_text.h"

namespace quorbix::editing {

class ReportWriter {
 public:
  explicit ReportWriter(TextSink sink) : sink_(std::move(sink)) {}

  // Hands the line of `record` (its header and payload; the span may run
  // beyond the record) to the sink, in one piece. The object name is written
  // up to its first zero byte.
  void WriteLine(std::string_view objectName, std::span<const uint8_t> record);

 private:
  TextSink sink_;
};

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_REPORT_WRITER_H_
