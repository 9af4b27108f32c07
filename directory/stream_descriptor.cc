/*
 * Keeps one stream attribute's bytes in a vector with a read-write position. Read, Write, Seek and
 * SetSize work only on that copy, and Write and SetSize set dirty_ only when bytes actually
 * change. Close, whether called directly or by the destructor, runs the close handler once with
 * the final bytes if dirty_ is set, then frees the buffer and drops the handler. After that, Read,
 * Write, Seek, SetSize and a second Close all return -1.
 */
#include "directory/stream_descriptor.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace quorbix::directory {
namespace {

// Largest stream a descriptor may hold; keeps every position and size
// representable in both int64_t and size_t.
constexpr int64_t kMaxStreamSize = std::numeric_limits<int32_t>::max();

}  // namespace

StreamDescriptor::StreamDescriptor(int32_t number, std::vector<uint8_t> content,
                                   CloseHandler onClose)
    : number_(number), content_(std::move(content)), onClose_(std::move(onClose)) {}

StreamDescriptor::~StreamDescriptor() {
  // An already closed descriptor must not run the handler a second time.
  if (!open_) return;
  try {
    Close();
  } catch (...) {
    // A destructor must not throw; the content is lost as with a failed close.
  }
}

int64_t StreamDescriptor::Read(void* data, size_t size) {
  if (!open_) return -1;
  // After a seek the position may lie past the end, which makes available negative; the read then
  // returns 0 rather than -1 (size 6 at position 16 gives -10).
  int64_t available = static_cast<int64_t>(content_.size()) - position_;
  if (available <= 0 || size == 0) return 0;
  size_t count = static_cast<size_t>(available) < size ? static_cast<size_t>(available) : size;
  std::memcpy(data, content_.data() + position_, count);
  position_ += static_cast<int64_t>(count);
  return static_cast<int64_t>(count);
}

int64_t StreamDescriptor::Write(const void* data, size_t size) {
  if (!open_) return -1;
  // A negative writeLimit_ means no test limit; either way the stream never grows past
  // kMaxStreamSize. With a limit of 10 and position 8, room is 2, so a 5-byte write returns 2.
  int64_t limit = writeLimit_ >= 0 && writeLimit_ < kMaxStreamSize ? writeLimit_ : kMaxStreamSize;
  int64_t room = limit - position_;
  if (room <= 0 || size == 0) return 0;
  size_t count = static_cast<uint64_t>(room) < size ? static_cast<size_t>(room) : size;
  // end is the offset just past this write; when it lies beyond the content, the resize below
  // zero-fills the gap between the old end and position_.
  size_t end = static_cast<size_t>(position_) + count;
  // Bytes written over the same bytes change nothing: a stream written back
  // unchanged is not handed back to the directory at Close().
  if (end <= content_.size() && std::memcmp(content_.data() + position_, data, count) == 0) {
    position_ += static_cast<int64_t>(count);
    return static_cast<int64_t>(count);
  }
  try {
    // Resizing zero-fills the gap: "ab" written with "z" at position 4 becomes a, b, 0, 0, z. On
    // bad_alloc the content and position are left as they were.
    if (content_.size() < end) content_.resize(end, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  std::memcpy(content_.data() + position_, data, count);
  position_ += static_cast<int64_t>(count);
  dirty_ = true;
  return static_cast<int64_t>(count);
}

int64_t StreamDescriptor::Seek(int64_t offset, int whence) {
  if (!open_) return -1;
  int64_t origin = 0;
  switch (whence) {
    case SEEK_SET:
      origin = 0;
      break;
    case SEEK_CUR:
      origin = position_;
      break;
    case SEEK_END:
      origin = static_cast<int64_t>(content_.size());
      break;
    default:
      return -1;
  }
  int64_t target = 0;
  // Positions past the end are allowed up to kMaxStreamSize. An overflowing sum, such as INT64_MAX
  // from SEEK_END, returns -1 and leaves the position unchanged.
  if (__builtin_add_overflow(origin, offset, &target) || target < 0 || target > kMaxStreamSize) {
    return -1;
  }
  position_ = target;
  return position_;
}

int32_t StreamDescriptor::SetSize(int64_t size) {
  if (!open_ || size < 0 || size > kMaxStreamSize) return -1;
  // Under a write limit only growth past it is refused; shrinking, or keeping a size already above
  // the limit, still works.
  if (writeLimit_ >= 0 && size > writeLimit_ && size > static_cast<int64_t>(content_.size())) {
    return -1;
  }
  // Setting the current size is not a change, so dirty_ stays as it was.
  if (static_cast<size_t>(size) == content_.size()) return 0;
  try {
    content_.resize(static_cast<size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  dirty_ = true;
  return 0;
}

Code StreamDescriptor::Close() {
  if (!open_) return -1;
  open_ = false;
  Code code = kSuccess;
  // Without a change or a handler the result stays kSuccess.
  if (dirty_ && onClose_) code = onClose_(content_);
  // Swapping with an empty vector releases the memory now, which clear() would not.
  std::vector<uint8_t>().swap(content_);
  onClose_ = nullptr;
  return code;
}

}  // namespace quorbix::directory
