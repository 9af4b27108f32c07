// The tool's own attributes, written once: the directory's (NDS) name, the
// LDAP and LDIF name, and the syntax the schema gives each. Every backend, the
// name mapping, LDIF and the editing code take their names from here.
//
//   attribute                      LDAP name                   syntax
//   App:Platform                   appPlatform                 integer (8)
//   App:Inventory                  appInventory                stream (21)
//   zenappInventory                zenappInventory             stream
//   App:Macros                     appMacros                   stream
//   App:Registry Settings          appRegistrySettings         stream
//   App:Registry Settings Always   appRegistrySettingsAlways   stream
//   zenappInventoryTree            zenappInventoryTree         stream
//
// All of them hold at most one value. Names compare ignoring ASCII case.
#ifndef QUORBIX_DIRECTORY_TOOL_ATTRIBUTES_H_
#define QUORBIX_DIRECTORY_TOOL_ATTRIBUTES_H_

#include <array>
#include <cstdint>
#include <string_view>

namespace quorbix::directory {

// Attribute syntaxes of the directory. Stored in store files: never renumber.
enum Syntax : int32_t {
  kSyntaxCaseIgnoreString = 3,
  kSyntaxInteger = 8,
  kSyntaxClassName = 20,
  kSyntaxStream = 21,
};

inline constexpr std::string_view kAttributePlatform = "App:Platform";
inline constexpr std::string_view kAttributeInventory = "App:Inventory";
inline constexpr std::string_view kAttributeZenInventory = "zenappInventory";
inline constexpr std::string_view kAttributeMacros = "App:Macros";
inline constexpr std::string_view kAttributeRegistrySettings = "App:Registry Settings";
inline constexpr std::string_view kAttributeRegistrySettingsAlways =
    "App:Registry Settings Always";
inline constexpr std::string_view kAttributeInventoryTree = "zenappInventoryTree";

struct ToolAttribute {
  std::string_view nds;
  std::string_view ldap;
  int32_t syntax;
};

inline constexpr std::array<ToolAttribute, 7> kToolAttributes = {{
    {kAttributePlatform, "appPlatform", kSyntaxInteger},
    {kAttributeInventory, "appInventory", kSyntaxStream},
    {kAttributeZenInventory, "zenappInventory", kSyntaxStream},
    {kAttributeMacros, "appMacros", kSyntaxStream},
    {kAttributeRegistrySettings, "appRegistrySettings", kSyntaxStream},
    {kAttributeRegistrySettingsAlways, "appRegistrySettingsAlways", kSyntaxStream},
    {kAttributeInventoryTree, "zenappInventoryTree", kSyntaxStream},
}};

// The row whose NDS name is `ndsName` (ASCII case ignored); nullptr for any
// other name.
const ToolAttribute* FindToolAttribute(std::string_view ndsName);
// The row whose LDAP name is `ldapName` (ASCII case ignored); nullptr for any
// other name.
const ToolAttribute* FindToolAttributeByLdapName(std::string_view ldapName);

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_TOOL_ATTRIBUTES_H_
