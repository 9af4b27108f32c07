// Which stored records a request's record stands for: SET replaces the first
// similar record, DEL removes every one, RPT reports every one and CHG MACRO
// changes every one.
#ifndef QUORBIX_EDITING_SIMILARITY_H_
#define QUORBIX_EDITING_SIMILARITY_H_

#include <cstdint>
#include <span>

#include "editing/request.h"

namespace quorbix::editing {

// True when the stored record counts as similar to the current one: same
// type and subtype, and then (unless RPT with -c, which takes every record of
// the type and subtype) when the similarity keys of the category that stores
// that kind of record are equal in both (category_table.h): numbers on their
// low 8 bits, counted strings equal in count and bytes ignoring the case of
// A-Z, a zero byte common to both ending the comparison. Records of a type
// no category stores are never similar. A key that does not lie inside its
// record makes the records dissimilar.
bool IsSimilar(const Request& request, std::span<const uint8_t> stored,
               std::span<const uint8_t> current);

}  // namespace quorbix::editing

#endif  // QUORBIX_EDITING_SIMILARITY_H_
