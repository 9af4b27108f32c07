#include "base/escape.h"

namespace quorbix::base {
namespace {

constexpr bool IsControl(char c) {
  unsigned char byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

}  // namespace

bool HasControls(std::string_view text) {
  for (char c : text) {
    if (IsControl(c)) return true;
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  // The common case, a clean name, is copied once without a per-byte append.
  if (!HasControls(text)) return std::string(text);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() + 12);
  for (char c : text) {
    if (!IsControl(c)) {
      out += c;
      continue;
    }
    unsigned char byte = static_cast<unsigned char>(c);
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
  return out;
}

}  // namespace quorbix::base
