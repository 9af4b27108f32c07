/*
 * Builds the stored form of a value for a syntax, and reads the one two-term search filter into a
 * query; QueryFromFilter writes the query only after both terms have matched.
 */
#include "directory/client_buffers.h"

#include "base/ascii.h"

namespace quorbix::directory {

using base::EqualsIgnoringCase;

AttributeValue Normalised(int32_t syntax, const AttributeValue& value) {
  AttributeValue out = value;
  out.syntax = syntax;
  if (syntax == kSyntaxInteger) {
    out.data.clear();
  } else {
    out.integer = 0;
  }
  return out;
}

bool QueryFromFilter(const Filter& filter, SearchQuery* query) {
  const std::vector<Filter::Token>& t = filter.tokens;
  // Eight tokens means two three-token terms, AND at 3 and END at 7; isTerm reads at to at+2, so
  // each index stays below 8.
  if (t.size() != 8) return false;
  auto isTerm = [&t](size_t at) {
    return t[at].token == kTokenAttributeName && t[at].value && t[at + 1].token == kTokenEquals &&
           t[at + 2].token == kTokenAttributeValue && t[at + 2].value;
  };
  if (!isTerm(0) || t[3].token != kTokenAnd || !isTerm(4) || t[7].token != kTokenEnd) {
    return false;
  }
  std::optional<std::string> objectClass;
  std::optional<std::string> pattern;
  for (size_t at : {size_t{0}, size_t{4}}) {
    const std::string& attribute = *t[at].value;
    // The !objectClass and !pattern checks reject a filter that names the same attribute twice, so
    // both optionals are set once the loop ends.
    if (EqualsIgnoringCase(attribute, "Object Class") && !objectClass) {
      objectClass = *t[at + 2].value;
    } else if (EqualsIgnoringCase(attribute, "CN") && !pattern) {
      pattern = *t[at + 2].value;
    } else {
      return false;
    }
  }
  query->objectClass = *objectClass;
  query->namePattern = *pattern;
  return true;
}

}  // namespace quorbix::directory
