// Reading and writing one stream attribute of one object as a whole AOT
// file, the way the object handlers and the inventory tree repair do it: the
// stream is read in one piece into an AOTStream with 100 bytes of slack,
// edited in memory and written back in one piece.
#ifndef QUORBIX_EDITING_OBJECT_STREAM_H_
#define QUORBIX_EDITING_OBJECT_STREAM_H_

#include <cstdint>
#include <optional>

#include "directory/stream_descriptor.h"
#include "base/debug_log.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"

namespace quorbix::editing {

// Reads the whole stream behind `descriptor` (from its start) into `stream`:
// the buffer gets size + 100 bytes and `length` the number of bytes read.
// Returns that number, or -1 when the size cannot be found, the buffer
// cannot be had or the read fails (`length` is then 0).
int64_t ReadWholeStream(directory::StreamDescriptor& descriptor,
                        requirements::AOTStream& stream);

// Gives an empty stream its "AOT FILE" header and, when `groupSubtype` is
// set and the header was written whole, a Group record (type 45, that
// subtype, length 20, `groupCount`, reserved 0). Each part is counted into
// `stream.length` (and held in its buffer) only when it was written whole.
// Leaves the position at the start.
void StartEmptyStream(directory::StreamDescriptor& descriptor,
                      requirements::AOTStream& stream,
                      std::optional<int32_t> groupSubtype, int32_t groupCount);

// Writes `stream.length` bytes from the start, cuts the stream to that size
// and closes it. Results are not checked.
void WriteBackAndClose(directory::StreamDescriptor& descriptor,
                       const requirements::AOTStream& stream);

// A sink for HexDump and ListRecords that writes straight into the log.
TextSink DirectLogSink(base::DebugLog& log);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_OBJECT_STREAM_H_
