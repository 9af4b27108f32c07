#include "editing/dispatch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "directory/codes.h"
#include "directory/stream_descriptor.h"
#include "editing/inventory_tree.h"
#include "editing/object_stream.h"
#include "editing/record_text.h"
#include "requirements/aot_stream.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"
#include "base/ascii.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;
using directory::StreamDescriptor;
using driver::RunSettings;

constexpr char kPlatformAttribute[] = "App:Platform";
constexpr char kRegistryAlwaysAttribute[] = "App:Registry Settings Always";
constexpr int32_t kPlatformAddedValue = 2;
constexpr int32_t kRequirementGroupCount = 2;
constexpr size_t kValueTextCapacity = 256;

// Counted strings are equal when their counts (low byte) and their bytes are,
// ignoring the case of A-Z; a zero byte common to both ends the comparison.
bool SameCountedString(const std::optional<rq::CountedString>& a,
                       const std::optional<rq::CountedString>& b) {
  if (!a || !b) return false;
  if ((a->storedCount & 0xFF) != (b->storedCount & 0xFF)) return false;
  if (a->text.size() != b->text.size()) return false;
  for (size_t i = 0; i < a->text.size(); ++i) {
    char x = base::AsciiLower(a->text[i]);
    if (x != base::AsciiLower(b->text[i])) return false;
    if (x == '\0') return true;
  }
  return true;
}

// Compares the counted string at `offset` of both records and, when
// `andFollowing`, the counted string behind it too.
bool SameStrings(std::span<const uint8_t> stored, std::span<const uint8_t> current,
                 int64_t offset, bool andFollowing) {
  std::optional<rq::CountedString> a = rq::ReadCountedString(stored, offset);
  std::optional<rq::CountedString> b = rq::ReadCountedString(current, offset);
  if (!SameCountedString(a, b)) return false;
  if (!andFollowing) return true;
  return SameCountedString(rq::ReadCountedString(stored, a->EndOffset()),
                           rq::ReadCountedString(current, b->EndOffset()));
}

bool SameLowByte(std::span<const uint8_t> stored, std::span<const uint8_t> current,
                 int64_t offset) {
  std::optional<int32_t> a = rq::ReadInt32(stored, offset);
  std::optional<int32_t> b = rq::ReadInt32(current, offset);
  return a && b && (*a & 0xFF) == (*b & 0xFF);
}

std::span<uint8_t> MutableBytes(rq::AOTStream& stream) {
  return std::span<uint8_t>(stream.buffer.data(), static_cast<size_t>(stream.length));
}

std::unique_ptr<StreamDescriptor> OpenStream(EditContext& ctx, const std::string& objectName,
                                             const std::string& attribute) {
  std::unique_ptr<StreamDescriptor> descriptor;
  ctx.ds.GetAttributeStream(objectName, attribute, &descriptor, 0, true);
  if (descriptor != nullptr && (!descriptor->IsOpen() || descriptor->Number() <= 0)) {
    descriptor.reset();
  }
  return descriptor;
}

// SET sets and DEL clears the object's platform bit of the OS in `record`.
void UpdatePlatform(EditContext& ctx, const std::string& objectName,
                    std::span<const uint8_t> record) {
  RunSettings& settings = ctx.settings;
  int32_t value = 0;
  int32_t code = ctx.ds.GetAttribute(objectName, kPlatformAttribute, &value);
  if (code == directory::kErrNoSuchAttribute) {
    value = 0;
    if (settings.debugLogging) ctx.log.Write("Dispatch()", "\nAdding App:Platform");
    ctx.ds.AddAttr(objectName, kPlatformAttribute, directory::kSyntaxInteger,
                   kPlatformAddedValue);
  } else if (code != 0) {
    return;  // the value is unknown: leave the attribute alone
  }
  std::optional<int32_t> os = rq::ReadInt32(record, 20);
  if (!os || *os < 1 || *os > 32) return;
  uint32_t bit = uint32_t{1} << (*os - 1);
  uint32_t bits = static_cast<uint32_t>(value);
  if (settings.currentCommand == driver::kCommandSet) {
    value = static_cast<int32_t>(bits | bit);
    ctx.ds.PutAttribute(objectName, kPlatformAttribute, &value);
  } else if (settings.currentCommand == driver::kCommandDel) {
    value = static_cast<int32_t>(bits & ~bit);
    ctx.ds.PutAttribute(objectName, kPlatformAttribute, &value);
  }
}

void WriteReportLine(std::FILE* report, const std::string& objectName,
                     std::span<const uint8_t> record) {
  if (report == nullptr) return;
  RecordTexts texts = DescribeRecord(record);
  std::fprintf(report, "%s ", objectName.c_str());
  std::fprintf(report, "%s %s\n", texts.category.c_str(), texts.detail.c_str());
}

struct RecordKind {
  int32_t type = 0;
  int32_t subtype = 0;
};

RecordKind KindOf(std::span<const uint8_t> record) {
  return RecordKind{rq::ReadInt32(record, 0).value_or(0), rq::ReadInt32(record, 4).value_or(0)};
}

std::span<const uint8_t> Payload(std::span<const uint8_t> record) {
  return record.size() < rq::kRecordHeaderSize ? std::span<const uint8_t>()
                                               : record.subspan(rq::kRecordHeaderSize);
}

// SET, DEL and RPT over the stored records similar to the current one.
void ApplyCommand(EditContext& ctx, const std::string& objectName, rq::AOTStream& stream,
                  const std::vector<uint8_t>& current) {
  RunSettings& settings = ctx.settings;
  RecordKind kind = KindOf(current);
  bool found = false;
  int32_t replacePosition = rq::kNoRecord;
  int32_t position = stream.Find(kind.type, kind.subtype);
  while (position != rq::kNoRecord) {
    std::span<const uint8_t> stored = stream.RecordAt(position);
    if (stored.empty()) break;
    if (IsSimilar(settings, stored, current)) {
      if (settings.currentCommand == driver::kCommandSet) {
        if (settings.replaceSimilar && !found) {
          found = true;
          replacePosition = position;
        }
      } else if (settings.currentCommand == driver::kCommandDel) {
        if (!settings.zen6Mode && !settings.zen7Mode && stream.Delete(position)) {
          position = stream.Find(kind.type, kind.subtype, position);
          continue;
        }
      } else if (settings.currentCommand == driver::kCommandRpt) {
        WriteReportLine(settings.reportFile, objectName, stored);
      }
    }
    position = stream.Find(kind.type, kind.subtype,
                           position + static_cast<int32_t>(stored.size()));
  }
  if (settings.currentCommand != driver::kCommandSet) return;

  int32_t length = static_cast<int32_t>(current.size());
  std::string message;
  if (found) {
    std::span<const uint8_t> stored = stream.RecordAt(replacePosition);
    if (static_cast<int32_t>(stored.size()) == length) {
      stream.Replace(replacePosition, kind.type, kind.subtype, length, Payload(current));
    } else {
      stream.ReplaceResized(replacePosition, kind.type, kind.subtype, length, Payload(current));
    }
    message = "Replaced AOT Record";
  } else {
    settings.lastRecordNumber = stream.GetLast();
    if (stream.Add(kind.type, kind.subtype, length, Payload(current))) {
      message = "Added AOT Record as number " + std::to_string(settings.lastRecordNumber);
      if (settings.zen7Mode) {
        FixInventoryTree(ctx, objectName);
        int32_t group = stream.Find(rq::Group, rq::kGroupSubtypeRequirements);
        std::span<uint8_t> bytes = MutableBytes(stream);
        std::optional<int32_t> members =
            group == rq::kNoRecord ? std::nullopt : rq::ReadInt32(bytes, group + 12);
        if (members) {
          rq::WriteInt32(bytes, group + 12,
                         static_cast<int32_t>(static_cast<uint32_t>(*members) + 1));
        } else if (settings.debugLogging) {
          ctx.log.WriteDirect("Displatch() Cannot find group object");
        }
      }
    }
  }
  if (settings.debugLogging && !message.empty()) ctx.log.Write("Dispatch()", message);
}

// Gives an empty "App:Registry Settings Always" stream its header.
void PrepareRegistryAlways(EditContext& ctx, const std::string& objectName,
                           rq::AOTStream& stream) {
  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, kRegistryAlwaysAttribute);
  if (descriptor == nullptr) return;
  if (ReadWholeStream(*descriptor, stream) == 0) {
    if (ctx.settings.debugLogging) {
      ctx.log.WriteDirect("\nCreating App:Registry Settings Always because it does not exist\n");
    }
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
  if (KindOf(record).type != rq::Macro) return copy;
  std::optional<rq::CountedString> name = rq::ReadCountedString(record, rq::kPayloadOffset);
  if (!name) return copy;
  int64_t valueOffset = name->EndOffset();
  std::optional<rq::CountedString> value = rq::ReadCountedString(record, valueOffset);
  if (!value) return copy;

  char text[kValueTextCapacity];
  rq::CountedStringToText(record, valueOffset, text, sizeof text);
  size_t textLength = std::strlen(text);
  if (std::strstr(text, oldText.c_str()) == nullptr) return copy;
  if (ReplaceText(text, sizeof text, oldText.c_str(), newText.c_str()) == nullptr) return copy;

  // Value bytes behind a zero byte inside the value are kept behind the text.
  size_t charsStart = static_cast<size_t>(valueOffset + 4);
  size_t oldEnd = std::min(charsStart + static_cast<size_t>(value->storedCount & 0xFF),
                           record.size());
  size_t keptStart = std::min(charsStart + textLength, oldEnd);
  size_t newValueLength = std::strlen(text) + (oldEnd - keptStart);
  if (newValueLength > 255) return copy;

  std::vector<uint8_t> changed(record.begin(), record.begin() + static_cast<ptrdiff_t>(charsStart));
  changed.insert(changed.end(), text, text + std::strlen(text));
  changed.insert(changed.end(), record.begin() + static_cast<ptrdiff_t>(keptStart),
                 record.begin() + static_cast<ptrdiff_t>(oldEnd));
  changed.insert(changed.end(), record.begin() + static_cast<ptrdiff_t>(oldEnd), record.end());
  rq::WriteInt32(changed, valueOffset,
                 static_cast<int32_t>((static_cast<uint32_t>(value->storedCount) & ~0xFFu) |
                                      static_cast<uint32_t>(newValueLength)));
  rq::WriteInt32(changed, 8, static_cast<int32_t>(changed.size()));
  return changed;
}

}  // namespace

bool IsSimilar(const RunSettings& settings, std::span<const uint8_t> stored,
               std::span<const uint8_t> current) {
  std::optional<int32_t> storedType = rq::ReadInt32(stored, 0);
  std::optional<int32_t> storedSubtype = rq::ReadInt32(stored, 4);
  std::optional<int32_t> type = rq::ReadInt32(current, 0);
  std::optional<int32_t> subtype = rq::ReadInt32(current, 4);
  if (!storedType || !storedSubtype || !type || !subtype) return false;
  if (*storedType != *type || *storedSubtype != *subtype) return false;
  if (settings.currentCommand == driver::kCommandRpt && !settings.strictCompare) return true;
  switch (*type) {
    case rq::RegistryValue:
      return SameStrings(stored, current, 20, true);
    case rq::RegistryKey:
      return SameStrings(stored, current, 16, false);
    case rq::Macro:
      return SameStrings(stored, current, 12, false);
    case rq::OsRequirement:
      return SameLowByte(stored, current, 12) && SameLowByte(stored, current, 20);
    case rq::MemoryRequirement:
    case rq::CpuRequirement:
      return SameLowByte(stored, current, 12);
    case rq::DiskRequirement:
      return SameLowByte(stored, current, 12) && SameStrings(stored, current, 24, false);
    case rq::EnvVarRequirement:
      return SameStrings(stored, current, 20, false);
    case rq::RegistryRequirement:
      return SameStrings(stored, current, 24, *subtype == 3);
    case rq::TerminalServerRequirement:
      return true;
    default:
      return false;
  }
}

char* ReplaceText(char* text, size_t capacity, const char* oldText, const char* newText) {
  char* at = std::strstr(text, oldText);
  if (at == nullptr) return text;
  size_t textLength = std::strlen(text);
  size_t oldLength = std::strlen(oldText);
  size_t newLength = std::strlen(newText);
  if (textLength - oldLength + newLength + 1 > capacity) return nullptr;
  std::memmove(at + newLength, at + oldLength, std::strlen(at + oldLength) + 1);
  std::memcpy(at, newText, newLength);
  return at + newLength;
}

bool Dispatch(EditContext& ctx, const std::string& objectName) {
  RunSettings& settings = ctx.settings;
  rq::AOTStream stream;
  if (settings.currentCategory == driver::kCategoryOs && settings.currentRecord) {
    UpdatePlatform(ctx, objectName, *settings.currentRecord);
  }
  if (settings.debugLogging) ctx.log.Write("Dispatch()", "Modifying object: " + objectName);

  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, settings.streamAttributeName);
  if (descriptor == nullptr) return false;
  int64_t read = ReadWholeStream(*descriptor, stream);
  if (read < 0) {
    descriptor->Close();
    return false;
  }
  if (read == 0) {
    std::optional<int32_t> group;
    if (settings.zen7Mode) group = rq::kGroupSubtypeRequirements;
    StartEmptyStream(*descriptor, stream, group, kRequirementGroupCount);
  }
  if (stream.length == 0) {
    descriptor->Close();
  } else {
    if (settings.debugLogging) {
      ctx.log.WriteDirectf("\n%s length: %d", objectName.c_str(), stream.length);
      HexDump(stream.Bytes(), DirectLogSink(ctx.log));
      ListRecords(stream.Bytes(), DirectLogSink(ctx.log));
    }
    if (!settings.currentRecord) {
      descriptor->Close();
      return true;
    }
    ApplyCommand(ctx, objectName, stream, *settings.currentRecord);
    if (settings.debugLogging) HexDump(stream.Bytes(), DirectLogSink(ctx.log));
    WriteBackAndClose(*descriptor, stream);
  }
  if (settings.currentCategory == driver::kCategoryRegKey) {
    PrepareRegistryAlways(ctx, objectName, stream);
  }
  return true;
}

bool DispatchChg(EditContext& ctx, const std::string& objectName) {
  RunSettings& settings = ctx.settings;
  rq::AOTStream stream;
  if (settings.debugLogging) ctx.log.Write("DispatchChg()", "Modifying object: " + objectName);

  std::unique_ptr<StreamDescriptor> descriptor =
      OpenStream(ctx, objectName, settings.streamAttributeName);
  if (descriptor == nullptr) return false;
  int64_t read = ReadWholeStream(*descriptor, stream);
  if (read < 0) {
    descriptor->Close();
    return false;
  }
  if (read == 0) StartEmptyStream(*descriptor, stream, std::nullopt, 0);
  if (stream.length == 0) {
    descriptor->Close();
    return true;
  }
  if (settings.debugLogging) {
    ctx.log.WriteDirectf("\n%s length: %d", objectName.c_str(), stream.length);
    HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  }

  // Every similar macro is changed, removed, and appended again in its
  // original order, so that none is lost.
  std::vector<std::vector<uint8_t>> changed;
  if (settings.currentRecord && settings.currentCommand == driver::kCommandChg) {
    const std::vector<uint8_t>& current = *settings.currentRecord;
    RecordKind kind = KindOf(current);
    int32_t position = stream.Find(kind.type, kind.subtype);
    while (position != rq::kNoRecord) {
      std::span<const uint8_t> stored = stream.RecordAt(position);
      if (stored.empty()) break;
      if (IsSimilar(settings, stored, current)) {
        std::vector<uint8_t> copy = ChangedMacro(stored, settings.chgOldText, settings.chgNewText);
        if (stream.Delete(position)) {
          changed.push_back(std::move(copy));
          position = stream.Find(kind.type, kind.subtype, position);
          continue;
        }
      }
      position = stream.Find(kind.type, kind.subtype,
                             position + static_cast<int32_t>(stored.size()));
    }
  }
  for (const std::vector<uint8_t>& record : changed) {
    RecordKind kind = KindOf(record);
    stream.Add(kind.type, kind.subtype, static_cast<int32_t>(record.size()), Payload(record));
  }

  if (settings.debugLogging) HexDump(stream.Bytes(), DirectLogSink(ctx.log));
  WriteBackAndClose(*descriptor, stream);
  return true;
}

}  // namespace quorbix::editing
