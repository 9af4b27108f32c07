// The buffers and filters of the client layer (buffered_client.cc), and how
// the layer counts their sizes and reads a search filter. Internal to the
// client layer: only buffered_client.cc and client_buffers.cc include it.
//
// Sizes are counted as the wire format of a 4096-byte buffer would count
// them: a name or text value takes 4 bytes of length and its characters, an
// integer or a code 4 bytes.
#ifndef QUORBIX_DIRECTORY_CLIENT_BUFFERS_H_
#define QUORBIX_DIRECTORY_CLIENT_BUFFERS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"
#include "directory/client.h"

namespace quorbix::directory {

struct Filter {
  struct Token {
    int32_t token = kTokenEnd;
    std::optional<std::string> value;
    int32_t syntax = 0;
  };
  std::vector<Token> tokens;
  bool ended = false;
};

struct Buffer {
  struct RequestChange {
    Change change;
    bool hasValue = false;
  };
  struct ResultAttribute {
    std::string name;
    int32_t syntax = kSyntaxCaseIgnoreString;
    std::vector<AttributeValue> values;  // stream values carry no data
  };
  enum class Result { kNone, kRead, kSearch };

  size_t capacity = kBufferSize;
  int32_t operation = 0;  // 0 until InitBuf
  size_t used = 0;

  // Request content, by operation.
  std::vector<std::string> attributeNames;  // read
  std::vector<RequestChange> changes;       // modify
  std::unique_ptr<Filter> filter;           // search filter

  // Result content.
  Result result = Result::kNone;
  std::vector<ResultAttribute> attributes;
  size_t nextAttribute = 0;  // attributes handed out by GetAttrName
  size_t nextValue = 0;      // values of the current attribute handed out
  std::vector<std::string> objectNames;
  size_t nextObject = 0;

  // Back to the state of a new buffer of `size` bytes; the lists keep the
  // memory they hold, for the next request.
  void Reset(size_t size) {
    capacity = size;
    operation = 0;
    used = 0;
    attributeNames.clear();
    changes.clear();
    filter.reset();
    result = Result::kNone;
    attributes.clear();
    nextAttribute = 0;
    nextValue = 0;
    objectNames.clear();
    nextObject = 0;
  }
};

inline constexpr size_t kFieldSize = 4;

// The size a name, and a value, take in a buffer.
inline size_t NameCost(std::string_view name) { return kFieldSize + name.size(); }
inline size_t ValueCost(const AttributeValue& value) {
  if (value.syntax == kSyntaxInteger) return 2 * kFieldSize;
  return 2 * kFieldSize + value.data.size();
}

// The value as stored in a request: integers carry no text, other syntaxes
// no integer. A stream value's integer (AddAttr passes 2) is dropped: the
// stream is created with the value's data, normally none.
AttributeValue Normalised(int32_t syntax, const AttributeValue& value);

// The one filter form the search understands:
//   "Object Class" = <class> AND "CN" = <pattern> END, or the two terms
// swapped. True with query->objectClass and query->namePattern set; false,
// `query` untouched, for any other filter.
bool QueryFromFilter(const Filter& filter, SearchQuery* query);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_CLIENT_BUFFERS_H_
