#include "base/console.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace quorbix::base {

void Console::Printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // One formatting into a small buffer for the common short line; a longer
  // text is formatted again into a buffer of its size.
  char small[512];
  int size = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (size > 0 && static_cast<size_t>(size) < sizeof small) {
    Write(std::string_view(small, static_cast<size_t>(size)));
  } else if (size > 0) {
    std::vector<char> text(static_cast<size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    Write(std::string_view(text.data(), static_cast<size_t>(size)));
  }
  va_end(args);
}

void StdConsole::Write(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
}

void StdConsole::WriteError(std::string_view text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void StdConsole::Flush() { std::fflush(stdout); }

namespace {

// Turns terminal echo off for its lifetime when standard input is a terminal.
class EchoOff {
 public:
  explicit EchoOff(bool wanted) {
    if (!wanted || !isatty(STDIN_FILENO)) return;
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    std::fputc('\n', stdout);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

template <typename NextChar>
std::optional<std::string> ReadWordFrom(NextChar next, size_t limit) {
  int c = next();
  while (c != EOF && std::isspace(c)) c = next();
  if (c == EOF) return std::nullopt;
  std::string word;
  // Reserved at once, so a secret word is never left behind in a block
  // that growth would have freed.
  word.reserve(limit);
  while (c != EOF && !std::isspace(c)) {
    if (word.size() < limit) word.push_back(static_cast<char>(c));
    c = next();
  }
  return word;
}

}  // namespace

std::optional<std::string> StdConsole::ReadWord(size_t limit, bool secret) {
  std::fflush(stdout);
  EchoOff echoOff(secret);
  // Byte by byte from the descriptor, past the C library's buffer: that
  // buffer would keep a copy of the password (and of what follows it) for
  // the life of the process.
  return ReadWordFrom(
      [] {
        unsigned char byte = 0;
        ssize_t got = 0;
        do {
          got = read(STDIN_FILENO, &byte, 1);
        } while (got < 0 && errno == EINTR);
        const int c = got == 1 ? byte : EOF;
        byte = 0;
        return c;
      },
      limit);
}

std::optional<std::string> StringConsole::ReadWord(size_t limit, bool) {
  return ReadWordFrom(
      [this]() -> int {
        if (inputPosition_ >= input_.size()) return EOF;
        return static_cast<unsigned char>(input_[inputPosition_++]);
      },
      limit);
}

}  // namespace quorbix::base
