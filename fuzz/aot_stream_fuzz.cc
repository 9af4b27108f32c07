// AOTStream over arbitrary bytes: a stream of any content, any slack and any
// `length` the owner may set, then a sequence of Find, Add, Delete, Replace,
// ReplaceResized, GetLast and RecordAt. Each result is compared with a plain
// model of the AOT file on a byte vector.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <vector>

#include "base/debug_log.h"
#include "fuzz/fuzz_support.h"
#include "requirements/aot_stream.h"

namespace {

namespace rq = quorbix::requirements;
using quorbix::fuzz::Check;
using quorbix::fuzz::HexText;
using quorbix::fuzz::Int32At;
using quorbix::fuzz::RecordSpan;
using quorbix::fuzz::WalkRecords;
using Bytes = std::vector<uint8_t>;

// The record lying whole at `position` of the model, if any.
std::optional<RecordSpan> WholeRecordAt(const Bytes& model, int64_t position) {
  // Records start after the 8-byte header. Any position whose length field is readable, at least
  // 12 and fits inside the model counts as a whole record, even one that a walk from 8 would never
  // reach. For example, with a 40-byte model and position 28, a length of 12 ends exactly at 40
  // and is accepted.
  if (position < 8) return std::nullopt;
  std::optional<int32_t> length = Int32At(model, position + 8);
  if (!length || *length < 12 || position + *length > static_cast<int64_t>(model.size())) {
    return std::nullopt;
  }
  // Both dereferences are sound: the length field at position + 8 was readable, so the 8 bytes
  // before it are too.
  return RecordSpan{position, *Int32At(model, position), *Int32At(model, position + 4), *length};
}

// WalkRecords raises a start below 8 to 8. It stops at the first record that is short or runs past
// the end, so a start inside damaged data, or at or past the end, yields kNoRecord.
int32_t ModelFind(const Bytes& model, int32_t type, int32_t subtype, int32_t start) {
  for (const RecordSpan& record : WalkRecords(model, start)) {
    if (record.type == type && record.subtype == subtype) {
      return static_cast<int32_t>(record.position);
    }
  }
  return rq::kNoRecord;
}

// Counts the records from the first one of type 45 onward, that record included; with no type-45
// record the count is 0. Unlike WalkRecords, only the length field must be readable, not the whole
// record. For example, types 3, 45, 7, 0 give 3.
int32_t ModelGetLast(const Bytes& model) {
  int32_t count = 0;
  bool groupSeen = false;
  int64_t p = 8;
  while (p < static_cast<int64_t>(model.size())) {
    std::optional<int32_t> length = Int32At(model, p + 8);
    if (!length) break;
    int32_t type = *Int32At(model, p);
    if (type == 45) groupSeen = true;
    if (groupSeen) ++count;
    // The record is counted before this break, so a closing type-0 record adds one. A length below
    // 12 would not move the walk forward, or would move it backward.
    if (type == 0 || *length < 12) break;
    p += *length;
  }
  return count;
}

// A 12-byte little-endian header followed by the first length - 12 payload bytes. Callers must
// have checked PayloadFits, or the copy runs past the payload.
Bytes RecordBytes(int32_t type, int32_t subtype, int32_t length, const Bytes& payload) {
  Bytes record;
  quorbix::fuzz::PutInt32(record, type);
  quorbix::fuzz::PutInt32(record, subtype);
  quorbix::fuzz::PutInt32(record, length);
  record.insert(record.end(), payload.begin(),
                payload.begin() + static_cast<ptrdiff_t>(length - 12));
  return record;
}

// Extra payload bytes are simply dropped. For example, a length of 14 with a 5-byte payload is
// accepted and keeps only 2 of those bytes.
bool PayloadFits(int32_t length, const Bytes& payload) {
  return length >= 12 && payload.size() >= static_cast<size_t>(length - 12);
}

// A copy, so the model stays fixed while the stream changes under it.
Bytes Current(const rq::AOTStream& stream) {
  std::span<const uint8_t> bytes = stream.Bytes();
  return Bytes(bytes.begin(), bytes.end());
}

// A position worth trying: a record the model holds, the end, or any value.
int32_t PickPosition(FuzzedDataProvider& in, const Bytes& model) {
  // Case 0 aims at a real record start, or 8 when there is none. Case 2 uses the no-record marker.
  // The default case may be negative or far past the end.
  std::vector<RecordSpan> records = WalkRecords(model);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
      if (!records.empty()) {
        return static_cast<int32_t>(
            records[in.ConsumeIntegralInRange<size_t>(0, records.size() - 1)].position);
      }
      return 8;
    case 1:
      return static_cast<int32_t>(model.size());
    case 2:
      return rq::kNoRecord;
    default:
      return in.ConsumeIntegral<int32_t>();
  }
}

// A record length: the payload's own, or near it, or any value.
int32_t PickLength(FuzzedDataProvider& in, size_t payloadSize) {
  // Cases 0 and 1 make an exact length half the time. Case 2 moves the length by -14 to +2, which
  // reaches lengths below 12 (12 - 14 = -2 for an empty payload) and lengths the payload cannot
  // fill.
  int32_t exact = static_cast<int32_t>(12 + payloadSize);
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
      return exact;
    case 2:
      return exact + in.ConsumeIntegralInRange(-14, 2);
    default:
      return in.ConsumeIntegral<int32_t>();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorbix::fuzz::ScratchDirectory();
  FuzzedDataProvider in(data, size);
  // Logging is on in about one run of 16.
  const bool log = in.ConsumeIntegralInRange(0, 15) == 0;
  const Bytes initial = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 4096));
  const size_t slack = in.ConsumeIntegralInRange<size_t>(0, 200);

  {
    rq::AOTStream stream(log ? &quorbix::base::ProcessLog() : nullptr);
    Check(stream.length == 0 && stream.Bytes().empty(), "new stream not empty");
    Check(stream.Allocate(static_cast<int64_t>(initial.size() + slack)), "Allocate");
    Check(stream.buffer.size() == initial.size() + slack, "Allocate size");
    // Only the prefix is filled; the slack after it keeps whatever Allocate left there.
    std::copy(initial.begin(), initial.end(), stream.buffer.begin());
    // The owner normally sets the bytes read; any other value must not lead
    // a walk outside the buffer either.
    stream.length = static_cast<int32_t>(initial.size());
    // In one run of eight, the length is made negative, larger than the buffer, or anything in
    // between.
    if (in.ConsumeIntegralInRange(0, 7) == 0) {
      stream.length = in.ConsumeIntegralInRange<int32_t>(
          -16, static_cast<int32_t>(initial.size() + slack + 64));
    }

    for (int op = 0; op < 48 && in.remaining_bytes() > 0; ++op) {
      // The model is taken from the stream itself before each step, so each step is judged only
      // against the state just before it.
      const Bytes model = Current(stream);
      switch (in.ConsumeIntegralInRange(0, 6)) {
        case 0: {  // Find
          int32_t type = in.ConsumeIntegral<int32_t>();
          int32_t subtype = in.ConsumeIntegral<int32_t>();
          std::vector<RecordSpan> records = WalkRecords(model);
          // Half the time, when records exist, the key is copied from one of them so that Find has
          // a match to return.
          if (!records.empty() && in.ConsumeBool()) {
            const RecordSpan& pick =
                records[in.ConsumeIntegralInRange<size_t>(0, records.size() - 1)];
            type = pick.type;
            subtype = pick.subtype;
          }
          int32_t start = PickPosition(in, model);
          int32_t found = stream.Find(type, subtype, start);
          Check(found == ModelFind(model, type, subtype, start), "Find",
                std::to_string(found) + " at start " + std::to_string(start));
          Check(Current(stream) == model, "Find changed the stream");
          break;
        }
        case 1: {  // Add
          int32_t type = in.ConsumeIntegral<int32_t>();
          int32_t subtype = in.ConsumeIntegral<int32_t>();
          Bytes payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
          int32_t length = PickLength(in, payload.size());
          // In the model, the only reason for Add to fail is a payload that does not fit.
          bool expected = PayloadFits(length, payload);
          bool added = stream.Add(type, subtype, length, payload);
          Check(added == expected, "Add result", std::to_string(length));
          Bytes after = model;
          if (added) {
            Bytes record = RecordBytes(type, subtype, length, payload);
            after.insert(after.end(), record.begin(), record.end());
          }
          Check(Current(stream) == after, "Add content");
          // The length is compared only after a successful Add, since a failed one must leave the
          // content unchanged.
          Check(!added || stream.length == static_cast<int32_t>(after.size()), "Add length");
          break;
        }
        case 2: {  // Delete
          int32_t position = PickPosition(in, model);
          // Delete must succeed at exactly the positions WholeRecordAt accepts, and must close the
          // gap the record leaves.
          std::optional<RecordSpan> record = WholeRecordAt(model, position);
          bool deleted = stream.Delete(position);
          Check(deleted == record.has_value(), "Delete result", std::to_string(position));
          Bytes after = model;
          if (deleted) {
            after.erase(after.begin() + position, after.begin() + position + record->length);
          }
          Check(Current(stream) == after, "Delete content");
          break;
        }
        case 3:    // Replace
        case 4: {  // ReplaceResized
          // The op number does not decide the variant; this bool does, so cases 3 and 4 behave
          // alike.
          const bool resized = in.ConsumeBool();
          int32_t position = PickPosition(in, model);
          std::optional<RecordSpan> record = WholeRecordAt(model, position);
          int32_t type = in.ConsumeIntegral<int32_t>();
          int32_t subtype = in.ConsumeIntegral<int32_t>();
          if (record && in.ConsumeBool()) {
            type = record->type;
            subtype = record->subtype;
          }
          Bytes payload = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 300));
          int32_t length = PickLength(in, payload.size());
          // For a plain Replace, the old length is sometimes taken over and the payload padded
          // with 0x5A or cut to fit, so a matching Replace can succeed.
          if (record && !resized && in.ConsumeBool()) {
            length = record->length;
            payload.resize(static_cast<size_t>(length - 12), 0x5A);
          }
          Bytes after = model;
          // ReplaceResized needs only a whole record and a payload that fits. Replace also needs
          // the same type, subtype and length. The && stops before record is dereferenced when it
          // is empty.
          bool expected = record.has_value() && PayloadFits(length, payload);
          if (!resized) {
            expected = expected && record->type == type && record->subtype == subtype &&
                       record->length == length;
          }
          bool replaced = resized ? stream.ReplaceResized(position, type, subtype, length, payload)
                                  : stream.Replace(position, type, subtype, length, payload);
          Check(replaced == expected, resized ? "ReplaceResized result" : "Replace result");
          if (replaced) {
            Bytes fresh = RecordBytes(type, subtype, length, payload);
            // The new record takes the old one's place at the same position; for Replace the two
            // lengths are equal.
            after.erase(after.begin() + position, after.begin() + position + record->length);
            after.insert(after.begin() + position, fresh.begin(), fresh.end());
          }
          Check(Current(stream) == after, resized ? "ReplaceResized content" : "Replace content",
                HexText(Current(stream)) + " / " + HexText(after));
          break;
        }
        case 5:
          Check(stream.GetLast() == ModelGetLast(model), "GetLast");
          break;
        default: {
          int32_t position = PickPosition(in, model);
          // The result must be exactly the whole record's bytes, or empty when there is no whole
          // record.
          std::span<const uint8_t> record = stream.RecordAt(position);
          std::optional<RecordSpan> expected = WholeRecordAt(model, position);
          if (expected) {
            Check(Bytes(record.begin(), record.end()) ==
                      Bytes(model.begin() + position, model.begin() + position + expected->length),
                  "RecordAt content");
          } else {
            Check(record.empty(), "RecordAt of no record");
          }
          break;
        }
      }
      // After every step, whatever length was set, the visible bytes never reach past the buffer.
      Check(stream.Bytes().size() <= stream.buffer.size(), "Bytes past the buffer");
    }
  }
  // The log is reset and its file removed, so the next run starts without it.
  if (log) {
    quorbix::base::ProcessLog().ResetForTest();
    std::remove(quorbix::base::kLogFileName);
  }
  return 0;
}
