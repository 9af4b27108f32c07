/*
 * Builds AOT records and streams as byte vectors for the benchmark programs. Integers are written
 * with rq::AppendInt32 and strings with rq::AppendCountedString. Record puts a header of type,
 * subtype and total length in front of a payload, and the length includes the header. Each stream
 * starts with the kAotHeader bytes and the requirement group record, followed by records appended
 * end to end. Base64 encodes a finished stream for LDIF output.
 */
#include "bench/bench_records.h"

#include <initializer_list>
#include <string>

#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::bench {
namespace {

namespace rq = quorbix::requirements;

Bytes Ints(std::initializer_list<int32_t> values) {
  Bytes out;
  for (int32_t value : values) rq::AppendInt32(out, value);
  return out;
}

// Comparison tokens and OS names are looked up by word in the catalogue tables, so the payloads
// carry whatever codes the catalogue assigns.
int32_t Compare(std::string_view word) { return rq::LookupCode(rq::CompareTokens, word); }
int32_t Os(std::string_view word) { return rq::LookupCode(rq::OsNames, word); }

Bytes OsRecord() {
  // compare, fourth part, os, major, minor, build
  return Record(rq::OsRequirement, 1, Ints({Compare("GE"), 0, Os("W2K"), 5, 0, 2195}));
}

Bytes CpuRecord() { return Record(rq::CpuRequirement, 1, Ints({Compare("GE"), 0, 5})); }

Bytes DiskRecord() {
  Bytes payload = Ints({Compare("GE"), 0, 200});
  rq::AppendCountedString(payload, "C:");
  return Record(rq::DiskRequirement, 1, payload);
}

Bytes MacroRecord(int number) {
  Bytes payload;
  rq::AppendCountedString(payload, "DIR" + std::to_string(number));
  rq::AppendCountedString(payload, "C:\\Program Files\\App" + std::to_string(number));
  return Record(rq::Macro, 1, payload);
}

Bytes GroupRecord() { return Record(rq::Group, rq::kGroupSubtypeRequirements, Ints({2, 0})); }

Bytes Header() { return Bytes(rq::kAotHeader, rq::kAotHeader + rq::kAotHeaderSize); }

void Append(Bytes& stream, const Bytes& record) {
  stream.insert(stream.end(), record.begin(), record.end());
}

}  // namespace

Bytes Record(int32_t type, int32_t subtype, const Bytes& payload) {
  Bytes out;
  rq::AppendInt32(out, type);
  rq::AppendInt32(out, subtype);
  // The stored length is the header size plus the payload size, so a reader can step from one
  // record to the next by adding it.
  rq::AppendInt32(out, static_cast<int32_t>(rq::kRecordHeaderSize + payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes MemRecord(int32_t megabytes) {
  return Record(rq::MemoryRequirement, 1, Ints({Compare("GT"), 0, megabytes}));
}

Bytes ApplicationStream() {
  Bytes stream = Header();
  Append(stream, GroupRecord());
  Append(stream, OsRecord());
  Append(stream, CpuRecord());
  Append(stream, DiskRecord());
  return stream;
}

Bytes StreamOfRecords(int records) {
  Bytes stream = Header();
  Append(stream, GroupRecord());
  // Positions 1 to records-2 hold the middle records; with the group before them and the terminal
  // record after them, that makes exactly `records`. For records=10, i=1..8 gives MEM, CPU, DISK,
  // MACRO, OS, MEM, CPU, DISK; for records=2 the loop does not run.
  for (int i = 1; i < records - 1; ++i) {
    switch (i % 5) {
      case 0: Append(stream, OsRecord()); break;
      // The megabytes depend on i, so the MEM records in one stream differ from each other.
      case 1: Append(stream, MemRecord(64 + i)); break;
      case 2: Append(stream, CpuRecord()); break;
      case 3: Append(stream, DiskRecord()); break;
      default: Append(stream, MacroRecord(i)); break;
    }
  }
  // The terminal-server record comes last, so a search for it has to walk every record before it.
  Append(stream, Record(rq::TerminalServerRequirement, 1, Ints({1, 0, 0})));
  return stream;
}

std::string Base64(const Bytes& bytes) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes makes 24 bits, split high to low into four 6-bit digits; the
  // loop stops while fewer than three bytes remain.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += kDigits[n & 63];
  }
  // One leftover byte gives two digits and "==", two give three digits and "=". So 4 bytes encode
  // as 8 characters, and an empty input gives "".
  if (i + 1 == bytes.size()) {
    const uint32_t n = uint32_t{bytes[i]} << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

}  // namespace quorbix::bench
