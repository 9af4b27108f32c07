// The console: where every message of the tool goes (standard output), where
// the login prompts read their answers (standard input), and where runtime
// reports go (standard error). Handed in to each layer that talks to the user,
// so tests capture the text with a StringConsole.
#ifndef QUORBIX_BASE_CONSOLE_H_
#define QUORBIX_BASE_CONSOLE_H_

#include <optional>
#include <string>
#include <string_view>

namespace quorbix::base {

class Console {
 public:
  virtual ~Console() = default;

  // Standard output, written unchanged.
  virtual void Write(std::string_view text) = 0;
  // Standard error, written unchanged.
  virtual void WriteError(std::string_view text) = 0;
  // Reads one word the way scanf("%s") does: blanks and line ends before it
  // are skipped, the word ends at the next blank or line end, which is left
  // unread. At most `limit` bytes are kept; the rest of a longer word is read
  // and dropped. With `secret`, a terminal does not echo what is typed.
  // StdConsole reads the descriptor itself, one byte at a time, so that no
  // buffer of the C library holds what was typed; it takes the blank or line
  // end that ends the word and nothing after it.
  // Returns nullopt at the end of the input.
  virtual std::optional<std::string> ReadWord(size_t limit, bool secret) = 0;
  virtual void Flush() {}

  // printf-style Write.
  void Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

// The process's standard streams.
class StdConsole : public Console {
 public:
  void Write(std::string_view text) override;
  void WriteError(std::string_view text) override;
  std::optional<std::string> ReadWord(size_t limit, bool secret) override;
  void Flush() override;
};

// Test console: collects output, answers reads from a prepared input.
class StringConsole : public Console {
 public:
  explicit StringConsole(std::string input = {}) : input_(std::move(input)) {}
  void Write(std::string_view text) override { out_.append(text); }
  void WriteError(std::string_view text) override { err_.append(text); }
  std::optional<std::string> ReadWord(size_t limit, bool secret) override;

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }
  void Clear() { out_.clear(); err_.clear(); }

 private:
  std::string input_;
  size_t inputPosition_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace quorbix::base

#endif  // QUORBIX_BASE_CONSOLE_H_
