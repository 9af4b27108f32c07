// Fixtures of the reliability tests: trees of many application objects,
// record bytes, and reading every object back through a fresh backend.
#ifndef QUORBIX_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_
#define QUORBIX_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "directory/backend.h"
#include "tests/e2e/e2e_harness.h"

namespace quorbix::reliability {

using Bytes = std::vector<uint8_t>;

inline constexpr int32_t kGT = 0x40;
inline constexpr int32_t kLT = 0x10;
inline constexpr int32_t kGE = 0x80;
inline constexpr int32_t kW2K = 3;
inline constexpr int32_t kPIII = 6;

Bytes Mem(int32_t compare, int32_t megabytes);
Bytes Os(int32_t compare, int32_t os, int32_t major, int32_t minor, int32_t build);
Bytes Cpu(int32_t compare, int32_t cpu);
Bytes Macro(const std::string& name, const std::string& value);

// The NDS name of application number i: "CN=App0042.OU=Apps.O=NYC".
std::string AppName(int i);

// LDIF of O=NYC, OU=Apps and `count` applications App0000..., each given its
// attributes by `attributes` (may be empty).
std::string ManyApplications(int count,
                             const std::function<void(e2e::LdifBuilder&, int)>& attributes);

// One object as a fresh backend reads it.
struct ObjectState {
  std::optional<Bytes> stream;      // nullopt: the attribute is missing
  std::optional<int32_t> platform;  // nullopt: missing
  bool operator==(const ObjectState&) const = default;
};

// Reads `attribute` and App:Platform of every name. ASSERTs inside: call
// through ASSERT_NO_FATAL_FAILURE.
void ReadObjects(directory::Backend& backend, const std::vector<std::string>& names,
                 const std::string& attribute, std::vector<ObjectState>* states);

// The records of a well-formed AOT file ("AOT FILE", then records that fill
// the rest exactly); nullopt for anything else.
std::optional<std::vector<Bytes>> ParseAot(const Bytes& stream);

std::string Hex(const Bytes& bytes);

}  // namespace quorbix::reliability

#endif  // QUORBIX_TESTS_RELIABILITY_RELIABILITY_FIXTURE_H_
