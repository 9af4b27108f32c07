// Text from the directory (object names, record texts) made safe to show: a
// control character would drive a terminal (an escape sequence) or forge a
// line of the report or the log (a line end inside a name).
#ifndef QUORBIX_BASE_ESCAPE_H_
#define QUORBIX_BASE_ESCAPE_H_

#include <string>
#include <string_view>

namespace quorbix::base {

// `text` with every C0 control character (0x00-0x1F) and DEL (0x7F) written
// as "\xHH" (two upper-case hexadecimal digits); every other byte, UTF-8
// included, unchanged.
std::string EscapeControls(std::string_view text);

// True when EscapeControls would change `text`.
bool HasControls(std::string_view text);

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_ESCAPE_H_
