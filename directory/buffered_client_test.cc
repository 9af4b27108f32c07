/*
 * Tests the buffered directory client from NewDirectoryClient over an in-memory backend that the
 * fixture seeds before each test. Each test calls Start (CallsInit, then CreateContextHandle)
 * before any buffer, read, modify, stream, search or unit call, and inspects the backend directly
 * to see what actually reached the store. Request buffers are allocated and tied to one operation,
 * filled with Put calls and handed to Read, ModifyObject or Search, which fill a separate result
 * buffer read back with Get calls. Searches are driven through the iteration handle until it
 * returns to kNoIteration, and every batch must fit kBufferSize at four bytes plus the name length
 * per entry.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directory/backend_choice.h"
#include "directory/client.h"
#include "directory/testing/memory_backend.h"

namespace quorbix::directory {
namespace {

// The one object every fixture adds to the backend; it lies under OU=Apps, so one-level searches
// below O=NYC do not reach it.
constexpr char kApp[] = "CN=App1.OU=Apps.O=NYC";

// Turns text into the byte vector form that MemoryBackend::GetStream returns, so stream contents
// can be compared with EXPECT_EQ.
std::vector<uint8_t> Bytes(std::string_view text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// An integer value with empty string data, for the Put calls that take a full AttributeValue.
AttributeValue Integer(int32_t value) { return AttributeValue{kSyntaxInteger, value, {}}; }

class BufferedClientTest : public ::testing::Test {
 protected:
  // The raw pointer is taken before ownership moves into the client, so backend_ stays usable for
  // seeding and checks only while client_ holds the backend.
  BufferedClientTest() {
    auto owned = std::make_unique<MemoryBackend>();
    backend_ = owned.get();
    backend_->AddObject(kApp);
    client_ = NewDirectoryClient(std::move(owned));
  }

  // Every client call except CallsInit is refused with kErrNotInitialised until this has run (see
  // EveryCallBeforeCallsInitIsRefused), and context_ stays 0 until it has run.
  void Start() {
    ASSERT_EQ(client_->CallsInit(), kSuccess);
    ASSERT_EQ(client_->CreateContextHandle(&context_), kSuccess);
  }

  // Operation 0 leaves the buffer uninitialised, which is how result buffers are made; EXPECT is
  // used instead of ASSERT because gtest's ASSERT cannot return from a function with a value.
  Buffer* NewBuffer(int32_t operation) {
    Buffer* buffer = nullptr;
    EXPECT_EQ(client_->AllocBuf(kBufferSize, &buffer), kSuccess);
    if (operation != 0) {
      EXPECT_EQ(client_->InitBuf(context_, operation, buffer), kSuccess);
    }
    return buffer;
  }

  // Reads `attribute` of `object` into a fresh result buffer; returns the code.
  Code ReadInto(std::string_view object, std::string_view attribute, Buffer** result) {
    // The names buffer only lives for this call; the result buffer goes back to the caller, who
    // must FreeBuf it even when the code is a failure.
    Buffer* names = NewBuffer(kOperationRead);
    *result = NewBuffer(0);
    EXPECT_EQ(client_->PutAttrName(context_, names, attribute), kSuccess);
    IterationHandle iteration = kNoIteration;
    Code code = client_->Read(context_, object, 1, false, names, &iteration, *result);
    client_->FreeBuf(names);
    return code;
  }

  // Sends a single add-value change for one attribute through a modify buffer and returns
  // ModifyObject's code, freeing the changes buffer in every case.
  Code AddValue(std::string_view object, std::string_view attribute, int32_t syntax,
                int32_t value) {
    Buffer* changes = NewBuffer(kOperationModify);
    EXPECT_EQ(client_->PutChange(context_, changes, kChangeAddValue, attribute), kSuccess);
    EXPECT_EQ(client_->PutAttrVal(context_, changes, syntax, AttributeValue{syntax, value, {}}),
              kSuccess);
    IterationHandle iteration = kNoIteration;
    Code code = client_->ModifyObject(context_, object, &iteration, 0, changes);
    client_->FreeBuf(changes);
    return code;
  }

  // Builds the only filter shape Search accepts in these tests: an object-class term for
  // App:Application, AND, a CN term with `pattern`, then End. PutFilter hands the cursor over to
  // the buffer, so it is not freed here.
  Buffer* SearchFilter(std::string_view pattern) {
    Buffer* filter = NewBuffer(kOperationSearchFilter);
    Filter* cursor = nullptr;
    EXPECT_EQ(client_->AllocFilter(&cursor), kSuccess);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAttributeName, "Object Class", 20), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenEquals, std::nullopt, 0), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAttributeValue, "App:Application", 20), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAnd, std::nullopt, 0), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAttributeName, "CN", 3), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenEquals, std::nullopt, 0), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAttributeValue, pattern, 20), 0);
    EXPECT_EQ(client_->AddFilterToken(cursor, kTokenEnd, std::nullopt, 0), 0);
    EXPECT_EQ(client_->PutFilter(context_, filter, cursor), kSuccess);
    return filter;
  }

  // Runs a whole search; returns the batches' names, or the failing code.
  Code SearchAll(std::string_view base, std::string_view pattern, int32_t scope,
                 std::vector<std::vector<std::string>>* batches) {
    Buffer* filter = SearchFilter(pattern);
    Buffer* result = NewBuffer(0);
    IterationHandle iteration = kNoIteration;
    Code code = kSuccess;
    // A fresh iteration starts at kNoIteration and the client sets it to another value while more
    // batches follow; the loop ends once it comes back to kNoIteration or on the first failing
    // code.
    do {
      code = client_->Search(context_, base, scope, false, filter, 0, false, nullptr, &iteration, 0,
                             nullptr, result);
      if (code != kSuccess) break;
      uint32_t count = 0;
      EXPECT_EQ(client_->GetObjectCount(context_, result, &count), kSuccess);
      std::vector<std::string> names;
      size_t bytes = 0;
      for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        EXPECT_EQ(client_->GetObjectName(context_, result, &name, nullptr), kSuccess);
        // Four bytes per entry plus the name is the cost the size check below assumes for a packed
        // result.
        bytes += 4 + name.size();
        names.push_back(name);
      }
      std::string extra;
      // Reading one name past GetObjectCount must report kErrNoMoreEntries, so the count and the
      // packed names agree.
      EXPECT_EQ(client_->GetObjectName(context_, result, &extra, nullptr), kErrNoMoreEntries);
      // Only a name longer than a buffer may overfill one, alone.
      if (names.size() > 1) {
        EXPECT_LE(bytes, kBufferSize);
      }
      batches->push_back(std::move(names));
    } while (iteration != kNoIteration);
    client_->FreeBuf(filter);
    client_->FreeBuf(result);
    return code;
  }

  // Not owned; the client owns the backend this points at.
  MemoryBackend* backend_;
  std::unique_ptr<DirectoryClient> client_;
  // Set by Start; SetUpAndContext shows that context_ + 1 is not a valid handle.
  ContextHandle context_ = 0;
};

// Nothing reaches the backend before CallsInit: every call is refused, the out-parameter stays
// null and the backend's call log stays empty.
TEST_F(BufferedClientTest, EveryCallBeforeCallsInitIsRefused) {
  Buffer* buffer = nullptr;
  Filter* cursor = nullptr;
  ContextHandle context = 0;
  LocaleRecord locale;
  EXPECT_EQ(client_->AllocBuf(kBufferSize, &buffer), kErrNotInitialised);
  EXPECT_EQ(client_->AllocFilter(&cursor), kErrNotInitialised);
  EXPECT_EQ(client_->CreateContextHandle(&context), kErrNotInitialised);
  EXPECT_EQ(client_->QueryLocale(&locale), kErrNotInitialised);
  EXPECT_EQ(client_->InitUnicodeTables(1, 437), kErrNotInitialised);
  EXPECT_EQ(client_->SetContext(1, kContextNameContext, "[Root]"), kErrNotInitialised);
  EXPECT_EQ(client_->Login(1, "admin", "secret"), kErrNotInitialised);
  EXPECT_EQ(client_->CloseConn(0), kErrNotInitialised);
  EXPECT_EQ(client_->FreeUnicodeTables(), kErrNotInitialised);
  EXPECT_EQ(client_->BeginUnit(1, kApp), kErrNotInitialised);
  EXPECT_FALSE(client_->IsAuthenticated());
  EXPECT_EQ(buffer, nullptr);
  EXPECT_TRUE(backend_->Calls().empty());
}

TEST_F(BufferedClientTest, SetUpAndContext) {
  Start();
  LocaleRecord locale;
  ASSERT_EQ(client_->QueryLocale(&locale), kSuccess);
  // The test expects the locale record to carry 1 at byte 60.
  EXPECT_EQ(locale.bytes[60], 1);
  EXPECT_EQ(client_->InitUnicodeTables(1, 65001), kSuccess);
  // With no user added to the backend, the client reports itself authenticated without a Login;
  // LoginAgainstUsers shows the opposite once a user exists.
  EXPECT_TRUE(client_->IsAuthenticated());
  EXPECT_EQ(client_->SetContext(context_, kContextNameContext, "[Root]"), kSuccess);
  EXPECT_EQ(client_->SetContext(context_, kContextTreeName, "quorbix_tree"), kSuccess);
  // Only the tree name the layer knows is accepted; any other name is refused with
  // kErrUnknownTree.
  EXPECT_EQ(client_->SetContext(context_, kContextTreeName, "OTHER"), kErrUnknownTree);
  EXPECT_EQ(client_->SetContext(context_ + 1, kContextNameContext, "[Root]"), kErrBadHandle);
  EXPECT_EQ(client_->CloseConn(0), kSuccess);
  EXPECT_EQ(client_->FreeContext(context_), kSuccess);
  // A context that has been freed once is a bad handle, so freeing it twice is reported instead of
  // being ignored.
  EXPECT_EQ(client_->FreeContext(context_), kErrBadHandle);
}

TEST_F(BufferedClientTest, LoginAgainstUsers) {
  backend_->AddUser("CN=admin.O=NYC", "right");
  Start();
  EXPECT_FALSE(client_->IsAuthenticated());
  // The user is stored as CN=admin.O=NYC but logs in as admin.NYC, so the short dotted form must
  // resolve to the stored full name.
  EXPECT_EQ(client_->Login(context_, "admin.NYC", "wrong"), kErrFailedAuthentication);
  EXPECT_EQ(client_->Login(context_, "admin.NYC", "right"), kSuccess);
  EXPECT_TRUE(client_->IsAuthenticated());
  EXPECT_EQ(client_->Logout(context_), kSuccess);
  // Logout must end the backend's login state, not only the client's flag.
  EXPECT_FALSE(backend_->IsLoggedIn());
}

TEST_F(BufferedClientTest, ReadsAnIntegerAttribute) {
  backend_->SetInteger(kApp, "App:Platform", 7);
  Start();
  Buffer* result = nullptr;
  // The attribute is asked for in lower case while stored as App:Platform, so name matching
  // ignores case; GetAttrName then reports the name as it was requested.
  ASSERT_EQ(ReadInto(kApp, "app:platform", &result), kSuccess);
  uint32_t count = 0;
  ASSERT_EQ(client_->GetAttrCount(context_, result, &count), kSuccess);
  EXPECT_EQ(count, 1u);
  std::string name;
  uint32_t values = 0;
  int32_t syntax = 0;
  ASSERT_EQ(client_->GetAttrName(context_, result, &name, &values, &syntax), kSuccess);
  EXPECT_EQ(name, "app:platform");
  EXPECT_EQ(values, 1u);
  EXPECT_EQ(syntax, kSyntaxInteger);
  AttributeValue value;
  value.integer = 99;
  // A read with the wrong syntax fails without touching `value` (99 stays) and without moving on:
  // the correct read that follows still yields 7.
  EXPECT_EQ(client_->GetAttrVal(context_, result, kSyntaxStream, &value), kErrSyntaxViolation);
  EXPECT_EQ(value.integer, 99);
  ASSERT_EQ(client_->GetAttrVal(context_, result, kSyntaxInteger, &value), kSuccess);
  EXPECT_EQ(value.integer, 7);
  // After its one value the attribute has no more values, and after its one attribute the result
  // has no more attributes.
  EXPECT_EQ(client_->GetAttrVal(context_, result, kSyntaxInteger, &value), kErrNoMoreEntries);
  EXPECT_EQ(client_->GetAttrName(context_, result, &name, &values, &syntax), kErrNoMoreEntries);
  client_->FreeBuf(result);
}

TEST_F(BufferedClientTest, ReadsOnlyTheSyntaxOfAStream) {
  backend_->SetStream(kApp, "App:Inventory", "AOT FILE");
  Start();
  Buffer* result = nullptr;
  ASSERT_EQ(ReadInto(kApp, "App:Inventory", &result), kSuccess);
  uint32_t values = 0;
  int32_t syntax = 0;
  // GetAttrName accepts a null name pointer when only the count and syntax are needed.
  ASSERT_EQ(client_->GetAttrName(context_, result, nullptr, &values, &syntax), kSuccess);
  EXPECT_EQ(syntax, kSyntaxStream);
  EXPECT_EQ(values, 1u);
  AttributeValue value;
  ASSERT_EQ(client_->GetAttrVal(context_, result, kSyntaxStream, &value), kSuccess);
  // A read result carries only the syntax of a stream, with empty data; the contents come through
  // OpenStream.
  EXPECT_EQ(value.data, "");
  client_->FreeBuf(result);
}

TEST_F(BufferedClientTest, ReadFailures) {
  // An attribute present without any value still reads successfully, as the third case below
  // shows.
  backend_->AddAttributeWithoutValue(kApp, "App:Macros");
  Start();
  struct Case {
    const char* object;
    const char* attribute;
    Code expected;
  };
  const Case cases[] = {
      {kApp, "App:Platform", kErrNoSuchAttribute},
      {"CN=Nobody.O=NYC", "App:Platform", kErrNoSuchEntry},
      {kApp, "App:Macros", kSuccess},
  };
  for (const Case& c : cases) {
    Buffer* result = nullptr;
    EXPECT_EQ(ReadInto(c.object, c.attribute, &result), c.expected) << c.attribute;
    client_->FreeBuf(result);
  }
}

// A buffer that Read or Search has not filled is not a result, and once freed it is a bad handle
// for every call, including InitBuf.
TEST_F(BufferedClientTest, ResultCallsNeedAResult) {
  Start();
  Buffer* fresh = NewBuffer(0);
  uint32_t count = 0;
  EXPECT_EQ(client_->GetAttrCount(context_, fresh, &count), kErrInvalidRequest);
  EXPECT_EQ(client_->GetObjectCount(context_, fresh, &count), kErrInvalidRequest);
  client_->FreeBuf(fresh);
  EXPECT_EQ(client_->GetAttrCount(context_, fresh, &count), kErrBadHandle);
  EXPECT_EQ(client_->InitBuf(context_, kOperationRead, fresh), kErrBadHandle);
}

TEST_F(BufferedClientTest, ReplacesAnInteger) {
  backend_->SetInteger(kApp, "App:Platform", 2);
  Start();
  Buffer* changes = NewBuffer(kOperationModify);
  ASSERT_EQ(client_->PutChangeAndVal(context_, changes, kChangeOverwriteValue, "App:Platform",
                                     kSyntaxInteger, Integer(0x0C)),
            kSuccess);
  // The iteration starts at 5 so the test can see ModifyObject set it back to kNoIteration.
  IterationHandle iteration = 5;
  ASSERT_EQ(client_->ModifyObject(context_, kApp, &iteration, 0, changes), kSuccess);
  EXPECT_EQ(iteration, kNoIteration);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 0x0C);
  client_->FreeBuf(changes);
}

TEST_F(BufferedClientTest, AddingAStreamCreatesItEmptyAndOnlyOnce) {
  Start();
  // Adding a stream value creates the stream empty and ignores the integer 2; adding it a second
  // time is a duplicate.
  ASSERT_EQ(AddValue(kApp, "App:Registry Settings Always", kSyntaxStream, 2), kSuccess);
  EXPECT_EQ(backend_->GetStream(kApp, "App:Registry Settings Always"), std::vector<uint8_t>{});
  EXPECT_EQ(AddValue(kApp, "App:Registry Settings Always", kSyntaxStream, 2), kErrDuplicateValue);
  // App:Platform is refused as a stream even though the object does not hold it yet, so the syntax
  // follows from the attribute name; nothing is created.
  EXPECT_EQ(AddValue(kApp, "App:Platform", kSyntaxStream, 2), kErrSyntaxViolation);
  EXPECT_FALSE(backend_->HasAttribute(kApp, "App:Platform"));
}

// The first change is valid and the second is not (App:Macros given an integer), so the whole
// ModifyObject fails and the valid overwrite is not applied either.
TEST_F(BufferedClientTest, ModifyIsAllOrNothing) {
  Start();
  Buffer* changes = NewBuffer(kOperationModify);
  ASSERT_EQ(client_->PutChangeAndVal(context_, changes, kChangeOverwriteValue, "App:Platform",
                                     kSyntaxInteger, Integer(4)),
            kSuccess);
  ASSERT_EQ(client_->PutChange(context_, changes, kChangeAddValue, "App:Macros"), kSuccess);
  ASSERT_EQ(client_->PutAttrVal(context_, changes, kSyntaxInteger, Integer(1)), kSuccess);
  IterationHandle iteration = kNoIteration;
  EXPECT_EQ(client_->ModifyObject(context_, kApp, &iteration, 0, changes), kErrSyntaxViolation);
  EXPECT_FALSE(backend_->HasAttribute(kApp, "App:Platform"));
  client_->FreeBuf(changes);
}

// Each Put call checks the operation the buffer was initialised for: change calls only go into
// modify buffers and attribute names only into read buffers.
TEST_F(BufferedClientTest, RequestBuffersKeepToTheirOperation) {
  Start();
  Buffer* read = NewBuffer(kOperationRead);
  Buffer* modify = NewBuffer(kOperationModify);
  EXPECT_EQ(client_->PutChange(context_, read, kChangeAddValue, "App:Platform"),
            kErrInvalidRequest);
  EXPECT_EQ(client_->PutAttrName(context_, modify, "App:Platform"), kErrInvalidRequest);
  EXPECT_EQ(client_->PutAttrVal(context_, modify, kSyntaxInteger, Integer(1)),
            kErrInvalidRequest);  // no change to attach it to
  // An unknown change kind is refused.
  EXPECT_EQ(client_->PutChange(context_, modify, 99, "App:Platform"), kErrInvalidRequest);
  ASSERT_EQ(client_->PutChange(context_, modify, kChangeAddValue, "App:Platform"), kSuccess);
  IterationHandle iteration = kNoIteration;
  // The add-value change has no value attached, so ModifyObject refuses the buffer.
  EXPECT_EQ(client_->ModifyObject(context_, kApp, &iteration, 0, modify), kErrInvalidRequest);
  // InitBuf refuses an operation outside BufferOperation.
  EXPECT_EQ(client_->InitBuf(context_, 42, read), kErrInvalidRequest);
  client_->FreeBuf(read);
  client_->FreeBuf(modify);
}

TEST_F(BufferedClientTest, BufferFull) {
  Start();
  Buffer* names = NewBuffer(kOperationRead);
  // The results fit a cost of four bytes plus the name against kBufferSize: 4093 + 4 = 4097 does
  // not fit, 4092 + 4 = 4096 fills the buffer exactly, and after that even the one-byte name "b"
  // does not fit.
  EXPECT_EQ(client_->PutAttrName(context_, names, std::string(4093, 'a')), kErrBufferFull);
  EXPECT_EQ(client_->PutAttrName(context_, names, std::string(4092, 'a')), kSuccess);
  EXPECT_EQ(client_->PutAttrName(context_, names, "b"), kErrBufferFull);
  client_->FreeBuf(names);

  Buffer* changes = NewBuffer(kOperationModify);
  // A 4096-byte value cannot fit next to its change header, whether it is put together with its
  // change or after a change that was accepted on its own.
  AttributeValue big{kSyntaxCaseIgnoreString, 0, std::string(4096, 'v')};
  EXPECT_EQ(client_->PutChangeAndVal(context_, changes, kChangeOverwriteValue, "Note",
                                     kSyntaxCaseIgnoreString, big),
            kErrBufferFull);
  ASSERT_EQ(client_->PutChange(context_, changes, kChangeOverwriteValue, "Note"), kSuccess);
  EXPECT_EQ(client_->PutAttrVal(context_, changes, kSyntaxCaseIgnoreString, big), kErrBufferFull);
  client_->FreeBuf(changes);
}

TEST_F(BufferedClientTest, StreamsReadWriteAndWriteBackOnClose) {
  // The explicit length keeps the NUL and the byte after it; built from a plain literal, the
  // string would stop at the NUL.
  const std::string binary("AOT FILE\r\n\x00\x01", 12);
  backend_->SetStream(kApp, "App:Inventory", binary);
  Start();
  std::unique_ptr<StreamDescriptor> first;
  std::unique_ptr<StreamDescriptor> second;
  ASSERT_EQ(client_->OpenStream(context_, kApp, "App:Inventory", 3, &first), kSuccess);
  ASSERT_EQ(client_->OpenStream(context_, kApp, "App:Inventory", 3, &second), kSuccess);
  // Descriptor numbers start at 3 or above and rise with each open; closing one without writing
  // changes nothing.
  EXPECT_GE(first->Number(), 3);
  EXPECT_GT(second->Number(), first->Number());
  second->Close();

  char data[32] = {};
  ASSERT_EQ(first->Read(data, sizeof data), 12);
  EXPECT_EQ(std::string(data, 12), binary);
  // Seeks to offset 8, swaps the CR LF pair to LF CR, then truncates to 10 bytes, dropping the NUL
  // and 0x01.
  first->Seek(8, SEEK_SET);
  first->Write("\n\r", 2);
  first->SetSize(10);
  // Writes stay in the descriptor until Close; only then does the backend hold the new ten bytes.
  EXPECT_EQ(backend_->GetStream(kApp, "App:Inventory"), Bytes(binary));
  EXPECT_EQ(first->Close(), kSuccess);
  EXPECT_EQ(backend_->GetStream(kApp, "App:Inventory"), Bytes("AOT FILE\n\r"));
}

TEST_F(BufferedClientTest, OpenStreamFailures) {
  backend_->AddAttributeWithoutValue(kApp, "App:Macros");
  backend_->SetInteger(kApp, "App:Platform", 1);
  Start();
  struct Case {
    const char* attribute;
    int32_t flags;
    Code expected;
  };
  // Flags 8 is refused before any lookup; the other cases show which code each kind of attribute
  // gets with flags 3.
  const Case cases[] = {
      {"App:Macros", 3, kErrNoSuchValue},
      {"App:Inventory", 3, kErrNoSuchAttribute},
      {"App:Platform", 3, kErrIllegalAttribute},
      {"App:Macros", 8, kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    std::unique_ptr<StreamDescriptor> descriptor;
    EXPECT_EQ(client_->OpenStream(context_, kApp, c.attribute, c.flags, &descriptor), c.expected)
        << c.attribute;
    // On every failure the descriptor stays null, so callers need not close anything.
    EXPECT_EQ(descriptor, nullptr);
  }
}

TEST_F(BufferedClientTest, ReadOnlyStreamIsNotWrittenBack) {
  backend_->SetStream(kApp, "App:Macros", "AOT FILE");
  Start();
  std::unique_ptr<StreamDescriptor> descriptor;
  // Opened with flags 1, the descriptor accepts a write locally, but Close refuses the write-back
  // with kErrNoAccess and the stored stream is unchanged.
  ASSERT_EQ(client_->OpenStream(context_, kApp, "App:Macros", 1, &descriptor), kSuccess);
  descriptor->Write("x", 1);
  EXPECT_EQ(descriptor->Close(), kErrNoAccess);
  EXPECT_EQ(backend_->GetStream(kApp, "App:Macros"), Bytes("AOT FILE"));
}

TEST_F(BufferedClientTest, DescriptorOutlivesTheClient) {
  backend_->SetStream(kApp, "App:Macros", "AOT FILE");
  Start();
  std::unique_ptr<StreamDescriptor> descriptor;
  ASSERT_EQ(client_->OpenStream(context_, kApp, "App:Macros", 3, &descriptor), kSuccess);
  // The descriptor must keep working after the client that opened it is destroyed; Close still
  // reports success.
  client_.reset();
  descriptor->Write("X", 1);
  EXPECT_EQ(descriptor->Close(), kSuccess);
}

TEST_F(BufferedClientTest, SearchWithoutMatchGivesOneEmptyBatch) {
  Start();
  std::vector<std::vector<std::string>> batches;
  // A search with no match still yields one batch: the first call succeeds with zero names and
  // ends the iteration.
  ASSERT_EQ(SearchAll("O=NYC", "Nothing*", 2, &batches), kSuccess);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_TRUE(batches[0].empty());
}

TEST_F(BufferedClientTest, SearchScopeAndPattern) {
  // Ledger has class User, so the class term leaves it out; Other fails the CN pattern.
  backend_->AddObject("CN=Balwick Draw.O=NYC");
  backend_->AddObject("CN=balwick paint.OU=Apps.O=NYC");
  backend_->AddObject("CN=Balwick Ledger.OU=Apps.O=NYC", "User");
  backend_->AddObject("CN=Other.O=NYC");
  Start();
  struct Case {
    const char* base;
    int32_t scope;
    std::vector<std::string> expected;
  };
  // Scope 1 gives only direct children of the base and scope 2 the whole subtree; a lower-case
  // base and the upper-case pattern BALWICK* still match, so both comparisons ignore case.
  const Case cases[] = {
      {"O=NYC", 1, {"CN=Balwick Draw.O=NYC"}},
      {"o=nyc", 2, {"CN=Balwick Draw.O=NYC", "CN=balwick paint.OU=Apps.O=NYC"}},
      {"OU=Apps.O=NYC", 1, {"CN=balwick paint.OU=Apps.O=NYC"}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> batches;
    ASSERT_EQ(SearchAll(c.base, "BALWICK*", c.scope, &batches), kSuccess) << c.base;
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0], c.expected) << c.base << " scope " << c.scope;
  }
  std::vector<std::vector<std::string>> batches;
  // A base that does not exist fails the first call with kErrNoSuchEntry.
  EXPECT_EQ(SearchAll("O=Nowhere", "*", 1, &batches), kErrNoSuchEntry);
}

// Runs each batch test once for every backend page size listed in INSTANTIATE_TEST_SUITE_P below.
class SearchBatchTest : public BufferedClientTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(SearchBatchTest, ManyLongNamesComeInSeveralBatchesEachOnce) {
  std::vector<std::string> added;
  for (int i = 0; i < 90; ++i) {
    // Each name is 7 + 1 or 2 digits + 180 + 14 bytes, so an entry costs 206 or 207 bytes and at
    // most 19 fit in 4096; 90 names need at least five batches, and the test asks for four or
    // more.
    std::string name = "CN=Long" + std::to_string(i) + std::string(180, 'x') + ".OU=Apps.O=NYC";
    backend_->AddObject(name);
    added.push_back(name);
  }
  backend_->SetPageSize(GetParam());
  Start();
  std::vector<std::vector<std::string>> batches;
  ASSERT_EQ(SearchAll("O=NYC", "long*", 2, &batches), kSuccess);
  EXPECT_GE(batches.size(), 4u);
  std::vector<std::string> all;
  for (const auto& batch : batches) {
    EXPECT_FALSE(batch.empty());
    all.insert(all.end(), batch.begin(), batch.end());
  }
  ASSERT_EQ(all.size(), added.size());
  // Names must come back each once and in the order they were added, however the backend pages.
  EXPECT_TRUE(all == added);
}

TEST_P(SearchBatchTest, NamesLongerThanABufferComeAloneInTheirBatch) {
  std::vector<std::string> added;
  // A name is length + 21 bytes, so the 5000, 4093 and 9000 entries (with 4 bytes added, above
  // 4096) must each be alone in their batch, while the short names may share one.
  for (size_t length : {10u, 5000u, 20u, 4093u, 9000u, 30u}) {
    std::string name = "CN=Long" + std::string(length, 'y') + ".OU=Apps.O=NYC";
    backend_->AddObject(name);
    added.push_back(name);
  }
  backend_->SetPageSize(GetParam());
  Start();
  std::vector<std::vector<std::string>> batches;
  ASSERT_EQ(SearchAll("O=NYC", "long*", 2, &batches), kSuccess);
  std::vector<std::string> all;
  for (const auto& batch : batches) {
    ASSERT_FALSE(batch.empty());
    for (const std::string& name : batch) {
      if (name.size() + 4 > kBufferSize) {
        EXPECT_EQ(batch.size(), 1u);
      }
    }
    all.insert(all.end(), batch.begin(), batch.end());
  }
  EXPECT_TRUE(all == added);
}

// The same batching outcome is expected for each backend page size, including 0.
INSTANTIATE_TEST_SUITE_P(PageSizes, SearchBatchTest, ::testing::Values(0, 1, 7, 25));

TEST_F(BufferedClientTest, SearchHandleIsFreedAfterTheLastBatch) {
  for (int i = 0; i < 40; ++i) {
    // Each name is 6 + 1 or 2 digits + 200 + 6 bytes, so an entry costs 217 or 218 bytes and 18
    // fit in a batch: 40 objects give batches of 18, 18 and 4, which is the count of 3 checked
    // below.
    backend_->AddObject("CN=App" + std::to_string(i) + std::string(200, 'y') + ".O=NYC");
  }
  Start();
  Buffer* filter = SearchFilter("*");
  Buffer* result = NewBuffer(0);
  IterationHandle iteration = kNoIteration;
  ASSERT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &iteration, 0,
                            nullptr, result),
            kSuccess);
  ASSERT_NE(iteration, kNoIteration);
  // An unknown handle is refused, and the real handle still works afterwards in the loop.
  IterationHandle bogus = iteration + 7;
  EXPECT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &bogus, 0,
                            nullptr, result),
            kErrBadHandle);
  int batches = 1;
  while (iteration != kNoIteration) {
    IterationHandle used = iteration;
    ASSERT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &iteration, 0,
                              nullptr, result),
              kSuccess);
    ++batches;
    if (iteration == kNoIteration) {
      // Once the last batch has been returned, its handle is freed, so reusing it is a bad handle.
      EXPECT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &used, 0,
                                nullptr, result),
                kErrBadHandle);
    }
  }
  EXPECT_EQ(batches, 3);
  client_->FreeBuf(filter);
  client_->FreeBuf(result);
}

TEST_F(BufferedClientTest, SearchPageFailureEndsTheSearch) {
  for (int i = 0; i < 5; ++i) backend_->AddObject("CN=App" + std::to_string(i) + ".O=NYC");
  backend_->SetPageSize(2);
  Start();
  // The next backend SearchPage call fails, and SearchAll must come back with that transport code
  // instead of success.
  backend_->FailNext("SearchPage", kErrTransportFailure);
  std::vector<std::vector<std::string>> batches;
  EXPECT_EQ(SearchAll("O=NYC", "*", 1, &batches), kErrTransportFailure);
}

TEST_F(BufferedClientTest, FilterTermsMayComeInEitherOrder) {
  backend_->AddObject("CN=Zed.O=NYC");
  Start();
  Buffer* filter = NewBuffer(kOperationSearchFilter);
  Filter* cursor = nullptr;
  ASSERT_EQ(client_->AllocFilter(&cursor), kSuccess);
  // Same terms as SearchFilter but in reverse order, with attribute names in lower case; the CN
  // term with z* still finds CN=Zed.
  client_->AddFilterToken(cursor, kTokenAttributeName, "cn", 3);
  client_->AddFilterToken(cursor, kTokenEquals, std::nullopt, 0);
  client_->AddFilterToken(cursor, kTokenAttributeValue, "z*", 20);
  client_->AddFilterToken(cursor, kTokenAnd, std::nullopt, 0);
  client_->AddFilterToken(cursor, kTokenAttributeName, "object class", 20);
  client_->AddFilterToken(cursor, kTokenEquals, std::nullopt, 0);
  client_->AddFilterToken(cursor, kTokenAttributeValue, "App:Application", 20);
  client_->AddFilterToken(cursor, kTokenEnd, std::nullopt, 0);
  ASSERT_EQ(client_->PutFilter(context_, filter, cursor), kSuccess);
  client_->FreeFilter(cursor);  // already the buffer's: ignored
  Buffer* result = NewBuffer(0);
  IterationHandle iteration = kNoIteration;
  ASSERT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &iteration, 0,
                            nullptr, result),
            kSuccess);
  std::string name;
  ASSERT_EQ(client_->GetObjectName(context_, result, &name, nullptr), kSuccess);
  EXPECT_EQ(name, "CN=Zed.O=NYC");
  client_->FreeBuf(filter);
  client_->FreeBuf(result);
}

TEST_F(BufferedClientTest, UnsupportedFiltersAreRefused) {
  Start();
  struct Token {
    int32_t token;
    std::optional<std::string_view> value;
  };
  struct Case {
    const char* name;
    std::vector<Token> tokens;
    Code putFilter;
    Code search;
  };
  // The raw numbers are the FilterToken values: 14 attribute name, 7 equals, 6 attribute value, 2
  // and, 1 or, 0 end.
  const Token objectClass[] = {{14, "Object Class"}, {7, {}}, {6, "App:Application"}};
  const Token cn[] = {{14, "CN"}, {7, {}}, {6, "A*"}};
  auto join = [](std::initializer_list<std::vector<Token>> parts) {
    std::vector<Token> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  };
  std::vector<Token> oc(std::begin(objectClass), std::end(objectClass));
  std::vector<Token> name(std::begin(cn), std::end(cn));
  // PutFilter accepts any token list that is ended, but Search accepts only the class-and-CN
  // shape; a list with no end token is refused by PutFilter, leaving the buffer without a filter.
  const Case cases[] = {
      {"or instead of and", join({oc, {{1, {}}}, name, {{0, {}}}}), kSuccess, kErrInvalidRequest},
      {"class only", join({oc, {{0, {}}}}), kSuccess, kErrInvalidRequest},
      {"two class terms", join({oc, {{2, {}}}, oc, {{0, {}}}}), kSuccess, kErrInvalidRequest},
      {"other attribute", join({oc, {{2, {}}, {14, "Surname"}, {7, {}}, {6, "A*"}, {0, {}}}}),
       kSuccess, kErrInvalidRequest},
      {"no end token", join({oc, {{2, {}}}, name}), kErrInvalidRequest, kErrInvalidRequest},
  };
  for (const Case& c : cases) {
    Buffer* filter = NewBuffer(kOperationSearchFilter);
    Filter* cursor = nullptr;
    ASSERT_EQ(client_->AllocFilter(&cursor), kSuccess);
    for (const Token& t : c.tokens) {
      ASSERT_EQ(client_->AddFilterToken(cursor, t.token, t.value, 20), kSuccess) << c.name;
    }
    EXPECT_EQ(client_->PutFilter(context_, filter, cursor), c.putFilter) << c.name;
    // A refused PutFilter does not take the cursor over, so it is still the caller's to free.
    if (c.putFilter != kSuccess) client_->FreeFilter(cursor);
    Buffer* result = NewBuffer(0);
    IterationHandle iteration = kNoIteration;
    EXPECT_EQ(client_->Search(context_, "O=NYC", 1, false, filter, 0, false, nullptr, &iteration, 0,
                              nullptr, result),
              c.search)
        << c.name;
    // A refused search leaves the iteration at kNoIteration, so no handle is left to free.
    EXPECT_EQ(iteration, kNoIteration);
    client_->FreeBuf(filter);
    client_->FreeBuf(result);
  }
}

TEST_F(BufferedClientTest, FilterTokenRules) {
  Start();
  Filter* cursor = nullptr;
  ASSERT_EQ(client_->AllocFilter(&cursor), kSuccess);
  // A value token needs a value, an unknown token is refused, and once End is added the filter
  // takes no more tokens.
  EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAttributeValue, std::nullopt, 20),
            kErrInvalidRequest);
  EXPECT_EQ(client_->AddFilterToken(cursor, 99, std::nullopt, 0), kErrInvalidRequest);
  EXPECT_EQ(client_->AddFilterToken(cursor, kTokenEnd, std::nullopt, 0), kSuccess);
  EXPECT_EQ(client_->AddFilterToken(cursor, kTokenAnd, std::nullopt, 0), kErrInvalidRequest);
  Buffer* readBuffer = NewBuffer(kOperationRead);
  EXPECT_EQ(client_->PutFilter(context_, readBuffer, cursor), kErrInvalidRequest);
  client_->FreeFilter(cursor);
  // A freed cursor is answered with kErrBadHandle.
  EXPECT_EQ(client_->AddFilterToken(cursor, kTokenEnd, std::nullopt, 0), kErrBadHandle);
  client_->FreeBuf(readBuffer);
}

TEST_F(BufferedClientTest, UnitsReachTheBackend) {
  Start();
  // Only the first EndUnit fails: the changes of that unit are dropped with kErrConcurrentChange,
  // and the repeated unit applies them.
  backend_->FailEndUnits(1);
  EXPECT_EQ(client_->BeginUnit(context_, kApp), kSuccess);
  EXPECT_EQ(AddValue(kApp, "App:Platform", kSyntaxInteger, 2), kSuccess);
  EXPECT_EQ(client_->EndUnit(context_, kApp), kErrConcurrentChange);
  EXPECT_FALSE(backend_->HasAttribute(kApp, "App:Platform"));
  EXPECT_EQ(client_->BeginUnit(context_, kApp), kSuccess);
  EXPECT_EQ(AddValue(kApp, "App:Platform", kSyntaxInteger, 2), kSuccess);
  EXPECT_EQ(client_->EndUnit(context_, kApp), kSuccess);
  EXPECT_EQ(backend_->GetInteger(kApp, "App:Platform"), 2);
}

TEST(NewDirectoryClientTest, SettingWithoutAStoreFailsWithOneLine) {
  // The parent directory does not exist, so CallsInit cannot find a store at this path.
  std::string path = (std::filesystem::temp_directory_path() / "quorbix-absent" / "t.db").string();
  setenv(kDirectoryVariable, path.c_str(), 1);
  std::string lines;
  auto client = NewDirectoryClient([&lines](std::string_view line) { lines.append(line); });
  Code code = client->CallsInit();
  // The setting is removed before any expectation so that a failure cannot leave it set for later
  // tests.
  unsetenv(kDirectoryVariable);
  EXPECT_EQ(code, kErrDirectoryMissing);
  // The error callback receives exactly one line, ending in a newline, that names the path and the
  // two commands that create a store.
  EXPECT_EQ(lines, "quorbix: no directory store at '" + path +
                       "'; create one with 'quorbix-tree init' or 'quorbix-tree import FILE'\n");
  ContextHandle context = 0;
  // A failed CallsInit leaves the client not started.
  EXPECT_EQ(client->CreateContextHandle(&context), kErrNotInitialised);
}

TEST(NewDirectoryClientTest, WithoutABackendCallsInitFails) {
  // A null backend makes CallsInit fail with kErrSystemFailure and leaves the client refusing
  // calls as not initialised.
  auto client = NewDirectoryClient(std::unique_ptr<Backend>());
  EXPECT_EQ(client->CallsInit(), kErrSystemFailure);
  Buffer* buffer = nullptr;
  EXPECT_EQ(client->AllocBuf(kBufferSize, &buffer), kErrNotInitialised);
}

}  // namespace
}  // namespace quorbix::directory
