// AOT records and streams for the benchmark programs: the requirement
// streams of generated trees and the streams of the microbenchmarks. Built
// through the bounds-checked writers of requirements/byte_codec.h.
#ifndef QUORBIX_BENCH_BENCH_RECORDS_H_
#define QUORBIX_BENCH_BENCH_RECORDS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::bench {

using Bytes = std::vector<uint8_t>;

// One record: header (type, subtype, length) and the payload given.
Bytes Record(int32_t type, int32_t subtype, const Bytes& payload);

// The MEM record that "SET MEM GT <megabytes>" stores (31/1, length 24).
Bytes MemRecord(int32_t megabytes);

// The requirement stream each application object of a generated tree holds:
// "AOT FILE", the requirement group (45/2), an OS record (W2K), a CPU record
// and a DISK record for drive C: (no MEM record), 118 bytes.
Bytes ApplicationStream();

// A stream of exactly `records` records after the header: the requirement
// group first, then OS, MEM, CPU, DISK and MACRO records in turn, and one
// terminal-server record (44/1) as the last one, found only by a whole walk.
// REQUIRES: records >= 2.
Bytes StreamOfRecords(int records);

// Base64 of `bytes` (LDIF values), without line breaks.
std::string Base64(const Bytes& bytes);

}  // namespace quorbix::bench

#endif  // QUORBIX_BENCH_BENCH_RECORDS_H_
