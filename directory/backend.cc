#include "directory/backend.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace quorbix::directory {
namespace {

struct KnownAttribute {
  std::string_view name;
  int32_t syntax;
};

constexpr std::array<KnownAttribute, 8> kKnownAttributes = {{
    {"App:Platform", kSyntaxInteger},
    {"App:Inventory", kSyntaxStream},
    {"zenappInventory", kSyntaxStream},
    {"App:Macros", kSyntaxStream},
    {"App:Registry Settings", kSyntaxStream},
    {"App:Registry Settings Always", kSyntaxStream},
    {"zenappInventoryTree", kSyntaxStream},
    {"Object Class", kSyntaxClassName},
}};

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

int32_t SyntaxOf(std::string_view attribute) {
  for (const KnownAttribute& known : kKnownAttributes) {
    if (EqualIgnoringCase(known.name, attribute)) return known.syntax;
  }
  return kSyntaxCaseIgnoreString;
}

}  // namespace quorbix::directory
