// Shared pieces of the fuzz targets: a scratch working directory, the
// failure report for a broken promise, and an independent reading of the AOT
// file layout (the targets check the tool's walk against it, so it does not
// use the tool's own readers).
#ifndef QUORBIX_FUZZ_FUZZ_SUPPORT_H_
#define QUORBIX_FUZZ_FUZZ_SUPPORT_H_

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorbix::fuzz {

// Reports a broken promise and aborts, which libFuzzer records as a crash
// with the input that caused it.
[[noreturn]] inline void Fail(const char* what, const std::string& detail = {}) {
  // The detail may hold NUL bytes (words of a command line made of the
  // input); all of it is written.
  std::fprintf(stderr, "\n*** fuzz check failed: %s ", what);
  std::fwrite(detail.data(), 1, detail.size(), stderr);
  std::fputc('\n', stderr);
  std::abort();
}

inline void Check(bool condition, const char* what, const std::string& detail = {}) {
  if (!condition) Fail(what, detail);
}

// The command line with every path made absolute: the corpus folders, and
// the values of the flags that name files. libFuzzer keeps them as given and
// uses them after ScratchDirectory() has changed the working directory, so a
// relative corpus folder would otherwise be read from the wrong place (and a
// run would find no input at all).
inline void MakePathArgumentsAbsolute(int* argc, char*** argv) {
  static std::vector<std::string> words;
  static std::vector<char*> pointers;
  words.assign(*argv, *argv + *argc);
  for (size_t i = 1; i < words.size(); ++i) {
    std::string& word = words[i];
    if (word.empty()) continue;
    if (word[0] != '-') {
      word = std::filesystem::absolute(word).string();
      continue;
    }
    for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path=", "-dict=",
                             "-features_dir="}) {
      const std::string prefix = flag;
      if (word.rfind(prefix, 0) == 0 && word.size() > prefix.size() &&
          word[prefix.size()] != '/') {
        word = prefix + std::filesystem::absolute(word.substr(prefix.size())).string();
      }
    }
  }
  pointers.clear();
  for (std::string& word : words) pointers.push_back(word.data());
  pointers.push_back(nullptr);
  *argv = pointers.data();
}

// A fresh temporary folder made the working directory for the whole process
// (the report and the debug log land there); removed at exit.
inline const std::string& ScratchDirectory() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorbix-fuzz-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
    std::filesystem::current_path(pattern);
    static std::string removeAtExit;
    removeAtExit = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removeAtExit, ignored);
    });
    return pattern;
  }();
  return path;
}

// Little-endian int32 at `offset`, when the 4 bytes are there.
inline std::optional<int32_t> Int32At(std::span<const uint8_t> bytes, int64_t offset) {
  if (offset < 0 || offset + 4 > static_cast<int64_t>(bytes.size())) return std::nullopt;
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[static_cast<size_t>(offset + i)];
  return static_cast<int32_t>(value);
}

inline void PutInt32(std::vector<uint8_t>& out, int32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(value) >> (8 * i)));
  }
}

struct RecordSpan {
  int64_t position;
  int32_t type;
  int32_t subtype;
  int32_t length;
};

// The records a walk from `start` meets: each with a readable header, a
// length of at least 12 and lying whole inside `bytes`. `end` receives where
// the walk stopped.
inline std::vector<RecordSpan> WalkRecords(std::span<const uint8_t> bytes, int64_t start = 8,
                                           int64_t* end = nullptr) {
  std::vector<RecordSpan> records;
  int64_t p = start < 8 ? 8 : start;
  const int64_t size = static_cast<int64_t>(bytes.size());
  while (p < size) {
    std::optional<int32_t> type = Int32At(bytes, p);
    std::optional<int32_t> subtype = Int32At(bytes, p + 4);
    std::optional<int32_t> length = Int32At(bytes, p + 8);
    if (!length || *length < 12 || p + *length > size) break;
    records.push_back({p, *type, *subtype, *length});
    p += *length;
  }
  if (end != nullptr) *end = p;
  return records;
}

// A well-formed AOT file: at least the 8-byte header, and records that fill
// the rest exactly (`header` also asks for the text "AOT FILE").
inline bool IsWellFormedAot(std::span<const uint8_t> bytes, bool header = false) {
  if (bytes.size() < 8) return false;
  if (header && std::string(bytes.begin(), bytes.begin() + 8) != "AOT FILE") return false;
  int64_t end = 0;
  WalkRecords(bytes, 8, &end);
  return end == static_cast<int64_t>(bytes.size());
}

inline std::string HexText(std::span<const uint8_t> bytes, size_t limit = 96) {
  std::string text;
  char digits[4];
  for (size_t i = 0; i < bytes.size() && i < limit; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", bytes[i]);
    text += digits;
  }
  if (bytes.size() > limit) text += "...";
  return text;
}

}  // namespace quorbix::fuzz

// Each target is a program of one source file that includes this header.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  quorbix::fuzz::MakePathArgumentsAbsolute(argc, argv);
  return 0;
}

#endif  // QUORBIX_FUZZ_FUZZ_SUPPORT_H_
