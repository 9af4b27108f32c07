#include "directory/names.h"

#include <array>
#include <cstddef>

#include "base/ascii.h"
#include "directory/tool_attributes.h"

namespace quorbix::directory {
namespace {

using base::AsciiLower;
using base::EqualsIgnoringCase;

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Naming types with an NDS spelling other than the upper-cased LDAP name, or
// that a DN may give by OID. Any other type is a keystring (a letter, then
// letters, digits and '-') whose NDS form is the upper-cased LDAP name.
struct DnType {
  std::string_view nds;
  std::string_view ldap;
  std::string_view oid;
};
constexpr std::array<DnType, 8> kDnTypes = {{
    {"CN", "cn", "2.5.4.3"},
    {"OU", "ou", "2.5.4.11"},
    {"O", "o", "2.5.4.10"},
    {"C", "c", "2.5.4.6"},
    {"L", "l", "2.5.4.7"},
    {"S", "st", "2.5.4.8"},
    {"DC", "dc", "0.9.2342.19200300.100.1.25"},
    {"UID", "uid", "0.9.2342.19200300.100.1.1"},
}};

bool IsKeystring(std::string_view text) {
  if (text.empty() || !((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    return false;
  }
  for (const char c : text) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (!letter && !(c >= '0' && c <= '9') && c != '-') return false;
  }
  return true;
}

// The NDS (upper-case) form of a naming type written in a DN or an NDS name:
// by table (st and ST are S), else the upper-cased keystring; empty for
// anything else (an unknown OID has no NDS form: its dots would split it).
std::string NdsType(std::string_view text) {
  for (const DnType& type : kDnTypes) {
    if (EqualsIgnoringCase(text, type.ldap) || EqualsIgnoringCase(text, type.nds) ||
        text == type.oid) {
      return std::string(type.nds);
    }
  }
  // "dn" names the record itself in LDIF and "changetype" makes it a change
  // record, so no entry may be named by either: its naming attribute could
  // not be written as an attribute line that reads back.
  if (EqualsIgnoringCase(text, "dn") || EqualsIgnoringCase(text, "changetype")) {
    return std::string();
  }
  return IsKeystring(text) ? base::AsciiUppered(text) : std::string();
}

std::string LdapType(std::string_view ndsType) {
  for (const DnType& type : kDnTypes) {
    if (type.nds == ndsType) return std::string(type.ldap);
  }
  return base::AsciiLowered(ndsType);
}

// The class and naming attribute names with their LDAP names (the tool's
// own attributes are in tool_attributes.h).
struct KnownName {
  std::string_view nds;
  std::string_view ldap;
};
constexpr std::array<KnownName, 12> kKnownNames = {{
    {"App:Application", "appApplication"},
    {"Object Class", "objectClass"},
    {"Organizational Unit", "organizationalUnit"},
    {"Organization", "organization"},
    {"User", "user"},
    {"userPassword", "userPassword"},
    {"CN", "cn"},
    {"OU", "ou"},
    {"O", "o"},
    {"C", "c"},
    {"L", "l"},
    {"S", "st"},
}};

// Removes the NDS escapes of one value; nullopt for a dangling '\'.
std::optional<std::string> UnescapeNds(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      if (++i == raw.size()) return std::nullopt;
    }
    out.push_back(raw[i]);
  }
  return out;
}

// Position of the first '=' not preceded by an escape, or npos.
size_t FindUnescapedEquals(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\') {
      ++i;
    } else if (raw[i] == '=') {
      return i;
    }
  }
  return std::string_view::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsDnSpecial(char c) {
  switch (c) {
    case ' ': case '"': case '#': case '+': case ',': case ';':
    case '<': case '=': case '>': case '\\':
      return true;
    default:
      return false;
  }
}

std::string EscapeDnValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() + 8);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const auto byte = static_cast<unsigned char>(c);
    const bool leading = i == 0 && (c == ' ' || c == '#');
    const bool trailing = i + 1 == value.size() && c == ' ';
    if (byte < 0x20 || byte == 0x7F) {
      out.push_back('\\');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
      continue;
    }
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';': case '=':
        out.push_back('\\');
        break;
      default:
        if (leading || trailing) out.push_back('\\');
        break;
    }
    out.push_back(c);
  }
  return out;
}

// One attribute value of a DN, from `pos` up to the next unescaped ','.
// Leaves `pos` on that ',' (or at the end). nullopt for a malformed value.
std::optional<std::string> ParseDnValue(std::string_view dn, size_t& pos) {
  while (pos < dn.size() && dn[pos] == ' ') ++pos;
  if (pos < dn.size() && (dn[pos] == '#' || dn[pos] == '"')) {
    return std::nullopt;   // BER-encoded and quoted values are not names here
  }
  std::string value;
  size_t keep = 0;   // length up to the last escaped character
  while (pos < dn.size() && dn[pos] != ',') {
    const char c = dn[pos];
    if (c == '\\') {
      if (pos + 1 >= dn.size()) return std::nullopt;
      const int high = HexDigit(dn[pos + 1]);
      const int low = pos + 2 < dn.size() ? HexDigit(dn[pos + 2]) : -1;
      if (high >= 0 && low >= 0) {
        value.push_back(static_cast<char>(high * 16 + low));
        pos += 3;
      } else if (IsDnSpecial(dn[pos + 1])) {
        value.push_back(dn[pos + 1]);
        pos += 2;
      } else {
        return std::nullopt;
      }
      keep = value.size();
      continue;
    }
    if (c == '+' || c == '"') return std::nullopt;   // multi-valued RDNs have no NDS form here
    value.push_back(c);
    ++pos;
  }
  size_t end = value.size();
  while (end > keep && value[end - 1] == ' ') --end;
  value.resize(end);
  return value;
}

}  // namespace

std::optional<std::vector<NameComponent>> ParseNdsName(std::string_view name) {
  // A leading dot marks a name given from [Root]; the tool's context is always
  // [Root], so it changes nothing.
  if (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return std::nullopt;

  std::vector<std::string_view> raws;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      raws.push_back(name.substr(start, i - start));
      start = i + 1;
    } else if (name[i] == '\\') {
      if (i + 1 == name.size()) return std::nullopt;
      ++i;
    }
  }

  std::vector<NameComponent> components;
  components.reserve(raws.size());
  for (size_t i = 0; i < raws.size(); ++i) {
    std::string_view raw = raws[i];
    if (raw.empty()) return std::nullopt;
    // An untyped component is CN first (or alone), O last, OU between.
    std::string type = raws.size() == 1 || i == 0 ? "CN" : i + 1 == raws.size() ? "O" : "OU";
    const size_t equals = FindUnescapedEquals(raw);
    if (equals != std::string_view::npos) {
      type = NdsType(TrimBlanks(raw.substr(0, equals)));
      if (type.empty()) return std::nullopt;
      raw = raw.substr(equals + 1);
    }
    std::optional<std::string> value = UnescapeNds(raw);
    if (!value || value->empty()) return std::nullopt;
    components.push_back(NameComponent{std::move(type), std::move(*value)});
  }
  return components;
}

std::string FormatNdsName(const std::vector<NameComponent>& components) {
  std::string out;
  for (size_t i = 0; i < components.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += base::AsciiUppered(components[i].type);
    out.push_back('=');
    for (char c : components[i].value) {
      if (c == '.' || c == '=' || c == '+' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> CanonicalNdsName(std::string_view name) {
  std::optional<std::vector<NameComponent>> components = ParseNdsName(name);
  if (!components) return std::nullopt;
  return FormatNdsName(*components);
}

std::optional<std::string> NdsToDn(std::string_view ndsName) {
  std::optional<std::vector<NameComponent>> components = ParseNdsName(ndsName);
  if (!components) return std::nullopt;
  std::string dn;
  for (size_t i = 0; i < components->size(); ++i) {
    const NameComponent& component = (*components)[i];
    if (i > 0) dn.push_back(',');
    dn += LdapType(component.type);
    dn.push_back('=');
    dn += EscapeDnValue(component.value);
  }
  return dn;
}

std::optional<std::string> DnToNds(std::string_view dn) {
  // Written straight into the NDS form, component by component: every search
  // result name passes through here.
  std::string out;
  out.reserve(dn.size() + 4);
  size_t pos = 0;
  while (true) {
    const size_t equals = dn.find('=', pos);
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view typeText = TrimBlanks(dn.substr(pos, equals - pos));
    const std::string type = NdsType(typeText);
    if (type.empty()) return std::nullopt;
    pos = equals + 1;
    std::optional<std::string> value = ParseDnValue(dn, pos);
    if (!value || value->empty()) return std::nullopt;
    if (!out.empty()) out.push_back('.');
    out += type;
    out.push_back('=');
    for (const char c : *value) {
      if (c == '.' || c == '=' || c == '+' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    if (pos == dn.size()) break;
    ++pos;   // the ','
  }
  return out;
}

std::string LoginNameToNds(std::string_view typed) {
  bool comma = false;
  for (size_t i = 0; i < typed.size(); ++i) {
    if (typed[i] == '\\') {
      ++i;
    } else if (typed[i] == ',') {
      comma = true;
      break;
    }
  }
  if (comma) {
    if (std::optional<std::string> nds = DnToNds(typed)) return *nds;
  }
  return std::string(typed);
}

std::string LdapAttributeName(std::string_view ndsAttribute) {
  if (const ToolAttribute* tool = FindToolAttribute(ndsAttribute)) return std::string(tool->ldap);
  for (const KnownName& known : kKnownNames) {
    if (EqualsIgnoringCase(known.nds, ndsAttribute)) return std::string(known.ldap);
  }
  std::string out;
  bool allUpper = true;
  for (char c : ndsAttribute) {
    if (c == ':' || c == ' ') continue;
    if (c >= 'a' && c <= 'z') allUpper = false;
    out.push_back(c);
  }
  if (allUpper) return base::AsciiLowered(out);
  if (!out.empty()) out[0] = AsciiLower(out[0]);
  return out;
}

std::string NdsAttributeName(std::string_view ldapAttribute) {
  if (const ToolAttribute* tool = FindToolAttributeByLdapName(ldapAttribute)) {
    return std::string(tool->nds);
  }
  for (const KnownName& known : kKnownNames) {
    if (EqualsIgnoringCase(known.ldap, ldapAttribute)) return std::string(known.nds);
  }
  return std::string(ldapAttribute);
}

}  // namespace quorbix::directory
