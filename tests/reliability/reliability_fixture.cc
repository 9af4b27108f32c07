/*
 * Builds the record bytes and the LDIF trees of numbered applications that the reliability tests
 * start from, reads each object's stream and App:Platform back through a backend, and checks that
 * a stream is a well-formed AOT file. AppName and ManyApplications number the applications the
 * same way, so names from one match entries from the other.
 */
#include "tests/reliability/reliability_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "requirements/byte_codec.h"

namespace quorbix::reliability {

Bytes Mem(int32_t compare, int32_t megabytes) {
  // The values follow a 12-byte header whose length sits at offset 8 (as ParseAot reads it), so
  // compare lands at offset 12; in Os the os value lands at 20, the offsets IsTheOsRecord checks.
  return e2e::RecordBuilder(31, 1).Int(compare).Int(0).Int(megabytes).Build();
}

Bytes Os(int32_t compare, int32_t os, int32_t major, int32_t minor, int32_t build) {
  return e2e::RecordBuilder(30, 1)
      .Int(compare)
      .Int(0)
      .Int(os)
      .Int(major)
      .Int(minor)
      .Int(build)
      .Build();
}

Bytes Cpu(int32_t compare, int32_t cpu) {
  return e2e::RecordBuilder(33, 1).Int(compare).Int(0).Int(cpu).Build();
}

Bytes Macro(const std::string& name, const std::string& value) {
  return e2e::RecordBuilder(10, 1).Str(name).Str(value).Build();
}

std::string AppName(int i) {
  char name[64];
  // %04d pads to four digits, so 42 gives CN=App0042.OU=Apps.O=NYC; from 10000 on the number has
  // five digits.
  std::snprintf(name, sizeof name, "CN=App%04d.OU=Apps.O=NYC", i);
  return name;
}

std::string ManyApplications(int count,
                             const std::function<void(e2e::LdifBuilder&, int)>& attributes) {
  e2e::LdifBuilder ldif;
  ldif.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
  for (int i = 0; i < count; ++i) {
    char cn[32];
    // The same padding as AppName, so the LDIF entry cn=App0042,ou=Apps,o=NYC and the NDS name
    // CN=App0042.OU=Apps.O=NYC are one object.
    std::snprintf(cn, sizeof cn, "App%04d", i);
    ldif.Application(std::string("cn=") + cn + ",ou=Apps,o=NYC", cn);
    if (attributes) attributes(ldif, i);
  }
  return ldif.Ldif();
}

void ReadObjects(directory::Backend& backend, const std::vector<std::string>& names,
                 const std::string& attribute, std::vector<ObjectState>* states) {
  states->clear();
  for (const std::string& name : names) {
    ObjectState state;
    Bytes content;
    directory::Code code = backend.ReadStream(name, attribute, &content);
    // A missing attribute leaves the field nullopt; any other error code fails the test.
    ASSERT_TRUE(code == 0 || code == directory::kErrNoSuchAttribute) << name << " " << code;
    if (code == 0) state.stream = std::move(content);
    std::vector<directory::AttributeValue> values;
    code = backend.ReadAttribute(name, "App:Platform", &values);
    ASSERT_TRUE(code == 0 || code == directory::kErrNoSuchAttribute) << name << " " << code;
    // Only the first value's integer is kept, and an attribute that is present with no values
    // reads as missing.
    if (code == 0 && !values.empty()) state.platform = values.front().integer;
    states->push_back(std::move(state));
  }
}

std::optional<std::vector<Bytes>> ParseAot(const Bytes& stream) {
  if (stream.size() < 8 || std::string(stream.begin(), stream.begin() + 8) != "AOT FILE") {
    return std::nullopt;
  }
  std::vector<Bytes> records;
  size_t p = 8;
  while (p < stream.size()) {
    // Each record's length, read at offset 8 within it, must cover at least the 12-byte header, so
    // p always moves forward; a record running past the end rejects the whole stream. For example,
    // a record of length 24 at p = 8 takes bytes 8 to 31 and p becomes 32, and a bare "AOT FILE"
    // gives zero records.
    std::optional<int32_t> length = requirements::ReadInt32(stream, static_cast<int64_t>(p) + 8);
    if (!length || *length < 12 || p + static_cast<size_t>(*length) > stream.size()) {
      return std::nullopt;
    }
    records.emplace_back(stream.begin() + static_cast<ptrdiff_t>(p),
                         stream.begin() + static_cast<ptrdiff_t>(p) + *length);
    p += static_cast<size_t>(*length);
  }
  return records;
}

std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[4];
  for (uint8_t byte : bytes) {
    // Two hex digits plus the terminating NUL fit the four-byte buffer; byte 0x0a gives "0a".
    std::snprintf(digits, sizeof digits, "%02x", byte);
    text += digits;
  }
  return text;
}

}  // namespace quorbix::reliability
