/*
 * Tests OpenOutputFile inside a fresh temporary directory per test: SetUp creates it with mkdtemp,
 * TearDown deletes it, and WriteThrough opens, writes and closes through the function under test,
 * returning its refusal reason. The cases check that regular files are appended to or emptied,
 * that a new file gets the requested permission bits under a umask, and that symbolic links
 * (dangling ones too), FIFOs and directories are refused in both modes, leaving the link target
 * unchanged and the dangling target uncreated.
 */
#include "base/file_open.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorbix::base {
namespace {

namespace fs = std::filesystem;

class FileOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "file_open_test.XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so `pattern` names the created directory afterwards; a
    // null return stops the test before dir_ is set.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Opens, writes `text` and closes; the reason of a refusal, "" on success.
  static std::string WriteThrough(const std::string& path, OpenMode mode,
                                  const std::string& text, mode_t permissions = 0600) {
    std::string reason;
    std::FILE* file = OpenOutputFile(path, mode, permissions, &reason);
    // On a refusal nothing is written, and the returned reason is the text the tests compare.
    if (file == nullptr) return reason;
    std::fputs(text.c_str(), file);
    std::fclose(file);
    return "";
  }

  fs::path dir_;
};

TEST_F(FileOpenTest, RegularFilesAreEmptiedOrAppendedTo) {
  std::string path = PathOf("out");
  EXPECT_EQ(WriteThrough(path, OpenMode::kAppend, "one\n"), "");
  EXPECT_EQ(WriteThrough(path, OpenMode::kAppend, "two\n"), "");
  EXPECT_EQ(Contents(path), "one\ntwo\n");
  EXPECT_EQ(WriteThrough(path, OpenMode::kTruncate, "three\n"), "");
  EXPECT_EQ(Contents(path), "three\n");
}

TEST_F(FileOpenTest, NewFileTakesTheGivenPermissions) {
  // Under umask 022 a default of 0666 would become 0644, so getting 0600 shows the argument was
  // used; the previous umask is restored for later tests.
  mode_t previous = umask(022);
  EXPECT_EQ(WriteThrough(PathOf("private"), OpenMode::kAppend, "x", 0600), "");
  umask(previous);
  struct stat status {};
  ASSERT_EQ(stat(PathOf("private").c_str(), &status), 0);
  // Only the permission bits are compared, because st_mode also carries the file type.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
}

TEST_F(FileOpenTest, WhatIsNotARegularFileIsRefusedAndLeftAlone) {
  Put(PathOf("target"), "keep\n");
  fs::create_symlink(PathOf("target"), PathOf("link"));
  fs::create_symlink(PathOf("missing"), PathOf("dangling"));
  ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0600), 0);
  fs::create_directory(PathOf("folder"));
  struct Case {
    const char* name;
    std::string reason;
  } cases[] = {
      {"link", "a symbolic link, not followed"},
      {"dangling", "a symbolic link, not followed"},
      {"pipe", "not a regular file"},
      {"folder", "Is a directory"},
  };
  for (const Case& c : cases) {
    for (OpenMode mode : {OpenMode::kTruncate, OpenMode::kAppend}) {
      // Only the case name is traced, so a failure message does not say which mode failed.
      SCOPED_TRACE(c.name);
      EXPECT_EQ(WriteThrough(PathOf(c.name), mode, "planted\n"), c.reason);
    }
  }
  // The target still holds its text, so neither mode wrote through "link".
  EXPECT_EQ(Contents(PathOf("target")), "keep\n");
  EXPECT_FALSE(fs::exists(PathOf("missing")));
}

}  // namespace
}  // namespace quorbix::base
