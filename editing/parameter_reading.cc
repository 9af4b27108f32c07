#include "editing/parameter_reading.h"

#include <cctype>
#include <cstring>
#include <limits>

#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int32_t ParseNumber(const char* text) {
  const char* p = text;
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  int64_t value = 0;
  constexpr int64_t kCap = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  while (*p >= '0' && *p <= '9') {
    value = std::min(value * 10 + (*p - '0'), kCap);
    ++p;
  }
  if (negative) value = -value;
  value = std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                              std::numeric_limits<int32_t>::max());
  return static_cast<int32_t>(value);
}

bool TextFits(base::Console& console, const char* text) {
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
  if (code == -1) {
    console.Printf(unknownFormat, word);
    return std::nullopt;
  }
  return code;
}

std::optional<int32_t> Choice(base::Console& console, const char* word, int32_t absent,
                              int32_t first, int32_t second, const char* format) {
  if (word == nullptr) return absent;
  int32_t value = ParseNumber(word);
  if (value != first && value != second) {
    console.Printf(format, word);
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<uint8_t>> HexToBytes(std::string_view text) {
  for (char c : text) {
    if (HexDigit(c) < 0) return std::nullopt;
  }
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(HexDigit(text[i]) * 16 + HexDigit(text[i + 1])));
  }
  return bytes;
}

}  // namespace quorbix::editing
