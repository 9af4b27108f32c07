/*
 * Applies one request to one application object. Dispatch reads the requirement stream whole into
 * an AOTStream and refuses SET on damaged records. It then updates App:Platform and starts an
 * empty stream. Next, ApplyCommand walks the records of the request's type and subtype to replace,
 * append, remove or report them, the stream is written back, and the REGKEY companion is prepared.
 * DispatchChg follows the same read, check and write path, but rewrites macro values through
 * ChangedMacro and ReplaceText and moves those macros to the end. Removals are collected during
 * each walk and done afterwards in one pass by RemoveRecords, so the positions the walk found stay
 * valid.
 */
#include "editing/dispatch.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "base/escape.h"
#include "directory/codes.h"
#include "directory/stream_descriptor.h"
#include "directory/tool_attributes.h"
#include "editing/category_table.h"
#include "editing/inventory_tree.h"
#include "editing/object_stream.h"
#include "editing/record_text.h"
#include "editing/similarity.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;
using directory::StreamDescriptor;
using directory::kAttributePlatform;
using directory::kAttributeRegistrySettingsAlways;

// The value a newly added App:Platform is created with. The bit computed from 0 overwrites it
// under SET and DEL, so only other commands leave it in place.
constexpr int32_t kPlatformAddedValue = 2;
// Handed to StartEmptyStream along with the -7 Group; a fresh -7 stream's Group then shows
// memberCount 2.
constexpr int32_t kRequirementGroupCount = 2;
// Holds the longest counted value, 255 characters, plus its terminator.
constexpr size_t kValueTextCapacity = 256;
constexpr int64_t kCountSize = 4;  // the count in front of a counted string's bytes

// The span covers only the first `length` bytes, not the whole buffer, so writes through it stay
// inside the stream's current content.
std::span<uint8_t> MutableBytes(rq::AOTStream& stream) {
  return std::span<uint8_t>(stream.buffer.data(), static_cast<size_t>(stream.length));
}

std::unique_ptr<StreamDescriptor> OpenStream(EditContext& ctx, const std::string& objectName,
                                             std::string_view attribute) {
  std::unique_ptr<StreamDescriptor> descriptor;
  // The return code is not examined; the descriptor alone decides. A descriptor that is not open
  // or has no positive number is dropped, so callers get nullptr and treat the stream as
  // unavailable.
  ctx.ds.GetAttributeStream(objectName, attribute, &descriptor, 0, true);
  if (descriptor != nullptr && (!descriptor->IsOpen() || descriptor->Number() <= 0)) {
    descriptor.reset();
  }
  return descriptor;
}

// SET sets and DEL clears the object's platform bit of the OS in `record`.
void UpdatePlatform(EditContext& ctx, const std::string& objectName,
                    std::span<const uint8_t> record) {
  const Request& request = ctx.request;
  int32_t value = 0;
  int32_t code = ctx.ds.GetAttribute(objectName, kAttributePlatform, &value);
  if (code == directory::kErrNoSuchAttribute) {
    // The value is taken as 0 even though the attribute is added with 2, so SET writes only the
    // request's bit and DEL writes 0 over the 2.
    value = 0;
    if (request.switches.debugLogging) {
      ctx.log.Write("Dispatch()", "\nAdding " + std::string(kAttributePlatform));
    }
    ctx.ds.AddAttr(objectName, kAttributePlatform, directory::kSyntaxInteger,
                   kPlatformAddedValue);
  } else if (code != 0) {
    return;  // the value is unknown: leave the attribute alone
  }
  std::optional<int32_t> os = rq::ReadInt32Field(record, rq::OsRequirementFields::kOs);
  // An OS field that cannot be read, or that lies outside 1..32, changes no bit; an attribute just
  // added then keeps 2.
  if (!os || *os < 1 || *os > 32) return;
  // Shifting an unsigned 1 keeps os 32 (bit 31) defined. Example: os 3 gives 4, and DEL of os 1
  // from 7 writes 6.
  uint32_t bit = uint32_t{1} << (*os - 1);
  uint32_t bits = static_cast<uint32_t>(value);
  // Only SET and DEL write; RPT and CHG leave the value as it was read.
  if (request.command == kCommandSet) {
    value = static_cast<int32_t>(bits | bit);
    ctx.ds.PutAttribute(objectName, kAttributePlatform, &value);
  } else if (request.command == kCommandDel) {
    value = static_cast<int32_t>(bits & ~bit);
    ctx.ds.PutAttribute(objectName, kAttributePlatform, &value);
  }
}

// Type and subtype from the record header; a field that cannot be read comes out as 0.
struct RecordKind {
  int32_t type = 0;
  int32_t subtype = 0;
};

RecordKind KindOf(std::span<const uint8_t> record) {
  return RecordKind{rq::ReadInt32Field(record, rq::RecordHeaderFields::kType).value_or(0),
                    rq::ReadInt32Field(record, rq::RecordHeaderFields::kSubtype).value_or(0)};
}

Companion CompanionOf(const Request& request) {
  // A category missing from the table has no companion.
  const CategoryRow* row = FindCategory(request.category);
  return row == nullptr ? Companion::kNone : row->companion;
}

// The bytes after the record header, which Add and Replace take together with the whole length. A
// record shorter than a header has no payload.
std::span<const uint8_t> Payload(std::span<const uint8_t> record) {
  return record.size() < rq::kRecordHeaderSize ? std::span<const uint8_t>()
                                               : record.subspan(rq::kRecordHeaderSize);
}

// True when the records run cleanly from the header to the stream's end:
// each one at least a header long and inside the stream. Behind a record that
// does not, no reader finds anything, so a record added there would be lost.
bool RunsCleanlyToItsEnd(const rq::AOTStream& stream) {
  std::span<const uint8_t> bytes = stream.Bytes();
  int64_t end = static_cast<int64_t>(bytes.size());
  // A stream shorter than the file header, such as the three bytes "AOT", counts as damaged. A
  // stream of just the header passes, since there is nothing to walk.
  if (end < rq::kAotHeaderSize) return false;
  int64_t p = rq::kAotHeaderSize;
  while (p < end) {
    std::optional<int32_t> length =
        rq::ReadInt32(bytes, p + rq::RecordHeaderFields::kLength.offset);
    // Comparing the length with the bytes left, rather than adding it to p, keeps the check free
    // of overflow. A trailing fragment too short to hold the length field fails the read.
    if (!length || *length < rq::kRecordHeaderSize || *length > end - p) return false;
    p += *length;
  }
  return true;
}

// Names the object whose stream is left alone on standard error.
void ReportDamagedStream(EditContext& ctx, const std::string& objectName) {
  ctx.ds.UserConsole().WriteError(base::EscapeControls(objectName) + ": the records of " +
                                  ctx.request.streamAttributeName +
                                  " do not run cleanly to its end; the object is left as "
                                  "it is\n");
  if (ctx.request.switches.debugLogging) {
    ctx.log.Write("Dispatch()", "Damaged stream left as it is: " +
                                    base::EscapeControls(objectName));
  }
}

// Removes the records at `positions` (ascending, each a whole record of the
// stream) in one pass, so that removing many records takes time in
// proportion to the stream, not to the square of their number.
void RemoveRecords(rq::AOTStream& stream, const std::vector<int32_t>& positions) {
  if (positions.empty()) return;
  std::span<const uint8_t> bytes = stream.Bytes();
  size_t end = bytes.size();
  // Kept bytes start being written where the first removed record begins.
  size_t write = static_cast<size_t>(positions.front());
  for (size_t i = 0; i < positions.size(); ++i) {
    // The removed record's length is read at its original position. Those bytes are still intact,
    // because only bytes between removed records move left and the write point never passes the
    // next removed position. Example: header 8 and three 24-byte records at 8, 32 and 56; removing
    // {8, 56} moves the record at 32 to 8, moves nothing after the last, and leaves length 32.
    size_t removedEnd = static_cast<size_t>(positions[i]) + stream.RecordAt(positions[i]).size();
    size_t keptEnd = i + 1 < positions.size() ? static_cast<size_t>(positions[i + 1]) : end;
    std::memmove(stream.buffer.data() + write, stream.buffer.data() + removedEnd,
                 keptEnd - removedEnd);
    write += keptEnd - removedEnd;
  }
  // Bytes beyond the new length stay in the buffer; only `length` marks the end, and MutableBytes
  // and the write-back follow it.
  stream.length = static_cast<int32_t>(write);
}

// SET, DEL and RPT over the stored records similar to the current one.
void ApplyCommand(EditContext& ctx, const std::string& objectName, rq::AOTStream& stream,
                  const std::vector<uint8_t>& current) {
  const Request& request = ctx.request;
  const EditSwitches& switches = request.switches;
  RecordKind kind = KindOf(current);
  bool found = false;
  int32_t replacePosition = rq::kNoRecord;
  std::vector<int32_t> removed;
  // Find yields only records of the request's type and subtype. Each later search starts right
  // after the record just visited.
  int32_t position = stream.Find(kind.type, kind.subtype);
  while (position != rq::kNoRecord) {
    std::span<const uint8_t> stored = stream.RecordAt(position);
    // An empty record would leave the next search at the same position, so the walk stops there.
    if (stored.empty()) break;
    if (IsSimilar(request, stored, current)) {
      if (request.command == kCommandSet) {
        // Only the first similar record is remembered, and only with replaceSimilar. Without it, a
        // similar record leads to an append.
        if (switches.replaceSimilar && !found) {
          found = true;
          replacePosition = position;
        }
      } else if (request.command == kCommandDel) {
        // Positions are only collected here and removed after the walk, so the positions Find
        // returns stay valid while walking.
        if (!switches.zen6Mode && !switches.zen7Mode) removed.push_back(position);
      } else if (request.command == kCommandRpt) {
        if (ctx.report != nullptr) ctx.report->WriteLine(objectName, stored);
      }
    }
    position = stream.Find(kind.type, kind.subtype,
                           position + static_cast<int32_t>(stored.size()));
  }
  RemoveRecords(stream, removed);
  // DEL and RPT end here. RPT, and CHG routed here, leave the stream as it was read, to be written
  // back unchanged.
  if (request.command != kCommandSet) return;

  int32_t length = static_cast<int32_t>(current.size());
  std::string message;
  if (found) {
    std::span<const uint8_t> stored = stream.RecordAt(replacePosition);
    // A record of equal length is overwritten in place. A record of another length goes through
    // ReplaceResized.
    if (static_cast<int32_t>(stored.size()) == length) {
      stream.Replace(replacePosition, kind.type, kind.subtype, length, Payload(current));
    } else {
      stream.ReplaceResized(replacePosition, kind.type, kind.subtype, length, Payload(current));
    }
    message = "Replaced AOT Record";
  } else {
    // GetLast, asked before Add, gives the number the new record takes; it is logged and, under
    // -7, handed to FixInventoryTree.
    int32_t recordNumber = stream.GetLast();
    // When Add fails no message is set, so nothing is logged and the -7 bookkeeping is skipped.
    if (stream.Add(kind.type, kind.subtype, length, Payload(current))) {
      message = "Added AOT Record as number " + std::to_string(recordNumber);
      if (switches.zen7Mode) {
        FixInventoryTree(ctx, objectName, recordNumber);
        // The Group record is looked up after the add, so its position and the byte span both
        // reflect the grown stream. Example: a new -7 stream starts with memberCount 2, and one
        // add makes it 3.
        int32_t group = stream.Find(rq::Group, rq::kGroupSubtypeRequirements);
        std::span<uint8_t> bytes = MutableBytes(stream);
        // The sum is formed in 64 bits so a group position near the end cannot overflow. The
        // increment goes through uint32 so that wrapping is defined.
        int64_t membersOffset = int64_t{group} + rq::GroupFields::kMemberCount.offset;
        std::optional<int32_t> members =
            group == rq::kNoRecord ? std::nullopt : rq::ReadInt32(bytes, membersOffset);
        if (members) {
          rq::WriteInt32(bytes, membersOffset,
                         static_cast<int32_t>(static_cast<uint32_t>(*members) + 1));
        } else if (switches.debugLogging) {
          ctx.log.WriteDirect("Displatch() Cannot find group object");
        }
      }
    }
  }
  if (switches.debugLogging && !message.empty()) ctx.log.Write("Dispatch()", message);
}

// Gives an empty "App:Registry Settings Always" stream its header.
void PrepareRegistryAlways(EditContext& ctx, const std::string& objectName,
                           rq::AOTStream& stream) {
  // The caller's stream object is reused here and overwritten by the read.
  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, kAttributeRegistrySettingsAlways);
  if (descriptor == nullptr) return;
  // Only an empty stream gets its header. A filled one, or one whose read returns a negative
  // count, is closed without writing.
  if (ReadWholeStream(*descriptor, stream) == 0) {
    if (ctx.request.switches.debugLogging) {
      ctx.log.WriteDirect("\nCreating " + std::string(kAttributeRegistrySettingsAlways) +
                          " because it does not exist\n");
    }
    // No group and a count of 0, so the stream gets only the header.
    StartEmptyStream(*descriptor, stream, std::nullopt, 0);
  }
  descriptor->Close();
}

// The stored macro `record` with the first occurrence of `oldText` in its
// value replaced by `newText`; the record unchanged when the value does not
// hold `oldText` or the changed value would exceed 255 characters.
std::vector<uint8_t> ChangedMacro(std::span<const uint8_t> record, const std::string& oldText,
                                  const std::string& newText) {
  std::vector<uint8_t> copy(record.begin(), record.end());
  // Any record that is not a macro comes back as an unchanged copy.
  if (KindOf(record).type != rq::Macro) return copy;
  std::optional<int64_t> valueAt = rq::FieldOffset(record, rq::MacroFields::kValue);
  if (!valueAt) return copy;
  int64_t valueOffset = *valueAt;
  std::optional<rq::CountedString> value = rq::ReadCountedString(record, valueOffset);
  if (!value) return copy;

  // The text stops at any zero byte inside the value, which is why textLength can be shorter than
  // the stored count.
  char text[kValueTextCapacity];
  rq::CountedStringToText(record, valueOffset, text, sizeof text);
  size_t textLength = std::strlen(text);
  // This early return keeps a value without oldText byte for byte. ReplaceText would return `text`
  // in that case, not nullptr, and the record would be rebuilt.
  if (std::strstr(text, oldText.c_str()) == nullptr) return copy;
  // No room in the buffer also keeps the record as it was.
  if (ReplaceText(text, sizeof text, oldText.c_str(), newText.c_str()) == nullptr) return copy;

  // Value bytes behind a zero byte inside the value are kept behind the text.
  size_t charsStart = static_cast<size_t>(valueOffset + kCountSize);
  // The low byte of the count word is the value's byte count. The end is clamped to the record, so
  // a count pointing past it cannot reach outside.
  size_t oldEnd = std::min(charsStart + static_cast<size_t>(value->storedCount & 0xFF),
                           record.size());
  size_t keptStart = std::min(charsStart + textLength, oldEnd);
  // The new length is the changed text plus the bytes that followed a zero byte. Example: value
  // "ab\0old" (6 bytes) with ab -> XYZ gives text 2 and kept 4; the new length is 3 + 4 = 7,
  // giving "XYZ\0old".
  size_t newValueLength = std::strlen(text) + (oldEnd - keptStart);
  // Example: a 250-character value whose one "a" becomes 10 characters would be 259 and is kept;
  // with 6 characters it is exactly 255 and is taken.
  if (newValueLength > 255) return copy;

  // The new record is everything up to the value's characters, then the changed text, then the
  // bytes that followed a zero byte, then every field after the value.
  std::vector<uint8_t> changed(record.begin(), record.begin() + static_cast<ptrdiff_t>(charsStart));
  changed.insert(changed.end(), text, text + std::strlen(text));
  changed.insert(changed.end(), record.begin() + static_cast<ptrdiff_t>(keptStart),
                 record.begin() + static_cast<ptrdiff_t>(oldEnd));
  changed.insert(changed.end(), record.begin() + static_cast<ptrdiff_t>(oldEnd), record.end());
  // The upper 24 bits of the count word are kept; only its low byte takes the new length.
  rq::WriteInt32(changed, valueOffset,
                 static_cast<int32_t>((static_cast<uint32_t>(value->storedCount) & ~0xFFu) |
                                      static_cast<uint32_t>(newValueLength)));
  // The header's length follows the record's new size, so a walk over the stream still finds whole
  // records.
  rq::WriteInt32(changed, rq::RecordHeaderFields::kLength.offset,
                 static_cast<int32_t>(changed.size()));
  return changed;
}

}  // namespace

char* ReplaceText(char* text, size_t capacity, const char* oldText, const char* newText) {
  // An empty oldText is found at the very start, so newText is inserted in front.
  char* at = std::strstr(text, oldText);
  if (at == nullptr) return text;
  size_t textLength = std::strlen(text);
  size_t oldLength = std::strlen(oldText);
  size_t newLength = std::strlen(newText);
  // textLength - oldLength cannot underflow, because oldText lies within text; the + 1 counts the
  // terminator. Example: "abcd" with b -> XYZ needs 4 - 1 + 3 + 1 = 7 bytes, so capacity 7 fits
  // and capacity 6 returns nullptr.
  if (textLength - oldLength + newLength + 1 > capacity) return nullptr;
  // memmove is used because the tail and its destination overlap. The tail moves together with its
  // terminator, and then newText is copied unterminated into the gap.
  std::memmove(at + newLength, at + oldLength, std::strlen(at + oldLength) + 1);
  std::memcpy(at, newText, newLength);
  return at + newLength;
}

bool Dispatch(EditContext& ctx, const std::string& objectName) {
  const Request& request = ctx.request;
  const EditSwitches& switches = request.switches;
  // The companion is taken from the category table before the stream is touched.
  Companion companion = CompanionOf(request);
  rq::AOTStream stream;
  if (switches.debugLogging) {
    ctx.log.Write("Dispatch()", "Modifying object: " + base::EscapeControls(objectName));
  }

  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, request.streamAttributeName);
  // A stream that cannot be opened ends the run before App:Platform is read.
  if (descriptor == nullptr) return false;
  int64_t read = ReadWholeStream(*descriptor, stream);
  if (read < 0) {
    descriptor->Close();
    return false;
  }
  // SET would add its record behind the damage, where no reader finds it,
  // and the stream would grow on every run: the object is left as it is.
  if (read > 0 && request.command == kCommandSet && request.record &&
      !RunsCleanlyToItsEnd(stream)) {
    descriptor->Close();
    ReportDamagedStream(ctx, objectName);
    return false;
  }
  // The platform bit follows the record, so it is set only once the record
  // can be stored.
  if (companion == Companion::kPlatformBit && request.record) {
    UpdatePlatform(ctx, objectName, *request.record);
  }
  // An empty stream is given its header, plus the requirements Group under -7; this also fills
  // `stream`.
  if (read == 0) {
    std::optional<int32_t> group;
    if (switches.zen7Mode) group = rq::kGroupSubtypeRequirements;
    StartEmptyStream(*descriptor, stream, group, kRequirementGroupCount);
  }
  // A length still at 0 means the header could not be written. The stream is closed unwritten, yet
  // the companion step below still runs and true is returned.
  if (stream.length == 0) {
    descriptor->Close();
  } else {
    if (switches.debugLogging) {
      ctx.log.WriteDirectf("\n%s length: %d", base::EscapeControls(objectName).c_str(),
                         stream.length);
      // The dump shows the stream before the command changes it, so a just-started stream logs its
      // header size, length 8.
      HexDump(stream.Bytes(), DirectLogSink(ctx.log));
      ListRecords(stream.Bytes(), DirectLogSink(ctx.log));
    }
    // A request without a record (DUMP) closes the stream unwritten and returns before the
    // companion step.
    if (!request.record) {
      descriptor->Close();
      return true;
    }
    ApplyCommand(ctx, objectName, stream, *request.record);
    if (switches.debugLogging) HexDump(stream.Bytes(), DirectLogSink(ctx.log));
    WriteBackAndClose(*descriptor, stream);
  }
  // This runs after the requirement stream is closed, and it reuses `stream`, whose content is no
  // longer needed.
  if (companion == Companion::kRegistrySettingsAlways) {
    PrepareRegistryAlways(ctx, objectName, stream);
  }
  return true;
}

bool DispatchChg(EditContext& ctx, const std::string& objectName) {
  const Request& request = ctx.request;
  const EditSwitches& switches = request.switches;
  rq::AOTStream stream;
  if (switches.debugLogging) {
    ctx.log.Write("DispatchChg()", "Modifying object: " + base::EscapeControls(objectName));
  }

  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, request.streamAttributeName);
  if (descriptor == nullptr) return false;
  int64_t read = ReadWholeStream(*descriptor, stream);
  if (read < 0) {
    descriptor->Close();
    return false;
  }
  // CHG appends the changed macros at the end: behind damage they would be
  // lost.
  if (read > 0 && request.command == kCommandChg && !RunsCleanlyToItsEnd(stream)) {
    descriptor->Close();
    ReportDamagedStream(ctx, objectName);
    return false;
  }
  // An empty stream gets only a header, with no Group even under -7.
  if (read == 0) StartEmptyStream(*descriptor, stream, std::nullopt, 0);
  if (stream.length == 0) {
    descriptor->Close();
    return true;
  }
  if (switches.debugLogging) {
    ctx.log.WriteDirectf("\n%s length: %d", base::EscapeControls(objectName).c_str(),
                         stream.length);
    HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  }

  // Every similar macro is changed, removed, and appended again in its
  // original order, so that none is lost.
  std::vector<std::vector<uint8_t>> changed;
  // Without a record, the stream is written back unchanged.
  if (request.record && request.command == kCommandChg) {
    const std::vector<uint8_t>& current = *request.record;
    RecordKind kind = KindOf(current);
    std::vector<int32_t> removed;
    int32_t position = stream.Find(kind.type, kind.subtype);
    while (position != rq::kNoRecord) {
      std::span<const uint8_t> stored = stream.RecordAt(position);
      if (stored.empty()) break;
      if (IsSimilar(request, stored, current)) {
        // The changed copy is made before RemoveRecords, because `stored` points into the buffer
        // that removal moves. A macro whose value lacks oldText, or would exceed 255 characters,
        // comes back unchanged but still moves to the end.
        changed.push_back(ChangedMacro(stored, request.chgOldText, request.chgNewText));
        removed.push_back(position);
      }
      position = stream.Find(kind.type, kind.subtype,
                             position + static_cast<int32_t>(stored.size()));
    }
    RemoveRecords(stream, removed);
  }
  for (const std::vector<uint8_t>& record : changed) {
    RecordKind kind = KindOf(record);
    stream.Add(kind.type, kind.subtype, static_cast<int32_t>(record.size()), Payload(record));
  }

  if (switches.debugLogging) HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  WriteBackAndClose(*descriptor, stream);
  return true;
}

ObjectHandler HandlerFor(const Request& request) {
  const CategoryRow* row = FindCategory(request.category);
  // A category missing from the table, or one whose values CHG does not edit, goes to Dispatch,
  // where CHG rewrites the stream unchanged.
  if (request.command == kCommandChg && row != nullptr && row->chgEditsValues) {
    return DispatchChg;
  }
  return Dispatch;
}

}  // namespace quorbix::editing
