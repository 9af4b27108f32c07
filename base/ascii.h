// ASCII text helpers: case folding and comparison that ignore the locale.
// Directory names, attribute names and command words compare without regard
// to case in ASCII only; bytes of 0x80 and above (UTF-8) are never folded, so
// the result does not depend on setlocale or on the machine's language.
#ifndef QUORBIX_BASE_ASCII_H_
#define QUORBIX_BASE_ASCII_H_

#include <string>
#include <string_view>

namespace quorbix::base {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// 'a'..'z' to 'A'..'Z'; every other byte unchanged.
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// `text` with every ASCII letter lower-cased (upper-cased).
std::string AsciiLowered(std::string_view text);
std::string AsciiUppered(std::string_view text);

// True when `a` and `b` have the same length and differ at most in the case
// of ASCII letters.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// True when `text` begins with `prefix`, ignoring the case of ASCII letters.
constexpr bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_ASCII_H_
