/*
 * Table-driven tests for the conversions in names.h: parsing and canonicalizing NDS names, NDS
 * names to DNs and back, login names, and attribute names. Each row pairs an input with an
 * expected result rendered by Show, so one EXPECT_EQ compares strings and a failure prints the
 * input. Two tests send special-character values and every naming type through NdsToDn and then
 * DnToNds, and expect the starting NDS name back.
 */
#include "directory/names.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorbix::directory {
namespace {

// The quotes tell an empty result ("") apart from a failed one (nullopt).
std::string Show(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : "nullopt";
}

// Values are shown unescaped, so "CN=a\\.b" appears as [CN|a.b].
std::string Show(const std::optional<std::vector<NameComponent>>& components) {
  if (!components) return "nullopt";
  std::string out;
  for (const NameComponent& component : *components) {
    out += "[" + component.type + "|" + component.value + "]";
  }
  return out;
}

// Untyped components take CN first or alone, O last and OU between, so "App1.Apps.East.NYC" gives
// one CN, two OUs and one O. Only the first unescaped '=' splits type from value, so "CN=a=b" has
// value "a=b". A ',' is ordinary inside an NDS value.
TEST(NamesTest, ParseNdsName) {
  struct Row {
    const char* input;
    const char* expected;   // components as [TYPE|value], or "nullopt"
  };
  // A trailing dot or ".." leaves an empty component, giving nullopt. "9x" and "C N" fail the
  // keystring rule: a leading letter, then letters, digits or '-'. "DN" is refused outright, and a
  // trailing '\' dangles.
  const Row rows[] = {
      {"CN=App1.OU=Apps.O=NYC", "[CN|App1][OU|Apps][O|NYC]"},
      {"cn=App1.ou=Apps.o=NYC", "[CN|App1][OU|Apps][O|NYC]"},
      {"Cn=a.oU=b.O=c", "[CN|a][OU|b][O|c]"},
      {"C=US", "[C|US]"},
      {"L=Here.S=Utah.C=US", "[L|Here][S|Utah][C|US]"},
      {"O=NYC", "[O|NYC]"},
      {".CN=admin.O=NYC", "[CN|admin][O|NYC]"},
      {"admin.NYC", "[CN|admin][O|NYC]"},
      {"admin", "[CN|admin]"},
      {"App1.Apps.East.NYC", "[CN|App1][OU|Apps][OU|East][O|NYC]"},
      {"admin.O=NYC", "[CN|admin][O|NYC]"},
      {"CN=a\\.b.O=NYC", "[CN|a.b][O|NYC]"},
      {"CN=a\\=b\\+c\\\\d.O=x", "[CN|a=b+c\\d][O|x]"},
      {"CN=a=b.O=x", "[CN|a=b][O|x]"},
      {"CN=with blank.O=x", "[CN|with blank][O|x]"},
      {"CN=a,b.O=x", "[CN|a,b][O|x]"},
      {"", "nullopt"},
      {".", "nullopt"},
      {"CN=a..O=x", "nullopt"},
      {"CN=a.O=x.", "nullopt"},
      {"CN=.O=x", "nullopt"},
      {"UID=jdoe.OU=People.DC=example.DC=com", "[UID|jdoe][OU|People][DC|example][DC|com]"},
      {"dc=a.O=x", "[DC|a][O|x]"},
      {"ST=Utah.C=US", "[S|Utah][C|US]"},
      {"x-Custom9=v.O=x", "[X-CUSTOM9|v][O|x]"},
      {"9x=a.O=x", "nullopt"},
      {"DN=a.O=x", "nullopt"},
      {"C N=a.O=x", "nullopt"},
      {"C_N=a.O=x", "nullopt"},
      {"=a.O=x", "nullopt"},
      {"CN=a\\", "nullopt"},
      {"CN=a.O=x\\", "nullopt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Show(ParseNdsName(row.input)), row.expected) << "input: " << row.input;
  }
}

// Canonicalizing is parse then format. An escape before an ordinary character is dropped ("a\\x"
// becomes "ax"), and a bare '=' or '+' inside a value is given a backslash.
TEST(NamesTest, CanonicalNdsName) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"cn=App1.ou=Apps.o=NYC", "\"CN=App1.OU=Apps.O=NYC\""},
      {"admin.NYC", "\"CN=admin.O=NYC\""},
      {"App1.Apps.NYC", "\"CN=App1.OU=Apps.O=NYC\""},
      {"cn=a\\.b.o=x", "\"CN=a\\.b.O=x\""},
      {"CN=a=b.O=x", "\"CN=a\\=b.O=x\""},
      {"CN=a+b.O=x", "\"CN=a\\+b.O=x\""},
      {"CN=a\\x.O=x", "\"CN=ax.O=x\""},
      {"bad..name", "nullopt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Show(CanonicalNdsName(row.input)), row.expected) << "input: " << row.input;
  }
}

TEST(NamesTest, FormatEscapesSpecials) {
  EXPECT_EQ(FormatNdsName({{"cn", "a.b=c+d\\e"}, {"o", "x"}}), "CN=a\\.b\\=c\\+d\\\\e.O=x");
}

// In a DN, '.' needs no escape, while ',', '+', '"', '\\', '<', '>', ';' and '=' always take one.
// '#' takes one only at the start and a blank only at either end. A control character becomes two
// hex digits, so a tab is \09.
TEST(NamesTest, NdsToDn) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"CN=App1.OU=Apps.O=NYC", "\"cn=App1,ou=Apps,o=NYC\""},
      {"admin.NYC", "\"cn=admin,o=NYC\""},
      {"L=Here.S=Utah.C=US", "\"l=Here,st=Utah,c=US\""},
      {"UID=jdoe.OU=People.DC=example.DC=com", "\"uid=jdoe,ou=People,dc=example,dc=com\""},
      {"CN=admin.DC=example.DC=com", "\"cn=admin,dc=example,dc=com\""},
      {"ST=Utah.C=US", "\"st=Utah,c=US\""},
      {"X-CUSTOM=v.DC=com", "\"x-custom=v,dc=com\""},
      {"CN=a\\.b.O=x", "\"cn=a.b,o=x\""},
      {"CN=a,b.O=x", "\"cn=a\\,b,o=x\""},
      {"CN=a\\+b.O=x", "\"cn=a\\+b,o=x\""},
      {"CN=say \"hi\".O=x", "\"cn=say \\\"hi\\\",o=x\""},
      {"CN=a\\\\b.O=x", "\"cn=a\\\\b,o=x\""},
      {"CN=<a>;b.O=x", "\"cn=\\<a\\>\\;b,o=x\""},
      {"CN=a\\=b.O=x", "\"cn=a\\=b,o=x\""},
      {"CN=#a#.O=x", "\"cn=\\#a#,o=x\""},
      {"CN= a b .O=x", "\"cn=\\ a b\\ ,o=x\""},
      {"CN=tab\there.O=x", "\"cn=tab\\09here,o=x\""},
      {"CN=.O=x", "nullopt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Show(NdsToDn(row.input)), row.expected) << "input: " << row.input;
  }
}

TEST(NamesTest, DnToNds) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"cn=App1,ou=Apps,o=NYC", "\"CN=App1.OU=Apps.O=NYC\""},
      {"CN=App1,OU=Apps,O=NYC", "\"CN=App1.OU=Apps.O=NYC\""},
      {"cn=App1, ou=Apps, o=NYC", "\"CN=App1.OU=Apps.O=NYC\""},
      {"cn = App1 ,o=NYC", "\"CN=App1.O=NYC\""},
      {"l=Here,st=Utah,c=US", "\"L=Here.S=Utah.C=US\""},
      {"2.5.4.3=App1,2.5.4.10=NYC", "\"CN=App1.O=NYC\""},
      {"cn=a.b,o=x", "\"CN=a\\.b.O=x\""},
      {"cn=a\\,b,o=x", "\"CN=a,b.O=x\""},
      {"cn=a\\2Cb,o=x", "\"CN=a,b.O=x\""},
      {"cn=a\\2cb,o=x", "\"CN=a,b.O=x\""},
      {"cn=\\C3\\A9t\\C3\\A9,o=x", "\"CN=\xC3\xA9t\xC3\xA9.O=x\""},
      {"cn=a\\+b,o=x", "\"CN=a\\+b.O=x\""},
      {"cn=a=b,o=x", "\"CN=a\\=b.O=x\""},
      {"cn=\\ a\\ ,o=x", "\"CN= a .O=x\""},
      {"cn=\\#a,o=x", "\"CN=#a.O=x\""},
      {"cn=a+sn=b,o=x", "nullopt"},
      {"cn=#04024869,o=x", "nullopt"},
      {"cn=\"q\",o=x", "nullopt"},
      {"cn=a\\zb,o=x", "nullopt"},
      {"cn=a\\", "nullopt"},
      {"cn=a,", "nullopt"},
      {"cn=,o=x", "nullopt"},
      {"dc=example,dc=com", "\"DC=example.DC=com\""},
      {"uid=jdoe,ou=People,dc=example,dc=com", "\"UID=jdoe.OU=People.DC=example.DC=com\""},
      {"UID=jdoe,DC=com", "\"UID=jdoe.DC=com\""},
      {"0.9.2342.19200300.100.1.25=com", "\"DC=com\""},
      {"0.9.2342.19200300.100.1.1=jdoe,dc=com", "\"UID=jdoe.DC=com\""},
      {"ST=Utah,c=US", "\"S=Utah.C=US\""},
      {"serialNumber=42,dc=com", "\"SERIALNUMBER=42.DC=com\""},
      {"1.2.3.4=x,dc=com", "nullopt"},
      {"dn=example,dc=com", "nullopt"},
      {"changetype=NYC", "nullopt"},
      {"CHANGETYPE=x,dc=com", "nullopt"},
      {"c n=x,dc=com", "nullopt"},
      {"", "nullopt"},
      {"just text", "nullopt"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Show(DnToNds(row.input)), row.expected) << "input: " << row.input;
  }
}

// Each value goes into both the CN and an OU component, so escaping is checked for the leading
// component and for a middle one.
TEST(NamesTest, ValuesWithSpecialsRoundTripThroughDn) {
  const char* values[] = {"a,b", "a+b", "say \"hi\"", "back\\slash", "a=b", "a.b",
                          " lead", "trail ", "#hash", "<x>;y", ",+\"\\=.", "plain"};
  for (const char* value : values) {
    const std::string nds = FormatNdsName({{"CN", value}, {"OU", value}, {"O", "NYC"}});
    const std::optional<std::string> dn = NdsToDn(nds);
    ASSERT_TRUE(dn) << "value: " << value;
    EXPECT_EQ(Show(DnToNds(*dn)), Show(nds)) << "value: " << value << ", dn: " << *dn;
  }
}

// The inputs are already canonical (upper-case types, needed escapes only), because DnToNds always
// writes that form.
TEST(NamesTest, EveryNamingTypeRoundTrips) {
  const char* names[] = {"UID=jdoe.OU=People.DC=example.DC=com", "CN=admin.DC=example.DC=com",
                         "CN=App1.OU=Apps.L=Here.S=Utah.C=US", "DC=com",
                         "CN=a\\.b.UID=x\\=y.DC=example.DC=com"};
  for (const char* name : names) {
    const std::optional<std::string> dn = NdsToDn(name);
    ASSERT_TRUE(dn) << name;
    EXPECT_EQ(Show(DnToNds(*dn)), Show(std::optional<std::string>(name))) << *dn;
  }
}

// A DN is converted only when it has an unescaped ',' and DnToNds accepts it. "CN=a,b.O=x" has a
// comma, but "b.O" is not a valid type, so the text comes back unchanged, as the escaped-comma and
// empty rows do.
TEST(NamesTest, LoginNameTakesNdsOrDn) {
  struct Row {
    const char* typed;
    const char* expected;
  };
  const Row rows[] = {
      {"cn=admin,dc=example,dc=com", "CN=admin.DC=example.DC=com"},
      {"uid=jdoe,ou=People,dc=example,dc=com", "UID=jdoe.OU=People.DC=example.DC=com"},
      {"CN=admin.O=NYC", "CN=admin.O=NYC"},
      {"admin.NYC", "admin.NYC"},
      {"CN=a\\,b.O=x", "CN=a\\,b.O=x"},
      {"CN=a,b.O=x", "CN=a,b.O=x"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LoginNameToNds(row.typed), row.expected) << "typed: " << row.typed;
  }
}

// Every row is checked both ways, so each pair must map back exactly. Names outside the class and
// naming-attribute table, such as App:Platform, depend on the tool's attribute lookup.
TEST(NamesTest, LdapAttributeNames) {
  struct Row {
    const char* nds;
    const char* ldap;
  };
  const Row rows[] = {
      {"App:Application", "appApplication"},
      {"App:Platform", "appPlatform"},
      {"App:Inventory", "appInventory"},
      {"App:Macros", "appMacros"},
      {"App:Registry Settings", "appRegistrySettings"},
      {"App:Registry Settings Always", "appRegistrySettingsAlways"},
      {"zenappInventory", "zenappInventory"},
      {"zenappInventoryTree", "zenappInventoryTree"},
      {"Object Class", "objectClass"},
      {"CN", "cn"},
      {"Organizational Unit", "organizationalUnit"},
      {"Organization", "organization"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LdapAttributeName(row.nds), row.ldap) << "nds: " << row.nds;
    EXPECT_EQ(NdsAttributeName(row.ldap), row.nds) << "ldap: " << row.ldap;
  }
}

// "App:Some Thing" loses ':' and ' ' and lower-cases its first letter. An all-upper name such as
// "UID" is lower-cased whole, and "" stays "". "app:platform" still gives the known spelling
// "appPlatform".
TEST(NamesTest, LdapAttributeNameRuleForOtherNames) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"App:Some Thing", "appSomeThing"},
      {"Login Disabled", "loginDisabled"},
      {"UID", "uid"},
      {"app:platform", "appPlatform"},
      {"", ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(LdapAttributeName(row.input), row.expected) << "input: " << row.input;
  }
}

// Lookups ignore case, so "ObjectClass" and "appplatform" find their entries, and "st" maps to S.
// A name matching nothing is returned unchanged.
TEST(NamesTest, NdsAttributeNameIgnoresCaseAndPassesUnknownNames) {
  struct Row {
    const char* input;
    const char* expected;
  };
  const Row rows[] = {
      {"appplatform", "App:Platform"},
      {"APPREGISTRYSETTINGSALWAYS", "App:Registry Settings Always"},
      {"ObjectClass", "Object Class"},
      {"CN", "CN"},
      {"ou", "OU"},
      {"st", "S"},
      {"zenAppInventoryTree", "zenappInventoryTree"},
      {"description", "description"},
      {"someCustomAttr", "someCustomAttr"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(NdsAttributeName(row.input), row.expected) << "input: " << row.input;
  }
}

}  // namespace
}  // namespace quorbix::directory
