/*
 * Looks up a row of the constant kToolAttributes table by either of its names, scanning linearly
 * with ASCII case ignored. The pointer returned stays valid for the program's life.
 */
#include "directory/tool_attributes.h"

#include "base/ascii.h"

namespace quorbix::directory {

const ToolAttribute* FindToolAttribute(std::string_view ndsName) {
  for (const ToolAttribute& attribute : kToolAttributes) {
    if (base::EqualsIgnoringCase(attribute.nds, ndsName)) return &attribute;
  }
  return nullptr;
}

const ToolAttribute* FindToolAttributeByLdapName(std::string_view ldapName) {
  for (const ToolAttribute& attribute : kToolAttributes) {
    if (base::EqualsIgnoringCase(attribute.ldap, ldapName)) return &attribute;
  }
  return nullptr;
}

}  // namespace quorbix::directory
