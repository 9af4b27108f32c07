#include "editing/category_parsers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "editing/dispatch.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

using base::Console;
using driver::RunSettings;
namespace rq = quorbix::requirements;

// The parameters of one command line: present below positionalCount (and
// never past the vector).
class Parameters {
 public:
  Parameters(const RunSettings& settings, int argc, const char* const* argv)
      : limit_(std::min(settings.positionalCount, argc)), argv_(argv) {}
  const char* Get(int index) const {
    return index >= 0 && index < limit_ ? argv_[index] : nullptr;
  }
  int Limit() const { return limit_; }

 private:
  int limit_;
  const char* const* argv_;
};

// Builds one record: header first, the length patched in at the end.
class RecordBuilder {
 public:
  RecordBuilder(int32_t type, int32_t subtype) {
    rq::AppendInt32(bytes_, type);
    rq::AppendInt32(bytes_, subtype);
    rq::AppendInt32(bytes_, 0);
  }
  RecordBuilder& Int(int32_t value) {
    rq::AppendInt32(bytes_, value);
    return *this;
  }
  RecordBuilder& Text(std::string_view text) {
    rq::AppendCountedString(bytes_, text);
    return *this;
  }
  RecordBuilder& Data(std::span<const uint8_t> data) {
    rq::AppendCountedBytes(bytes_, data);
    return *this;
  }
  std::vector<uint8_t> Finish() {
    rq::WriteInt32(bytes_, 8, static_cast<int32_t>(bytes_.size()));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

const char* InventoryAttribute(const RunSettings& settings) {
  return settings.zen6Mode || settings.zen7Mode ? "zenappInventory" : "App:Inventory";
}

// False, after the message, for a text a counted string cannot show whole.
bool TextFits(Console& console, const char* text) {
  if (std::strlen(text) <= kMaxRecordText) return true;
  console.Printf("\nText longer than 255 characters: %s", text);
  return false;
}

// A required text parameter: its value, or nullopt after `missing` (or the
// length message) was printed.
std::optional<std::string> RequiredText(Console& console, const char* text,
                                        const char* missing) {
  if (text == nullptr) {
    console.Write(missing);
    return std::nullopt;
  }
  if (!TextFits(console, text)) return std::nullopt;
  return std::string(text);
}

// A compare token: its code, 'absent' when not given, nullopt after the
// message for an unknown word.
std::optional<int32_t> CompareCode(Console& console, const char* word, int32_t absent,
                                   const char* unknownFormat) {
  if (word == nullptr) return absent;
  int32_t code = rq::LookupCode(rq::CompareTokens, word);
  if (code == -1) {
    console.Printf(unknownFormat, word);
    return std::nullopt;
  }
  return code;
}

constexpr char kUnknownCompareShort[] = "\nUnknown compare token: %s";
constexpr char kUnknownCompareLong[] = "\nUnknown compare token: %s, Allowed: LT,LE,EQ,GE,GT";

// A version component of OS: -1 when absent or a word beginning with 'x'.
int32_t VersionPart(const char* word) {
  if (word == nullptr || word[0] == 'x') return -1;
  return ParseNumber(word);
}

// A number that must be one of two values; nullopt after the message.
std::optional<int32_t> Choice(Console& console, const char* word, int32_t absent,
                              int32_t first, int32_t second, const char* format) {
  if (word == nullptr) return absent;
  int32_t value = ParseNumber(word);
  if (value != first && value != second) {
    console.Printf(format, word);
    return std::nullopt;
  }
  return value;
}

constexpr char kExistsMessage[] = "\nExists must be 1 (exists) or 2 (not), not: %s";
constexpr char kShowMessage[] = "\nShow must be 0 or 1, not: %s";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes spelled by a text of hexadecimal digits, two digits a byte; the
// last digit of an odd-length text is not stored. nullopt when a character
// is not a hexadecimal digit.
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

std::vector<uint8_t> LittleEndian(int32_t value) {
  std::vector<uint8_t> bytes;
  rq::AppendInt32(bytes, value);
  return bytes;
}

std::vector<uint8_t> TextBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

void Publish(RunSettings& settings, std::vector<uint8_t> record, const char* attribute) {
  settings.currentRecord = std::move(record);
  settings.streamAttributeName = attribute;
}

bool RunParser(EditContext& ctx, int start, int argc, const char* const* argv,
               RequestBuilder build) {
  if (!build(ctx.settings, ctx.console, start, argc, argv)) return false;
  directory::DS::Handler handler;
  if (ctx.settings.currentCategory == driver::kCategoryMacro &&
      ctx.settings.currentCommand == driver::kCommandChg) {
    handler = [&ctx](const std::string& name) { return DispatchChg(ctx, name); };
  } else {
    handler = [&ctx](const std::string& name) { return Dispatch(ctx, name); };
  }
  ctx.ds.SubTree(argv[1], argv[2], handler, ctx.settings.searchScope);
  return true;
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

bool BuildOsRequest(RunSettings& settings, Console& console, int start, int argc,
                    const char* const* argv) {
  constexpr char kUsage[] =
      "\nUsage: SET OS os condition major minor build\n"
      "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n";
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write(kUsage);
    return false;
  }
  settings.currentCategory = driver::kCategoryOs;
  const char* osWord = p.Get(start);
  if (osWord == nullptr) {
    console.Write(kUsage);
    return false;
  }
  int32_t os = rq::LookupCode(rq::OsNames, osWord);
  if (os == -1) {
    console.Printf("\nUnknown OS token: %s. Allowed: W3X, W9X, W2K", osWord);
    return false;
  }
  std::optional<int32_t> compare =
      CompareCode(console, p.Get(start + 1), 0, kUnknownCompareLong);
  if (!compare) return false;
  int32_t major = VersionPart(p.Get(start + 2));
  int32_t minor = VersionPart(p.Get(start + 3));
  int32_t build = VersionPart(p.Get(start + 4));
  int32_t fourth = VersionPart(p.Get(start + 5));
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed OS %X %X %X.%X.%X.%X", static_cast<unsigned>(os),
                   static_cast<unsigned>(*compare), static_cast<unsigned>(major),
                   static_cast<unsigned>(minor), static_cast<unsigned>(build),
                   static_cast<unsigned>(fourth));
  }
  int32_t fourthPart = settings.zen6Mode || settings.zen7Mode ? fourth : 0;
  Publish(settings,
          RecordBuilder(rq::OsRequirement, 1)
              .Int(*compare).Int(fourthPart).Int(os).Int(major).Int(minor).Int(build)
              .Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildMemRequest(RunSettings& settings, Console& console, int start, int argc,
                     const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nSET MEM Needs more arguments, for example SET MEM GE 100");
    return false;
  }
  settings.currentCategory = driver::kCategoryMem;
  std::optional<int32_t> compare = CompareCode(console, p.Get(start), 0, kUnknownCompareShort);
  if (!compare) return false;
  const char* sizeWord = p.Get(start + 1);
  int32_t megabytes = sizeWord == nullptr ? 0 : ParseNumber(sizeWord);
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed MEM %X %d ", static_cast<unsigned>(*compare), megabytes);
  }
  Publish(settings,
          RecordBuilder(rq::MemoryRequirement, 1).Int(*compare).Int(0).Int(megabytes).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildDiskRequest(RunSettings& settings, Console& console, int start, int argc,
                      const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write(
        "\nSET DISK Needs more arguments, example: SET DISK SET DISK %*WINSYSDIR% GE 100");
    return false;
  }
  settings.currentCategory = driver::kCategoryDisk;
  std::optional<std::string> name =
      RequiredText(console, p.Get(start), "\nSET DISK: A disk name is required here");
  if (!name) return false;
  std::optional<int32_t> compare =
      CompareCode(console, p.Get(start + 1), 0x40, kUnknownCompareShort);
  if (!compare) return false;
  const char* sizeWord = p.Get(start + 2);
  int32_t size = sizeWord == nullptr ? 0 : ParseNumber(sizeWord);
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed DISK %s %X %d ", name->c_str(), static_cast<unsigned>(*compare),
                   size);
  }
  Publish(settings,
          RecordBuilder(rq::DiskRequirement, 1).Int(*compare).Int(0).Int(size).Text(*name)
              .Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildCpuRequest(RunSettings& settings, Console& console, int start, int argc,
                     const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nSET CPU Needs more arguments, for example SET CPU GT PIII");
    return false;
  }
  settings.currentCategory = driver::kCategoryCpu;
  std::optional<int32_t> compare = CompareCode(console, p.Get(start), 0, kUnknownCompareShort);
  if (!compare) return false;
  const char* cpuWord = p.Get(start + 1);
  int32_t cpu = cpuWord == nullptr ? 1 : rq::LookupCode(rq::CpuNames, cpuWord);
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed CPU %X %d ", static_cast<unsigned>(*compare), cpu);
  }
  Publish(settings,
          RecordBuilder(rq::CpuRequirement, 1).Int(*compare).Int(0).Int(cpu).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildMacroRequest(RunSettings& settings, Console& console, int start, int argc,
                       const char* const* argv) {
  constexpr char kUsage[] = "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new";
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write(kUsage);
    return false;
  }
  settings.currentCategory = driver::kCategoryMacro;
  std::optional<std::string> name = RequiredText(console, p.Get(start), kUsage);
  if (!name) return false;
  const char* valueWord = p.Get(start + 1);
  std::string value = valueWord == nullptr ? " " : valueWord;
  if (!TextFits(console, value.c_str())) return false;
  const char* newWord = p.Get(start + 2);
  std::string newText = newWord == nullptr ? " " : newWord;
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed MACRO, macro:%s, value: %s", name->c_str(), value.c_str());
  }
  Publish(settings, RecordBuilder(rq::Macro, 1).Text(*name).Text(value).Finish(),
          "App:Macros");
  settings.chgOldText = value;
  settings.chgNewText = newText;
  return true;
}

bool BuildRegKeyRequest(RunSettings& settings, Console& console, int start, int argc,
                        const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nUsage: SET REGKEY Key");
    return false;
  }
  settings.currentCategory = driver::kCategoryRegKey;
  std::optional<std::string> key =
      RequiredText(console, p.Get(start), "\nA key name is required here");
  if (!key) return false;
  if (settings.verbosity >= 9) console.Printf("\nPassed REGKEY, key:%s,", key->c_str());
  Publish(settings, RecordBuilder(rq::RegistryKey, 1).Int(0).Text(*key).Finish(),
          "App:Registry Settings");
  return true;
}

bool BuildRegValRequest(RunSettings& settings, Console& console, int start, int argc,
                        const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nUsage: SET REGVAL Key valuename value type flags");
    return false;
  }
  settings.currentCategory = driver::kCategoryRegVal;
  std::optional<std::string> key =
      RequiredText(console, p.Get(start), "\nA key name is required here");
  if (!key) return false;
  std::optional<std::string> valueName =
      RequiredText(console, p.Get(start + 1), "\nA value name is required here");
  if (!valueName) return false;
  const char* valueWord = p.Get(start + 2);
  std::string value = valueWord == nullptr ? "" : valueWord;
  if (!TextFits(console, value.c_str())) return false;
  const char* typeWord = p.Get(start + 3);
  int32_t type = typeWord == nullptr ? 2 : ParseNumber(typeWord) & 0xFF;
  const char* flagsWord = p.Get(start + 4);
  int32_t flags = flagsWord == nullptr ? 1 : ParseNumber(flagsWord) & 0xFF;

  std::vector<uint8_t> data;
  if (flags != 0) {
    if (type == 1) {
      std::optional<std::vector<uint8_t>> bytes = HexToBytes(value);
      if (!bytes) {
        console.Printf("\nThe value of type 1 must be hexadecimal digits, not: %s",
                       value.c_str());
        return false;
      }
      data = std::move(*bytes);
    } else if (type == 3) {
      data = LittleEndian(ParseNumber(value.c_str()));
    } else {
      data = TextBytes(value);
    }
  }
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed REGVAL, key:%s, value: %s, type: %d, flags: %d", key->c_str(),
                   value.c_str(), type, flags);
  }
  RecordBuilder record(rq::RegistryValue, flags != 0 ? 1 : 2);
  record.Int(flags).Int(type).Text(*key).Text(*valueName);
  if (flags != 0) record.Data(data);
  Publish(settings, record.Finish(), "App:Registry Settings");
  return true;
}

bool BuildTsRequest(RunSettings& settings, Console& console, int start, int argc,
                    const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nSET TS Needs more arguments, example: SET TS 1 1");
    return false;
  }
  settings.currentCategory = driver::kCategoryTs;
  std::optional<int32_t> requirement =
      Choice(console, p.Get(start), 1, 0, 1, "\nRequirement must be 0 or 1, not: %s");
  if (!requirement) return false;
  std::optional<int32_t> show = Choice(console, p.Get(start + 1), 1, 0, 1, kShowMessage);
  if (!show) return false;
  if (settings.verbosity >= 9) console.Printf("\nPassed TS %d %d ", *requirement, *show);
  int32_t condition = *requirement * 4 + *show * rq::kShowFlag;
  Publish(settings,
          RecordBuilder(rq::TerminalServerRequirement, 1).Int(condition).Int(0).Int(0).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildRegKeyReqRequest(RunSettings& settings, Console& console, int start, int argc,
                           const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nSET REGKEYREQ Needs more arguments, example: SET REGKEYREQ Key 1 1");
    return false;
  }
  settings.currentCategory = driver::kCategoryRegKeyReq;
  std::optional<std::string> key =
      RequiredText(console, p.Get(start), "\nA key name is required here");
  if (!key) return false;
  std::optional<int32_t> exists = Choice(console, p.Get(start + 1), 1, 1, 2, kExistsMessage);
  if (!exists) return false;
  std::optional<int32_t> show = Choice(console, p.Get(start + 2), 1, 0, 1, kShowMessage);
  if (!show) return false;
  if (settings.verbosity >= 9) console.Printf("\nPassed REGKEYREQ %d %d ", *exists, *show);
  Publish(settings,
          RecordBuilder(rq::RegistryRequirement, 1)
              .Int(*exists + *show * rq::kShowFlag).Int(0).Int(1).Text(*key).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildRegValReqRequest(RunSettings& settings, Console& console, int start, int argc,
                           const char* const* argv) {
  constexpr char kUsage[] = "\nUsage: SET REGVALREQ Key valuename EQ value type";
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write(kUsage);
    return false;
  }
  settings.currentCategory = driver::kCategoryRegValReq;
  std::optional<std::string> key =
      RequiredText(console, p.Get(start), "\nA key name is required here");
  if (!key) return false;
  std::optional<std::string> valueName =
      RequiredText(console, p.Get(start + 1), "\nA value name is required here");
  if (!valueName) return false;
  const char* compareWord = p.Get(start + 2);
  if (compareWord == nullptr) {
    console.Write(kUsage);
    return false;
  }
  std::optional<int32_t> compare = CompareCode(console, compareWord, 0, kUnknownCompareLong);
  if (!compare) return false;
  const char* valueWord = p.Get(start + 3);
  std::string value = valueWord == nullptr ? "" : valueWord;
  if (!TextFits(console, value.c_str())) return false;
  const char* typeWord = p.Get(start + 4);
  int32_t type = typeWord == nullptr ? 1 : ParseNumber(typeWord) & 0xFF;
  if (settings.verbosity >= 9) {
    console.Printf("\nPassed REGKEYREQ, key:%s, value: %s, type: %d, cmp: %d", key->c_str(),
                   value.c_str(), type, *compare);
  }
  std::vector<uint8_t> data =
      type == 4 ? LittleEndian(ParseNumber(value.c_str())) : TextBytes(value);
  Publish(settings,
          RecordBuilder(rq::RegistryRequirement, 3)
              .Int(*compare).Int(0).Int(type).Text(*key).Text(*valueName).Data(data).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool BuildEnvVarReqRequest(RunSettings& settings, Console& console, int start, int argc,
                           const char* const* argv) {
  Parameters p(settings, argc, argv);
  if (settings.positionalCount < start) {
    console.Write("\nSET ENVVARREQ Needs more arguments, example: SET ENVVARREQ Key 1 1");
    return false;
  }
  settings.currentCategory = driver::kCategoryEnvVarReq;
  std::optional<std::string> name = RequiredText(
      console, p.Get(start), "\nAn environment variable name is required here");
  if (!name) return false;
  std::optional<int32_t> exists = Choice(console, p.Get(start + 1), 1, 1, 2, kExistsMessage);
  if (!exists) return false;
  std::optional<int32_t> show = Choice(console, p.Get(start + 2), 1, 0, 1, kShowMessage);
  if (!show) return false;
  if (settings.verbosity >= 9) console.Printf("\nPassed ENVVARREQ %d %d ", *exists, *show);
  Publish(settings,
          RecordBuilder(rq::EnvVarRequirement, 1)
              .Int(*exists + *show * rq::kShowFlag).Int(0).Text(*name).Finish(),
          InventoryAttribute(settings));
  return true;
}

bool ParseOs(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildOsRequest);
}
bool ParseMem(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildMemRequest);
}
bool ParseDisk(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildDiskRequest);
}
bool ParseCpu(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildCpuRequest);
}
bool ParseMacro(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildMacroRequest);
}
bool ParseRegKey(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildRegKeyRequest);
}
bool ParseRegVal(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildRegValRequest);
}
bool ParseTs(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildTsRequest);
}
bool ParseRegKeyReq(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildRegKeyReqRequest);
}
bool ParseRegValReq(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildRegValReqRequest);
}
bool ParseEnvVarReq(EditContext& ctx, int start, int argc, const char* const* argv) {
  return RunParser(ctx, start, argc, argv, BuildEnvVarReqRequest);
}

std::span<const CategoryWord> CategoryWords() {
  static constexpr std::array<CategoryWord, 11> kWords = {{
      {"OS", ParseOs},
      {"MEM", ParseMem},
      {"DISK", ParseDisk},
      {"CPU", ParseCpu},
      {"MACRO", ParseMacro},
      {"REGKEYREQ", ParseRegKeyReq},
      {"REGVALREQ", ParseRegValReq},
      {"ENVVARREQ", ParseEnvVarReq},
      {"REGKEY", ParseRegKey},
      {"REGVAL", ParseRegVal},
      {"TS", ParseTs},
  }};
  return kWords;
}

}  // namespace quorbix::editing
