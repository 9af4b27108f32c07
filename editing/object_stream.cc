/*
 * A stream's bytes reach memory either through ReadWholeStream, which sizes the AOTStream from the
 * descriptor, or through StartEmptyStream, which seeds a new stream with its header and optional
 * Group. Callers then edit the buffer, and WriteBackAndClose puts the bytes back from position 0.
 * Both starting functions leave the position at 0, so writing back needs no seek by the caller.
 */
#include "editing/object_stream.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {

namespace rq = quorbix::requirements;

namespace {
// Room past the bytes read, so a record or node appended in memory has space.
constexpr int64_t kSlack = 100;
}  // namespace

int64_t ReadWholeStream(directory::StreamDescriptor& descriptor, rq::AOTStream& stream) {
  stream.length = 0;
  int64_t size = descriptor.Seek(0, SEEK_END);
  // Keeps size + kSlack within int32, the type of stream.length.
  if (size < 0 || size > INT32_MAX - kSlack) return -1;
  if (descriptor.Seek(0, SEEK_SET) != 0) return -1;
  if (!stream.Allocate(size + kSlack)) return -1;
  // A short read is accepted; length takes the bytes actually read, not the size found by the
  // seek.
  int64_t read = descriptor.Read(stream.buffer.data(), static_cast<size_t>(size));
  if (read < 0) return -1;
  stream.length = static_cast<int32_t>(read);
  return read;
}

void StartEmptyStream(directory::StreamDescriptor& descriptor, rq::AOTStream& stream,
                      std::optional<int32_t> groupSubtype, int32_t groupCount) {
  std::vector<uint8_t> bytes(rq::kAotHeader, rq::kAotHeader + rq::kAotHeaderSize);
  // A header written only in part counts for nothing: length and the buffer stay as they were.
  if (descriptor.Write(bytes.data(), bytes.size()) == rq::kAotHeaderSize) {
    stream.length = rq::kAotHeaderSize;
    if (groupSubtype) {
      std::vector<uint8_t> group;
      rq::AppendInt32(group, rq::Group);
      rq::AppendInt32(group, *groupSubtype);
      rq::AppendInt32(group, rq::kGroupRecordLength);
      rq::AppendInt32(group, groupCount);
      rq::AppendInt32(group, 0);
      if (descriptor.Write(group.data(), group.size()) == rq::kGroupRecordLength) {
        bytes.insert(bytes.end(), group.begin(), group.end());
        stream.length += rq::kGroupRecordLength;
      }
    }
    // The buffer only grows here, and the copy includes the Group only when it was written whole.
    if (stream.buffer.size() < bytes.size()) stream.buffer.resize(bytes.size());
    std::memcpy(stream.buffer.data(), bytes.data(), bytes.size());
  }
  descriptor.Seek(0, SEEK_SET);
}

void WriteBackAndClose(directory::StreamDescriptor& descriptor, const rq::AOTStream& stream) {
  descriptor.Seek(0, SEEK_SET);
  descriptor.Write(stream.buffer.data(), static_cast<size_t>(stream.length));
  // Cuts off old bytes when the edited stream is shorter than before.
  descriptor.SetSize(stream.length);
  descriptor.Close();
}

TextSink DirectLogSink(base::DebugLog& log) {
  // The lambda keeps a reference to `log`, so the sink must not outlive it.
  return [&log](std::string_view text) { log.WriteDirect(text); };
}

}  // namespace quorbix::editing
