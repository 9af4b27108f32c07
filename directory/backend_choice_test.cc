/*
 * Checks how a QUORBIX_DIRECTORY value becomes a store path or an LDAP URI, that
 * ReadDirectorySetting reads the variable, and that OpenBackend reports a missing or unreadable
 * store with one error line. The OpenBackend tests collect that line through a lambda and compare
 * it verbatim.
 */
#include "directory/backend_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace quorbix::directory {
namespace {

TEST(BackendChoiceTest, SettingsTable) {
  struct Case {
    const char* text;
    DirectorySetting::Kind kind;
    const char* location;
  };
  const Case cases[] = {
      {"", DirectorySetting::kStoreFile, "quorbix.db"},
      {"ldap://dir.example.com", DirectorySetting::kLdap, "ldap://dir.example.com"},
      {"ldaps://dir.example.com:636", DirectorySetting::kLdap, "ldaps://dir.example.com:636"},
      {"ldapi://%2Frun%2Fslapd.sock", DirectorySetting::kLdap, "ldapi://%2Frun%2Fslapd.sock"},
      {"LDAP://Dir.Example.com", DirectorySetting::kLdap, "ldap://Dir.Example.com"},
      {"LdapS://x", DirectorySetting::kLdap, "ldaps://x"},
      {"/var/lib/quorbix/tree.db", DirectorySetting::kStoreFile, "/var/lib/quorbix/tree.db"},
      {"trees/nyc.db", DirectorySetting::kStoreFile, "trees/nyc.db"},
      {"ldap:/missing-slash", DirectorySetting::kStoreFile, "ldap:/missing-slash"},
      {"ldapx://host", DirectorySetting::kStoreFile, "ldapx://host"},
      {"ldap", DirectorySetting::kStoreFile, "ldap"},
  };
  for (const Case& c : cases) {
    DirectorySetting setting = ParseDirectorySetting(c.text);
    EXPECT_EQ(setting.kind, c.kind) << "row '" << c.text << "'";
    EXPECT_EQ(setting.location, c.location) << "row '" << c.text << "'";
  }
}

TEST(BackendChoiceTest, ReadsTheVariable) {
  // The third argument 1 overwrites any value already set. Unsetting it afterwards makes the
  // second read give the default store file.
  setenv(kDirectoryVariable, "ldap://from-environment", 1);
  EXPECT_EQ(ReadDirectorySetting().location, "ldap://from-environment");
  unsetenv(kDirectoryVariable);
  EXPECT_EQ(ReadDirectorySetting().location, "quorbix.db");
}

TEST(BackendChoiceTest, MissingStoreNamesThePathAndTheRemedy) {
  // The folder is never created, so no store can be at this path.
  std::string path =
      (std::filesystem::temp_directory_path() / "quorbix-no-such-dir" / "missing.db").string();
  std::string lines;
  std::unique_ptr<Backend> backend;
  Code code = OpenBackend(
      DirectorySetting{DirectorySetting::kStoreFile, path},
      [&lines](std::string_view line) { lines.append(line); }, &backend);
  EXPECT_EQ(code, kErrDirectoryMissing);
  EXPECT_EQ(backend, nullptr);
  // The whole text is compared, including the single trailing newline, so any change of wording
  // must change this test too.
  EXPECT_EQ(lines, "quorbix: no directory store at '" + path +
                       "'; create one with 'quorbix-tree init' or 'quorbix-tree import FILE'\n");
}

TEST(BackendChoiceTest, UnreadableStoreNamesThePath) {
  std::filesystem::path path = std::filesystem::temp_directory_path() / "quorbix-not-a-store.db";
  {
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("this is not a directory store, just some text that is long enough\n", file);
    fclose(file);
  }
  std::string lines;
  std::unique_ptr<Backend> backend;
  Code code = OpenBackend(
      DirectorySetting{DirectorySetting::kStoreFile, path.string()},
      [&lines](std::string_view line) { lines.append(line); }, &backend);
  std::filesystem::remove(path);
  // A file that exists but is not a store is a system failure rather than kErrDirectoryMissing,
  // and its message adds the hint to check QUORBIX_DIRECTORY.
  EXPECT_EQ(code, kErrSystemFailure);
  EXPECT_EQ(lines, "quorbix: cannot open the directory store '" + path.string() +
                       "': not a store or not readable; check QUORBIX_DIRECTORY, or create one "
                       "with 'quorbix-tree init' or 'quorbix-tree import FILE'\n");
}

}  // namespace
}  // namespace quorbix::directory
