// StreamDescriptor: a binary read-write descriptor over one stream attribute
// of one object, as OpenStream hands it out. It holds the stream's content in
// memory; read, write, seek and change of size work on that copy, and Close()
// hands the content back to the directory when a write or a change of size
// changed it (bytes written over equal bytes change nothing). Bytes pass
// unchanged (no text mode). Owned and closed by the caller; the destructor
// closes a descriptor that is still open.
#ifndef QUORBIX_DIRECTORY_STREAM_DESCRIPTOR_H_
#define QUORBIX_DIRECTORY_STREAM_DESCRIPTOR_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "directory/codes.h"

namespace quorbix::directory {

class StreamDescriptor {
 public:
  // Called by Close() with the final content when the stream was changed;
  // returns the directory's code.
  using CloseHandler = std::function<Code(std::span<const uint8_t>)>;

  StreamDescriptor(int32_t number, std::vector<uint8_t> content,
                   CloseHandler onClose);
  ~StreamDescriptor();
  StreamDescriptor(const StreamDescriptor&) = delete;
  StreamDescriptor& operator=(const StreamDescriptor&) = delete;

  // A positive number naming the descriptor in messages.
  int32_t Number() const { return number_; }

  // Bytes read into `data` from the current position (0 at the end), or -1
  // when closed.
  int64_t Read(void* data, size_t size);
  // Bytes written at the current position (the stream grows as needed), or
  // -1 when closed. With a write limit set, writes stop at that size and
  // return the shorter count.
  int64_t Write(const void* data, size_t size);
  // Moves the position (SEEK_SET, SEEK_CUR, SEEK_END); the new position, or
  // -1 for a negative result or when closed.
  int64_t Seek(int64_t offset, int whence);
  // Cuts or zero-extends the stream to `size`; 0, or -1.
  int32_t SetSize(int64_t size);
  // Hands the content back when it was changed; the close handler's code, 0
  // when nothing changed, -1 when already closed.
  Code Close();

  bool IsOpen() const { return open_; }
  // Test-only: the stream never grows past `limit` bytes (a full disk).
  void SetWriteLimitForTest(int64_t limit) { writeLimit_ = limit; }

 private:
  int32_t number_;
  std::vector<uint8_t> content_;
  CloseHandler onClose_;
  int64_t position_ = 0;
  int64_t writeLimit_ = -1;
  bool open_ = true;
  bool dirty_ = false;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STREAM_DESCRIPTOR_H_
