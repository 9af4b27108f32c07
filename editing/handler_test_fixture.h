// Test-only support for the editing tests: byte helpers, and a fixture that
// runs the object handlers against an in-memory directory (MemoryBackend
// under the client layer and DS), a StringConsole, a debug log and a report
// kept in a string, inside a temporary working directory of its own.
#ifndef QUORBIX_EDITING_HANDLER_TEST_FIXTURE_H_
#define QUORBIX_EDITING_HANDLER_TEST_FIXTURE_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "directory/client.h"
#include "directory/ds.h"
#include "directory/testing/fault_injecting_client.h"
#include "directory/testing/memory_backend.h"
#include "base/console.h"
#include "base/debug_log.h"
#include "editing/category_table.h"
#include "editing/edit_context.h"
#include "editing/report_writer.h"
#include "editing/request.h"
#include "requirements/byte_codec.h"

namespace quorbix::editing {

// "1f000000 0100..." -> bytes; anything but hexadecimal digits is ignored.
inline std::vector<uint8_t> Hex(std::string_view text) {
  std::vector<uint8_t> bytes;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string text;
  char digits[3];
  for (uint8_t byte : bytes) {
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

// A payload or record under construction.
class Bytes {
 public:
  Bytes& Int(int32_t value) {
    requirements::AppendInt32(bytes_, value);
    return *this;
  }
  Bytes& Str(std::string_view text) {
    requirements::AppendCountedString(bytes_, text);
    return *this;
  }
  Bytes& Raw(std::span<const uint8_t> raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  const std::vector<uint8_t>& Get() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// One AOT record: header with the right length, then the payload.
inline std::vector<uint8_t> Record(int32_t type, int32_t subtype, const Bytes& payload) {
  Bytes record;
  record.Int(type).Int(subtype).Int(static_cast<int32_t>(12 + payload.Get().size()))
      .Raw(payload.Get());
  return record.Get();
}

inline std::vector<uint8_t> MemRecord(int32_t compare, int32_t megabytes) {
  return Record(31, 1, Bytes().Int(compare).Int(0).Int(megabytes));
}
inline std::vector<uint8_t> OsRecord(int32_t compare, int32_t os, int32_t major) {
  return Record(30, 1, Bytes().Int(compare).Int(0).Int(os).Int(major).Int(-1).Int(-1));
}
inline std::vector<uint8_t> MacroRecord(std::string_view name, std::string_view value) {
  return Record(10, 1, Bytes().Str(name).Str(value));
}
inline std::vector<uint8_t> GroupRecord(int32_t subtype, int32_t count) {
  return Record(45, subtype, Bytes().Int(count).Int(0));
}

// "AOT FILE" followed by the records.
inline std::vector<uint8_t> Aot(std::initializer_list<std::vector<uint8_t>> records) {
  std::vector<uint8_t> stream{'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  for (const std::vector<uint8_t>& record : records) {
    stream.insert(stream.end(), record.begin(), record.end());
  }
  return stream;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return "<missing>";
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// Makes a fresh temporary directory the working directory for its lifetime.
class TemporaryWorkingDirectory {
 public:
  TemporaryWorkingDirectory() : previous_(std::filesystem::current_path()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorbix-editing-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
    std::filesystem::current_path(path_);
  }
  ~TemporaryWorkingDirectory() {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TemporaryWorkingDirectory(const TemporaryWorkingDirectory&) = delete;
  TemporaryWorkingDirectory& operator=(const TemporaryWorkingDirectory&) = delete;

 private:
  std::filesystem::path previous_;
  std::filesystem::path path_;
};

inline std::tm FixedLogTime() {
  std::tm time{};
  time.tm_year = 107;
  time.tm_mon = 6;
  time.tm_mday = 20;
  time.tm_hour = 17;
  time.tm_min = 11;
  return time;
}

// Passes every call through, and hands each stream it opens to `tamper`
// first (to close it early or limit its size).
class StreamTamperingClient : public directory::FaultInjectingClient {
 public:
  using Tamper = std::function<void(std::string_view attribute, directory::StreamDescriptor&)>;
  using FaultInjectingClient::FaultInjectingClient;

  directory::Code OpenStream(directory::ContextHandle context, std::string_view object,
                             std::string_view attribute, int32_t flags,
                             std::unique_ptr<directory::StreamDescriptor>* descriptor) override {
    directory::Code code =
        FaultInjectingClient::OpenStream(context, object, attribute, flags, descriptor);
    if (code == 0 && tamper && *descriptor != nullptr) tamper(attribute, **descriptor);
    return code;
  }

  Tamper tamper;
};

inline constexpr char kApp1[] = "CN=App1.O=NYC";
inline constexpr char kApp2[] = "CN=App2.O=NYC";

class HandlerTest : public ::testing::Test {
 protected:
  HandlerTest()
      : log_(FixedLogTime),
        reportWriter_([this](std::string_view text) { report_.append(text); }) {
    auto backend = std::make_unique<directory::MemoryBackend>();
    backend_ = backend.get();
    backend_->AddObject(kApp1);
    client_ = std::make_unique<StreamTamperingClient>(
        directory::NewDirectoryClient(std::move(backend)));
    ds_ = std::make_unique<directory::DS>(*client_, console_, log_);
    ctx_ = std::make_unique<EditContext>(EditContext{request_, *ds_, log_, &reportWriter_});
    console_.Clear();
  }

  directory::MemoryBackend& Directory() { return *backend_; }
  // Applies `tamper` to every stream of `attribute` opened from now on.
  void TamperWith(std::string_view attribute,
                  std::function<void(directory::StreamDescriptor&)> tamper) {
    client_->tamper = [name = std::string(attribute), tamper](
                          std::string_view opened, directory::StreamDescriptor& descriptor) {
      if (opened == name) tamper(descriptor);
    };
  }
  EditContext& Ctx() { return *ctx_; }
  // The switches of the request the handlers see; set them before Build.
  EditSwitches& Switches() { return request_.switches; }

  // Makes the request of "quorbix O=NYC App* <command> <word> <parameters...>"
  // as the run flow does, with the switches set so far.
  void Build(std::string_view word, Command command, std::vector<std::string> parameters) {
    std::vector<std::string> words = {"quorbix", "O=NYC", "App*", "CMD", std::string(word)};
    words.insert(words.end(), parameters.begin(), parameters.end());
    std::vector<const char*> argv;
    for (const std::string& each : words) argv.push_back(each.c_str());
    const CategoryRow* row = FindCategory(word);
    ASSERT_NE(row, nullptr) << word;
    RequestInput input;
    input.command = command;
    input.switches = request_.switches;
    input.positionalCount = static_cast<int32_t>(argv.size());
    input.argc = static_cast<int>(argv.size());
    input.argv = argv.data();
    std::optional<Request> built = BuildRequest(*row, input, console_);
    ASSERT_TRUE(built.has_value()) << console_.Out();
    request_ = std::move(*built);
  }
  // Makes the request of DUMP with the switches set so far.
  void BuildDump() { request_ = DumpRequest(request_.switches); }

  std::string StreamHex(std::string_view object, std::string_view attribute) {
    std::optional<std::vector<uint8_t>> content = backend_->GetStream(object, attribute);
    return content ? ToHex(*content) : "<none>";
  }
  void SetStream(std::string_view object, std::string_view attribute,
                 const std::vector<uint8_t>& content) {
    backend_->SetStream(object, attribute, std::span<const uint8_t>(content));
  }

  // The debug log file as written so far; "<missing>" when there is none.
  std::string LogText() {
    log_.Flush();
    return ReadFile(base::kLogFileName);
  }

  TemporaryWorkingDirectory workingDirectory_;
  Request request_;
  base::StringConsole console_;
  base::DebugLog log_;
  std::string report_;  // what the report writer wrote
  ReportWriter reportWriter_;
  directory::MemoryBackend* backend_ = nullptr;
  std::unique_ptr<StreamTamperingClient> client_;
  std::unique_ptr<directory::DS> ds_;
  std::unique_ptr<EditContext> ctx_;
};

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_HANDLER_TEST_FIXTURE_H_
