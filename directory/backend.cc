/*
 * The tool's known attributes take their listed syntax, a case-ignored "Object Class" gets the
 * class-name syntax, and any other name is a case-ignoring string.
 */
#include "directory/backend.h"

#include "base/ascii.h"

namespace quorbix::directory {

int32_t SyntaxOf(std::string_view attribute) {
  if (const ToolAttribute* tool = FindToolAttribute(attribute)) return tool->syntax;
  if (base::EqualsIgnoringCase(attribute, "Object Class")) return kSyntaxClassName;
  return kSyntaxCaseIgnoreString;
}

}  // namespace quorbix::directory
