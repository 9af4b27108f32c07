/*
 * Decides whether a stored record stands for the same thing as a request's record. It first
 * matches type and subtype, then compares the similarity keys listed for the category that stores
 * that kind of record. Keys are read with the catalogue's field readers, whose empty result for a
 * field outside its record counts as a mismatch, while a key of kind kNone imposes nothing.
 */
#include "editing/similarity.h"

#include <optional>

#include "base/ascii.h"
#include "editing/category_table.h"
#include "requirements/byte_codec.h"
#include "requirements/record_catalogue.h"

namespace quorbix::editing {
namespace {

namespace rq = quorbix::requirements;

bool SameCountedString(const std::optional<rq::CountedString>& a,
                       const std::optional<rq::CountedString>& b) {
  // An unreadable string on either side never matches, not even another unreadable one.
  if (!a || !b) return false;
  // The stored counts need only agree on their low 8 bits; the text lengths must then be equal as
  // well.
  if ((a->storedCount & 0xFF) != (b->storedCount & 0xFF)) return false;
  if (a->text.size() != b->text.size()) return false;
  for (size_t i = 0; i < a->text.size(); ++i) {
    char x = base::AsciiLower(a->text[i]);
    if (x != base::AsciiLower(b->text[i])) return false;
    // Reached only when both bytes are zero, so a zero byte shared at the same place ends the
    // comparison as a match: "A\0x" and "a\0y" agree.
    if (x == '\0') return true;
  }
  return true;
}

bool SameKey(std::span<const uint8_t> stored, std::span<const uint8_t> current, rq::Field key) {
  switch (key.kind) {
    case rq::FieldKind::kInt32: {
      std::optional<int32_t> a = rq::ReadInt32Field(stored, key);
      std::optional<int32_t> b = rq::ReadInt32Field(current, key);
      // Both values must be present; 0x140 and 0x40 agree because both have the low byte 0x40.
      return a && b && (*a & 0xFF) == (*b & 0xFF);
    }
    case rq::FieldKind::kCounted:
      return SameCountedString(rq::ReadCountedField(stored, key),
                               rq::ReadCountedField(current, key));
    case rq::FieldKind::kNone:
      break;
  }
  return true;
}

}  // namespace

bool IsSimilar(const Request& request, std::span<const uint8_t> stored,
               std::span<const uint8_t> current) {
  using rq::RecordHeaderFields;
  std::optional<int32_t> storedType = rq::ReadInt32Field(stored, RecordHeaderFields::kType);
  std::optional<int32_t> storedSubtype = rq::ReadInt32Field(stored, RecordHeaderFields::kSubtype);
  std::optional<int32_t> type = rq::ReadInt32Field(current, RecordHeaderFields::kType);
  std::optional<int32_t> subtype = rq::ReadInt32Field(current, RecordHeaderFields::kSubtype);
  if (!storedType || !storedSubtype || !type || !subtype) return false;
  if (*storedType != *type || *storedSubtype != *subtype) return false;
  // RPT with -c skips only the key comparison; the type and subtype check above still applies.
  if (request.command == kCommandRpt && !request.switches.strictCompare) return true;
  const CategoryRow* row = CategoryOfRecord(*type, *subtype);
  // A type and subtype that no category stores is never similar, even to an identical record.
  if (row == nullptr) return false;
  // An empty key list leaves any two records of the same type and subtype similar.
  for (const rq::Field& key : row->similarityKeys) {
    if (!SameKey(stored, current, key)) return false;
  }
  return true;
}

}  // namespace quorbix::editing
