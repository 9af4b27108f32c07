// quorbix-tree import given malformed LDIF: the message names the file and
// the line, nothing is imported, a store that did not exist is not left
// behind, and an existing store keeps exactly what it held.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/reliability/process_runner.h"
#include "tests/reliability/reliability_fixture.h"

namespace quorbix::reliability {
namespace {

namespace fs = std::filesystem;

struct LdifCase {
  const char* name;
  std::string ldif;
  std::string message;  // standard error, both for a new and an existing store
};

const std::string kApp = "dn: cn=X,ou=Apps,o=NYC\nobjectClass: appApplication\n";

std::vector<LdifCase> Cases() {
  return {
      {"NoDnLine", "objectClass: top\n", "bad.ldif:1: the record does not begin with a dn line\n"},
      {"EmptyDn", "dn: \nobjectClass: appApplication\n", "bad.ldif:1: bad dn \"\"\n"},
      {"BadBase64", kApp + "appInventory:: ###\n", "bad.ldif:3: bad base64 value\n"},
      {"NoClass", "dn: cn=X,ou=Apps,o=NYC\ncn: X\n",
       "bad.ldif:1: the entry has no objectClass\n"},
      {"ModifyRecord", "dn: cn=X,ou=Apps,o=NYC\nchangetype: modify\nreplace: cn\ncn: y\n",
       "bad.ldif:2: changetype \"modify\" is not supported; only add records and content "
       "records can be imported\n"},
      {"UrlValue", kApp + "appInventory:< file:///etc/passwd\n",
       "bad.ldif:3: URL values (\"attribute:< URL\") are not supported\n"},
      {"ParentMissing", "dn: cn=X,ou=Nowhere,o=NYC\nobjectClass: appApplication\n",
       "bad.ldif:1: cannot add CN=X.OU=Nowhere.O=NYC: its container OU=Nowhere.O=NYC does not "
       "exist (it must be in the store or earlier in the file)\n"},
      {"IntegerNotANumber", kApp + "appPlatform: four\n",
       "bad.ldif:3: appPlatform is not an integer: \"four\"\n"},
      {"ContinuationFirst", " continued\n" + kApp,
       "bad.ldif:1: a continuation line must follow another line\n"},
      {"TwoStreamValues", kApp + "appInventory: a\nappInventory: b\n",
       "bad.ldif:4: appInventory can hold only one value\n"},
      {"NulByte", std::string("dn: cn=X,ou=Apps,o=NYC\nobjectClass: appAppli\0cation\n", 52),
       "bad.ldif:2: the file contains a NUL byte\n"},
      {"OptionOnAToolAttribute", kApp + "appPlatform;lang-en: 1\n",
       "bad.ldif:3: attribute options are not supported on appPlatform: "
       "\"appPlatform;lang-en\"\n"},
      {"CnDoesNotFitDn", kApp + "cn: Y\n", "bad.ldif:3: cn \"Y\" does not match the dn\n"},
      // A good record first: it must not be kept when a later one fails.
      {"GoodThenBad",
       "dn: cn=Good,ou=Apps,o=NYC\nobjectClass: appApplication\n\n" + kApp + "appPlatform: x\n",
       "bad.ldif:6: appPlatform is not an integer: \"x\"\n"},
  };
}

class MalformedLdifTest : public testing::TestWithParam<LdifCase> {};

TEST_P(MalformedLdifTest, NamesTheLineAndImportsNothing) {
  const LdifCase& c = GetParam();
  std::string why;
  e2e::LdifBuilder fixture;
  fixture.Organization("NYC").Unit("ou=Apps,o=NYC", "Apps");
  fixture.Application("cn=App1,ou=Apps,o=NYC", "App1")
      .Binary("appInventory", e2e::AotFile({Mem(kGT, 100)}));
  auto directory = e2e::E2eDirectory::Make(e2e::DirectoryKind::kStore, fixture.Ldif(), &why);
  ASSERT_NE(directory, nullptr) << why;
  const std::string work = directory->WorkDir();
  e2e::WriteFile(work + "/bad.ldif", c.ldif);
  auto tree = [&](const std::vector<std::string>& args, const std::string& store) {
    return RunToEnd(
        Launch{.program = QuorbixTreePath(), .args = args, .workDir = work, .setting = store});
  };

  e2e::RunResult before = tree({"export"}, directory->Setting());
  ASSERT_EQ(before.status, 0) << before.err;
  e2e::RunResult existing = tree({"import", "bad.ldif"}, directory->Setting());
  EXPECT_EQ(existing.status, 1);
  EXPECT_EQ(existing.err, c.message + "quorbix-tree: nothing was imported\n");
  e2e::RunResult after = tree({"export"}, directory->Setting());
  EXPECT_EQ(after.out, before.out) << "the store changed";

  // The parent of a new store's entries is missing too, so a case whose only
  // fault is a missing parent fails in the same way there.
  e2e::RunResult fresh = tree({"import", "bad.ldif"}, work + "/fresh.db");
  EXPECT_EQ(fresh.status, 1);
  EXPECT_TRUE(fresh.err.ends_with("quorbix-tree: nothing was imported\n")) << fresh.err;
  EXPECT_TRUE(fresh.err.starts_with("bad.ldif:")) << fresh.err;
  EXPECT_FALSE(fs::exists(work + "/fresh.db"));
}

INSTANTIATE_TEST_SUITE_P(Files, MalformedLdifTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<LdifCase>& row) {
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace quorbix::reliability
