/*
 * Tests UndoFile against real files in a fresh temporary directory, which each test makes its
 * working directory because the undo file is named there. They check the numbered name, the 0600
 * mode, the link refusal, the header and record order, kept records that wait for Flush, and the
 * single error line when the file cannot be made.
 */
#include "driver/undo_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace quorbix::driver {
namespace {

namespace fs = std::filesystem;

class UndoFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quorbix-undo-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    previous_ = fs::current_path();
    fs::current_path(dir_);
    // With TZ set to UTC, the time stamp in the name and the "# started" line come out the same on
    // any host.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    fs::current_path(previous_);
    fs::remove_all(dir_);
  }
  static std::string Read(const std::string& name) {
    std::ifstream in(name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  fs::path previous_;
  base::StringConsole console_;
};

// Rendered in UTC, this gives the stamp 20261213-023000 that every expected name below carries.
constexpr std::time_t kStarted = 1797129000;   // 2026-12-13 02:30:00 UTC

TEST_F(UndoFileTest, MadeOnTheFirstRecordPrivateAndNeverThroughALink) {
  std::ofstream("quorbix-undo-20261213-023000.ldif") << "an earlier run's\n";
  // The link dangles. If Make followed it, "elsewhere" would appear, so the file must skip to
  // "-3".
  fs::create_symlink(dir_ / "elsewhere", "quorbix-undo-20261213-023000-2.ldif");
  UndoFile undo("O=NYC * SET MEM GT 5 -p******** ", kStarted);
  EXPECT_EQ(undo.Name(), "");
  ASSERT_TRUE(undo.Write("dn: cn=A,o=X\nchangetype: modify\n\n", console_));
  EXPECT_EQ(undo.Name(), "quorbix-undo-20261213-023000-3.ldif");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(Read("quorbix-undo-20261213-023000.ldif"), "an earlier run's\n");
  struct stat info {};
  ASSERT_EQ(stat(undo.Name().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_TRUE(undo.Write("dn: cn=B,o=X\nchangetype: modify\n\n", console_));
  const std::string text = Read(undo.Name());
  EXPECT_TRUE(text.starts_with("# quorbix undo file"));
  // The recorded line begins with the program's name "quorbix " ahead of the command line handed
  // to the constructor.
  EXPECT_NE(text.find("# command line: quorbix O=NYC * SET MEM GT 5 -p******** \n"),
            std::string::npos);
  EXPECT_NE(text.find("# started: 2026-12-13 02:30:00 +0000\n"), std::string::npos);
  EXPECT_TRUE(text.ends_with("version: 1\n\ndn: cn=A,o=X\nchangetype: modify\n\n"
                             "dn: cn=B,o=X\nchangetype: modify\n\n"));
  EXPECT_EQ(console_.Err(), "");
}

// Kept records wait for the flush (the file is made then), and go out in
// the order they were kept; a flush with nothing kept writes nothing.
TEST_F(UndoFileTest, KeptRecordsAreWrittenAtTheFlushInTheirOrder) {
  UndoFile undo("x ", kStarted);
  undo.Keep("dn: cn=A,o=X\n\n");
  undo.Keep("dn: cn=B,o=X\n\n");
  EXPECT_EQ(undo.Name(), "");
  // Keep alone must not make the file, so the directory stays empty until the flush.
  EXPECT_TRUE(fs::is_empty(dir_));
  ASSERT_TRUE(undo.Flush(true, console_));
  ASSERT_EQ(undo.Name(), "quorbix-undo-20261213-023000.ldif");
  EXPECT_TRUE(Read(undo.Name()).ends_with("version: 1\n\ndn: cn=A,o=X\n\ndn: cn=B,o=X\n\n"));
  // A second flush with nothing kept must leave the file as it was.
  ASSERT_TRUE(undo.Flush(true, console_));
  undo.Keep("dn: cn=C,o=X\n\n");
  ASSERT_TRUE(undo.Flush(false, console_));
  EXPECT_TRUE(Read(undo.Name()).ends_with("version: 1\n\ndn: cn=A,o=X\n\ndn: cn=B,o=X\n\n"
                                          "dn: cn=C,o=X\n\n"));
  EXPECT_EQ(console_.Err(), "");
}

TEST_F(UndoFileTest, AFileThatCannotBeMadeRefusesEveryRecord) {
  fs::create_directory("sub");
  fs::current_path(dir_ / "sub");
  // With read and execute only, no file can be created in this directory.
  fs::permissions(dir_ / "sub", fs::perms::owner_read | fs::perms::owner_exec);
  UndoFile undo("x ", kStarted);
  bool written = undo.Write("dn: cn=A,o=X\n\n", console_);
  // Write access is restored before any assertion so that TearDown can remove the tree. The skip
  // comes after the restore for the same reason.
  fs::permissions(dir_ / "sub", fs::perms::owner_all);
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  EXPECT_FALSE(written);
  EXPECT_FALSE(undo.Write("dn: cn=B,o=X\n\n", console_));
  // The message shows the name pattern because no name was ever made. There is exactly one line,
  // so the refused second Write printed nothing more.
  EXPECT_EQ(console_.Err(),
            "Cannot write the undo file quorbix-undo-*.ldif: Permission denied; no more objects "
            "are changed\n");
}

}  // namespace
}  // namespace quorbix::driver
