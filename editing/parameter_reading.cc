/*
 * Turns command-line words into values, all or nothing. StrictNumber is the common test that
 * NumberParameter and Choice build on. Each reader with an `absent` value returns it for a null
 * word before any check, so a missing optional parameter never prints a message.
 */
#include "editing/parameter_reading.h"

#include <cstring>
#include <limits>

#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;

// The value 0 to 15 of a hexadecimal digit, or -1 for any other character.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> StrictNumber(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // A digit must come right after the sign, so "-" and "- 5" are rejected.
  if (*p < '0' || *p > '9') return std::nullopt;
  int64_t value = 0;
  // kCap is 2147483648 so "-2147483648" can be built before the sign is applied; giving up as soon
  // as the value passes it keeps long inputs such as twenty nines from overflowing int64.
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + (*p - '0');
    if (value > kCap) return std::nullopt;
  }
  // Any trailing character, a blank included, rejects the word: "4 " gives nullopt.
  if (*p != '\0') return std::nullopt;
  if (negative) value = -value;
  // Only a positive 2147483648 can reach this check; its negative counterpart fits int32.
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

std::optional<int32_t> NumberParameter(base::Console& console, const char* word, int32_t absent,
                                       const char* name) {
  if (word == nullptr) return absent;
  std::optional<int32_t> value = StrictNumber(word);
  if (!value) console.Printf("\n%s must be %s, not: %s", name, kNumberRange, word);
  return value;
}

bool TextFits(base::Console& console, const char* text) {
  // strlen counts bytes, so the limit is 255 bytes whatever the encoding.
  if (std::strlen(text) <= kMaxRecordText) return true;
  console.Printf("\nText longer than 255 characters: %s", text);
  return false;
}

std::optional<std::string> RequiredText(base::Console& console, const char* text,
                                        const char* missing) {
  if (text == nullptr) {
    console.Write(missing);
    return std::nullopt;
  }
  if (!TextFits(console, text)) return std::nullopt;
  return std::string(text);
}

std::optional<int32_t> CompareCode(base::Console& console, const char* word, int32_t absent,
                                   const char* unknownFormat) {
  if (word == nullptr) return absent;
  int32_t code = rq::LookupCode(rq::CompareTokens, word);
  // -1 is the result this code takes to mean the word is not a compare token.
  if (code == -1) {
    console.Printf(unknownFormat, word);
    return std::nullopt;
  }
  return code;
}

std::optional<int32_t> Choice(base::Console& console, const char* word, int32_t absent,
                              int32_t first, int32_t second, const char* format) {
  if (word == nullptr) return absent;
  std::optional<int32_t> value = StrictNumber(word);
  // A word that is not a number gets the same message as a number that is neither choice.
  if (!value || (*value != first && *value != second)) {
    console.Printf(format, word);
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<uint8_t>> HexToBytes(std::string_view text) {
  for (char c : text) {
    // The whole text is checked first, so a bad character even in an odd last position gives
    // nullopt.
    if (HexDigit(c) < 0) return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  // i + 1 < size drops the odd last digit: "abc" gives one byte, 0xAB, and "" gives an empty
  // vector, not nullopt.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  }
  return bytes;
}

}  // namespace quorbix::editing
