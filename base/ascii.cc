/*
 * Builds case-folded copies of a string one byte at a time, using the ASCII-only folds.
 */
#include "base/ascii.h"

namespace quorbix::base {

std::string AsciiLowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUppered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace quorbix::base
