/*
 * Builds the binary record of each requirement or setting category from the command line's
 * positional parameters. Each builder first checks that the command line reaches the category's
 * first position. It then reads its parameters in order through Parameters and the
 * parameter_reading helpers, which print a message and yield nullopt on bad input. At verbosity 9
 * and above it echoes the accepted values, and it packs them with RecordBuilder into a Request.
 * RecordBuilder writes a three-int header of type, subtype and length, appends fields, and patches
 * the length last. The first failure ends the builder with no request.
 */
#include "editing/category_builders.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "editing/parameter_reading.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

using base::Console;
namespace rq = quorbix::requirements;

// Builds one record: header first, the length patched in at the end.
class RecordBuilder {
 public:
  // Header of type, subtype and a zero length that Finish overwrites. For MEM this is 31, 1 and
  // then the record's total size.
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
  // The length counts the header too. MEM has three header ints plus three fields, which is 24
  // bytes (0x18). The bytes are moved out, so Finish is called once per builder.
  std::vector<uint8_t> Finish() {
    rq::WriteInt32(bytes_, rq::RecordHeaderFields::kLength.offset,
                   static_cast<int32_t>(bytes_.size()));
    return std::move(bytes_);
  }

 private:
  std::vector<uint8_t> bytes_;
};

// Parameter i is argv[i] itself, and options are not removed from argv. It is present only when i
// is below both positionalCount and argc.
Parameters ParametersOf(const RequestInput& input) {
  return Parameters(input.positionalCount, input.argc, input.argv);
}

// False, after `usage`, when the command line stops before the category's
// first parameter position.
bool HasParameterPositions(const RequestInput& input, Console& console, const char* usage) {
  // positionalCount includes the program name, so "quorbix O=NYC App* SET MEM" gives 5 and passes
  // with start 5 even with no parameters. An option in front of those words drops the count to 4,
  // and the usage is printed.
  if (input.positionalCount >= input.start) return true;
  console.Write(usage);
  return false;
}

Request WithRecord(std::vector<uint8_t> record) {
  Request request;
  request.record = std::move(record);
  return request;
}

constexpr char kUnknownCompareShort[] = "\nUnknown compare token: %s";
constexpr char kUnknownCompareLong[] = "\nUnknown compare token: %s, Allowed: LT,LE,EQ,GE,GT";
constexpr char kExistsMessage[] = "\nExists must be 1 (exists) or 2 (not), not: %s";
constexpr char kShowMessage[] = "\nShow must be 0 or 1, not: %s";
constexpr char kKeyNameMissing[] = "\nA key name is required here";
constexpr char kValueNameMissing[] = "\nA value name is required here";

// A version component of OS: -1 when absent or a word beginning with 'x'
// (not given); otherwise a whole number, nullopt after the message naming
// the component.
std::optional<int32_t> VersionPart(Console& console, const char* word, const char* name) {
  // Only a lowercase 'x' marks a part as not given. "X" goes to StrictNumber and is rejected. An
  // absent part is stored as -1, which appears as ffffffff in the record.
  if (word == nullptr || word[0] == 'x') return -1;
  std::optional<int32_t> value = StrictNumber(word);
  if (!value) {
    console.Printf("\nOS %s must be %s or a word beginning with x (not given), not: %s", name,
                   kNumberRange, word);
  }
  return value;
}

// SET stores the compare code, and 0 is no comparison at all: SET needs the
// compare word that DEL and RPT may leave out.
bool CompareGivenForSet(const RequestInput& input, Console& console, const char* word,
                        const char* category) {
  // A missing word is accepted for DEL and RPT. CompareCode then falls back to the default it is
  // given, 0 for these categories.
  if (word != nullptr || input.command != kCommandSet) return true;
  console.Printf("\nSET %s needs a compare token: LT, LE, EQ, GE or GT", category);
  return false;
}

// Four bytes through AppendInt32. For example, 300 becomes 2c 01 00 00.
std::vector<uint8_t> LittleEndian(int32_t value) {
  std::vector<uint8_t> bytes;
  rq::AppendInt32(bytes, value);
  return bytes;
}

// Raw bytes with no count and no terminator. Data adds the count when the record is built.
std::vector<uint8_t> TextBytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

}  // namespace

std::optional<Request> BuildOsRequest(const RequestInput& input, Console& console) {
  constexpr char kUsage[] =
      "\nUsage: SET OS os condition major minor build\n"
      "\nExample: SET OS W2K GT 5 1 0 ( for 6.5 SET OS W2K GT 5 1 0 0\n";
  if (!HasParameterPositions(input, console, kUsage)) return std::nullopt;
  Parameters p = ParametersOf(input);
  // The positional check passes with zero parameters, so a missing OS name needs its own usage
  // message.
  const char* osWord = p.Get(input.start);
  if (osWord == nullptr) {
    console.Write(kUsage);
    return std::nullopt;
  }
  // LookupCode yields -1 for a name outside OsNames, and that ends the build here.
  int32_t os = rq::LookupCode(rq::OsNames, osWord);
  if (os == -1) {
    console.Printf("\nUnknown OS token: %s. Allowed: W3X, W9X, W2K", osWord);
    return std::nullopt;
  }
  const char* compareWord = p.Get(input.start + 1);
  if (!CompareGivenForSet(input, console, compareWord, "OS")) return std::nullopt;
  // CompareCode takes the word, the code used when the word is absent, and the message printed for
  // an unknown word.
  std::optional<int32_t> compare = CompareCode(console, compareWord, 0, kUnknownCompareLong);
  if (!compare) return std::nullopt;
  std::optional<int32_t> major = VersionPart(console, p.Get(input.start + 2), "major");
  if (!major) return std::nullopt;
  std::optional<int32_t> minor = VersionPart(console, p.Get(input.start + 3), "minor");
  if (!minor) return std::nullopt;
  std::optional<int32_t> build = VersionPart(console, p.Get(input.start + 4), "build");
  if (!build) return std::nullopt;
  std::optional<int32_t> fourth = VersionPart(console, p.Get(input.start + 5), "fourth");
  if (!fourth) return std::nullopt;
  if (input.verbosity >= 9) {
    // Values print in hexadecimal, so an absent part shows as FFFFFFFF, as in "5.1.0.FFFFFFFF".
    console.Printf("\nPassed OS %X %X %X.%X.%X.%X", static_cast<unsigned>(os),
                   static_cast<unsigned>(*compare), static_cast<unsigned>(*major),
                   static_cast<unsigned>(*minor), static_cast<unsigned>(*build),
                   static_cast<unsigned>(*fourth));
  }
  // Without -6 or -7 the fourth part is parsed and must be valid, but 0 is stored.
  int32_t fourthPart = input.switches.zen6Mode || input.switches.zen7Mode ? *fourth : 0;
  // The fourth part goes right after the compare code, ahead of the OS code and the other three
  // parts. Nine ints make 36 bytes (0x24).
  return WithRecord(RecordBuilder(rq::OsRequirement, 1)
                        .Int(*compare).Int(fourthPart).Int(os).Int(*major).Int(*minor)
                        .Int(*build)
                        .Finish());
}

std::optional<Request> BuildMemRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(input, console,
                             "\nSET MEM Needs more arguments, for example SET MEM GE 100")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  const char* compareWord = p.Get(input.start);
  if (!CompareGivenForSet(input, console, compareWord, "MEM")) return std::nullopt;
  std::optional<int32_t> compare = CompareCode(console, compareWord, 0, kUnknownCompareShort);
  if (!compare) return std::nullopt;
  // An absent size takes the default 0. A trailing "-5" counts as an option, so it is outside
  // positionalCount and also reads as absent.
  std::optional<int32_t> megabytes =
      NumberParameter(console, p.Get(input.start + 1), 0, "MEM megabytes");
  if (!megabytes) return std::nullopt;
  if (input.verbosity >= 9) {
    console.Printf("\nPassed MEM %X %d ", static_cast<unsigned>(*compare), *megabytes);
  }
  return WithRecord(
      RecordBuilder(rq::MemoryRequirement, 1).Int(*compare).Int(0).Int(*megabytes).Finish());
}

std::optional<Request> BuildDiskRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(
          input, console,
          "\nSET DISK Needs more arguments, example: SET DISK SET DISK %*WINSYSDIR% GE 100")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  std::optional<std::string> name =
      RequiredText(console, p.Get(input.start), "\nSET DISK: A disk name is required here");
  if (!name) return std::nullopt;
  // DISK skips CompareGivenForSet, so an absent compare word gives the default 0x40 even for SET.
  // A test stores that default as 40000000.
  std::optional<int32_t> compare =
      CompareCode(console, p.Get(input.start + 1), 0x40, kUnknownCompareShort);
  if (!compare) return std::nullopt;
  std::optional<int32_t> size = NumberParameter(console, p.Get(input.start + 2), 0, "DISK size");
  if (!size) return std::nullopt;
  if (input.verbosity >= 9) {
    console.Printf("\nPassed DISK %s %X %d ", name->c_str(), static_cast<unsigned>(*compare),
                   *size);
  }
  return WithRecord(RecordBuilder(rq::DiskRequirement, 1)
                        .Int(*compare).Int(0).Int(*size).Text(*name)
                        .Finish());
}

std::optional<Request> BuildCpuRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(input, console,
                             "\nSET CPU Needs more arguments, for example SET CPU GT PIII")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  const char* compareWord = p.Get(input.start);
  if (!CompareGivenForSet(input, console, compareWord, "CPU")) return std::nullopt;
  std::optional<int32_t> compare = CompareCode(console, compareWord, 0, kUnknownCompareShort);
  if (!compare) return std::nullopt;
  const char* cpuWord = p.Get(input.start + 1);
  // An absent processor gives 1. An unknown name is not rejected and is stored as the -1 from
  // LookupCode.
  int32_t cpu = cpuWord == nullptr ? 1 : rq::LookupCode(rq::CpuNames, cpuWord);
  if (input.verbosity >= 9) {
    console.Printf("\nPassed CPU %X %d ", static_cast<unsigned>(*compare), cpu);
  }
  return WithRecord(RecordBuilder(rq::CpuRequirement, 1).Int(*compare).Int(0).Int(cpu).Finish());
}

std::optional<Request> BuildMacroRequest(const RequestInput& input, Console& console) {
  constexpr char kUsage[] = "\nUsage: SET/DEL/RPT MACRO macro value, or CHG MACRO old new";
  if (!HasParameterPositions(input, console, kUsage)) return std::nullopt;
  Parameters p = ParametersOf(input);
  std::optional<std::string> name = RequiredText(console, p.Get(input.start), kUsage);
  if (!name) return std::nullopt;
  const char* valueWord = p.Get(input.start + 1);
  // An absent value becomes a single blank, and so does an absent new text below. TextFits rejects
  // a value over 255 bytes.
  std::string value = valueWord == nullptr ? " " : valueWord;
  if (!TextFits(console, value.c_str())) return std::nullopt;
  const char* newWord = p.Get(input.start + 2);
  std::string newText = newWord == nullptr ? " " : newWord;
  if (input.verbosity >= 9) {
    console.Printf("\nPassed MACRO, macro:%s, value: %s", name->c_str(), value.c_str());
  }
  // The record holds the name and the value. For CHG the value position carries the old text, so
  // it is copied out as chgOldText beside the new text.
  Request request = WithRecord(RecordBuilder(rq::Macro, 1).Text(*name).Text(value).Finish());
  request.chgOldText = std::move(value);
  request.chgNewText = std::move(newText);
  return request;
}

std::optional<Request> BuildRegKeyRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(input, console, "\nUsage: SET REGKEY Key")) return std::nullopt;
  Parameters p = ParametersOf(input);
  std::optional<std::string> key = RequiredText(console, p.Get(input.start), kKeyNameMissing);
  if (!key) return std::nullopt;
  if (input.verbosity >= 9) console.Printf("\nPassed REGKEY, key:%s,", key->c_str());
  // The leading 0 is always written before the key.
  return WithRecord(RecordBuilder(rq::RegistryKey, 1).Int(0).Text(*key).Finish());
}

std::optional<Request> BuildRegValRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(input, console,
                             "\nUsage: SET REGVAL Key valuename value type flags")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  std::optional<std::string> key = RequiredText(console, p.Get(input.start), kKeyNameMissing);
  if (!key) return std::nullopt;
  std::optional<std::string> valueName =
      RequiredText(console, p.Get(input.start + 1), kValueNameMissing);
  if (!valueName) return std::nullopt;
  const char* valueWord = p.Get(input.start + 2);
  // An absent value is empty. With flags not 0 it is still stored, as data with count 0.
  std::string value = valueWord == nullptr ? "" : valueWord;
  if (!TextFits(console, value.c_str())) return std::nullopt;
  std::optional<int32_t> typeNumber =
      NumberParameter(console, p.Get(input.start + 3), 2, "REGVAL type");
  if (!typeNumber) return std::nullopt;
  // Type and flags keep only their low byte, so flags 256 become 0 and 257 become 1. The defaults
  // are type 2 and flags 1.
  int32_t type = *typeNumber & 0xFF;
  std::optional<int32_t> flagsNumber =
      NumberParameter(console, p.Get(input.start + 4), 1, "REGVAL flags");
  if (!flagsNumber) return std::nullopt;
  int32_t flags = *flagsNumber & 0xFF;

  std::vector<uint8_t> data;
  // With flags 0 the value is never parsed, so "zz" under type 1 is accepted and no data is
  // stored.
  if (flags != 0) {
    if (type == 1) {
      // Per the tests, an odd-length "0A1b2" gives 0a 1b, while "00z" is rejected.
      std::optional<std::vector<uint8_t>> bytes = HexToBytes(value);
      if (!bytes) {
        console.Printf("\nThe value of type 1 must be hexadecimal digits, not: %s",
                       value.c_str());
        return std::nullopt;
      }
      data = std::move(*bytes);
    } else if (type == 3) {
      std::optional<int32_t> number =
          NumberParameter(console, value.c_str(), 0, "REGVAL value of type 3");
      if (!number) return std::nullopt;
      data = LittleEndian(*number);
    } else {
      data = TextBytes(value);
    }
  }
  if (input.verbosity >= 9) {
    console.Printf("\nPassed REGVAL, key:%s, value: %s, type: %d, flags: %d", key->c_str(),
                   value.c_str(), type, flags);
  }
  // Subtype 1 carries the counted data after key and value name. Subtype 2 ends after the value
  // name.
  RecordBuilder record(rq::RegistryValue, flags != 0 ? 1 : 2);
  record.Int(flags).Int(type).Text(*key).Text(*valueName);
  if (flags != 0) record.Data(data);
  return WithRecord(record.Finish());
}

std::optional<Request> BuildTsRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(input, console,
                             "\nSET TS Needs more arguments, example: SET TS 1 1")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  // Choice takes a default of 1 and a range of 0 to 1 here. Anything else, including words such as
  // "abc", prints the message.
  std::optional<int32_t> requirement =
      Choice(console, p.Get(input.start), 1, 0, 1, "\nRequirement must be 0 or 1, not: %s");
  if (!requirement) return std::nullopt;
  std::optional<int32_t> show = Choice(console, p.Get(input.start + 1), 1, 0, 1, kShowMessage);
  if (!show) return std::nullopt;
  if (input.verbosity >= 9) console.Printf("\nPassed TS %d %d ", *requirement, *show);
  // The requirement lands in bit 2 and show adds kShowFlag. With both defaults the first field
  // reads 04000010 in the record.
  int32_t condition = *requirement * 4 + *show * rq::kShowFlag;
  return WithRecord(
      RecordBuilder(rq::TerminalServerRequirement, 1).Int(condition).Int(0).Int(0).Finish());
}

std::optional<Request> BuildRegKeyReqRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(
          input, console,
          "\nSET REGKEYREQ Needs more arguments, example: SET REGKEYREQ Key 1 1")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  std::optional<std::string> key = RequiredText(console, p.Get(input.start), kKeyNameMissing);
  if (!key) return std::nullopt;
  std::optional<int32_t> exists =
      Choice(console, p.Get(input.start + 1), 1, 1, 2, kExistsMessage);
  if (!exists) return std::nullopt;
  std::optional<int32_t> show = Choice(console, p.Get(input.start + 2), 1, 0, 1, kShowMessage);
  if (!show) return std::nullopt;
  if (input.verbosity >= 9) console.Printf("\nPassed REGKEYREQ %d %d ", *exists, *show);
  // The 1 after the placeholder is always written before the key for this subtype.
  return WithRecord(RecordBuilder(rq::RegistryRequirement, 1)
                        .Int(*exists + *show * rq::kShowFlag).Int(0).Int(1).Text(*key)
                        .Finish());
}

std::optional<Request> BuildRegValReqRequest(const RequestInput& input, Console& console) {
  constexpr char kUsage[] = "\nUsage: SET REGVALREQ Key valuename EQ value type";
  if (!HasParameterPositions(input, console, kUsage)) return std::nullopt;
  Parameters p = ParametersOf(input);
  std::optional<std::string> key = RequiredText(console, p.Get(input.start), kKeyNameMissing);
  if (!key) return std::nullopt;
  std::optional<std::string> valueName =
      RequiredText(console, p.Get(input.start + 1), kValueNameMissing);
  if (!valueName) return std::nullopt;
  const char* compareWord = p.Get(input.start + 2);
  // REGVALREQ requires the compare word for every command and prints the usage when it is missing,
  // rather than the SET-only message.
  if (compareWord == nullptr) {
    console.Write(kUsage);
    return std::nullopt;
  }
  std::optional<int32_t> compare = CompareCode(console, compareWord, 0, kUnknownCompareLong);
  if (!compare) return std::nullopt;
  const char* valueWord = p.Get(input.start + 3);
  std::string value = valueWord == nullptr ? "" : valueWord;
  if (!TextFits(console, value.c_str())) return std::nullopt;
  std::optional<int32_t> typeNumber =
      NumberParameter(console, p.Get(input.start + 4), 1, "REGVALREQ type");
  if (!typeNumber) return std::nullopt;
  // The default type is 1. The value stays as raw text bytes unless the type is 4, which stores it
  // as a four-byte number. REGVAL uses type 3 for numbers.
  int32_t type = *typeNumber & 0xFF;
  std::vector<uint8_t> data = TextBytes(value);
  if (type == 4) {
    std::optional<int32_t> number =
        NumberParameter(console, value.c_str(), 0, "REGVALREQ value of type 4");
    if (!number) return std::nullopt;
    data = LittleEndian(*number);
  }
  if (input.verbosity >= 9) {
    // The echoed line begins "Passed REGKEYREQ", and the tests expect that text for this category.
    console.Printf("\nPassed REGKEYREQ, key:%s, value: %s, type: %d, cmp: %d", key->c_str(),
                   value.c_str(), type, *compare);
  }
  return WithRecord(RecordBuilder(rq::RegistryRequirement, 3)
                        .Int(*compare).Int(0).Int(type).Text(*key).Text(*valueName).Data(data)
                        .Finish());
}

std::optional<Request> BuildEnvVarReqRequest(const RequestInput& input, Console& console) {
  if (!HasParameterPositions(
          input, console,
          "\nSET ENVVARREQ Needs more arguments, example: SET ENVVARREQ Key 1 1")) {
    return std::nullopt;
  }
  Parameters p = ParametersOf(input);
  std::optional<std::string> name = RequiredText(
      console, p.Get(input.start), "\nAn environment variable name is required here");
  if (!name) return std::nullopt;
  std::optional<int32_t> exists =
      Choice(console, p.Get(input.start + 1), 1, 1, 2, kExistsMessage);
  if (!exists) return std::nullopt;
  std::optional<int32_t> show = Choice(console, p.Get(input.start + 2), 1, 0, 1, kShowMessage);
  if (!show) return std::nullopt;
  if (input.verbosity >= 9) console.Printf("\nPassed ENVVARREQ %d %d ", *exists, *show);
  // This is the same condition as REGKEYREQ, but only one 0 field sits between it and the counted
  // name.
  return WithRecord(RecordBuilder(rq::EnvVarRequirement, 1)
                        .Int(*exists + *show * rq::kShowFlag).Int(0).Text(*name)
                        .Finish());
}

}  // namespace quorbix::editing
