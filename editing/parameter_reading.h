// Reading the parameters of a category from the command line: which of them
// are present, numbers, texts, compare tokens, two-valued choices and
// hexadecimal data. The readers that can reject a parameter print their
// message (each begins with "\n") to the console handed in and return nullopt.
#ifndef QUORBIX_EDITING_PARAMETER_READING_H_
#define QUORBIX_EDITING_PARAMETER_READING_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console.h"

namespace quorbix::editing {

// The longest text a record stores (the low byte of a counted string's count).
inline constexpr size_t kMaxRecordText = 255;

// The parameters of one command line: argv[index] is present when index is
// below both the positional count and argc.
class Parameters {
 public:
  Parameters(int32_t positionalCount, int argc, const char* const* argv)
      : limit_(std::min(positionalCount, argc)), argv_(argv) {}
  // argv[index], or nullptr when it is not present.
  const char* Get(int index) const {
    return index >= 0 && index < limit_ ? argv_[index] : nullptr;
  }

 private:
  int limit_;
  const char* const* argv_;
};

// A whole decimal number that fits 32 bits, written whole: leading blanks,
// one optional sign, then only digits (at least one). nullopt for anything
// else (letters, trailing characters, no digits, out of range).
std::optional<int32_t> StrictNumber(const char* text);

// The text that says what a numeric parameter accepts, for the messages.
inline constexpr char kNumberRange[] = "a whole number from -2147483648 to 2147483647";

// A numeric parameter: its value; `absent` when `word` is nullptr; nullopt
// after "\n<name> must be a whole number from -2147483648 to 2147483647,
// not: <word>" when StrictNumber rejects it.
std::optional<int32_t> NumberParameter(base::Console& console, const char* word, int32_t absent,
                                       const char* name);

// True when `text` fits a counted string (at most 255 bytes); false after
// "\nText longer than 255 characters: <text>".
bool TextFits(base::Console& console, const char* text);

// A required text parameter: its value; nullopt after `missing` (printed as
// it is) when it is absent, or after the length message when it is too long.
std::optional<std::string> RequiredText(base::Console& console, const char* text,
                                        const char* missing);

// A compare token (LT, LE, EQ, GE, GT, case ignored): its code; `absent` when
// `word` is nullptr; nullopt after `unknownFormat` (one %s, the word) for any
// other word.
std::optional<int32_t> CompareCode(base::Console& console, const char* word, int32_t absent,
                                   const char* unknownFormat);

// A number that must be `first` or `second`: its value; `absent` when `word`
// is nullptr; nullopt after `format` (one %s, the word) for any other value,
// and for a word that is not a whole number (StrictNumber).
std::optional<int32_t> Choice(base::Console& console, const char* word, int32_t absent,
                              int32_t first, int32_t second, const char* format);

// The bytes spelled by a text of hexadecimal digits (either case), two digits
// a byte; the last digit of an odd-length text is not stored. nullopt when a
// character is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> HexToBytes(std::string_view text);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_PARAMETER_READING_H_
