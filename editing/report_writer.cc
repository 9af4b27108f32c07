#include "editing/report_writer.h"

#include <string>

#include "base/escape.h"

namespace quorbix::editing {

void ReportWriter::WriteLine(std::string_view objectName, std::span<const uint8_t> record) {
  // Names have always gone out as C strings: a zero byte ends them.
  objectName = objectName.substr(0, objectName.find('\0'));
  RecordTexts texts = DescribeRecord(record);
  std::string line;
  line.reserve(objectName.size() + texts.category.size() + texts.detail.size() + 3);
  line.append(objectName).append(" ").append(texts.category).append(" ").append(texts.detail);
  // A control character from the directory (a line end in a name, an escape
  // sequence in a text) must not forge a line or reach a terminal as it is.
  line = base::EscapeControls(line);
  line += '\n';
  sink_(line);
}

}  // namespace quorbix::editing
