/*
 * Tests the debug log in a fresh temporary directory per test. A scripted clock fixes the stamps,
 * and an error sink collects reports instead of printing them. The cases cover the stamp format,
 * the line layout, appending across instances, the first file name sticking, direct writes needing
 * an open stream, failed opens reported once, a refused symbolic link, and the test-only reset.
 */
#include "base/debug_log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace quorbix::base {
namespace {

// Stores calendar numbers the way std::tm does, years from 1900 and months from 0, so Time(2007,
// 7, 5, ...) holds tm_year 107 and tm_mon 6.
std::tm Time(int year, int month, int day, int hour, int minute, int second = 0) {
  std::tm time{};
  time.tm_year = year - 1900;
  time.tm_mon = month - 1;
  time.tm_mday = day;
  time.tm_hour = hour;
  time.tm_min = minute;
  time.tm_sec = second;
  return time;
}

// A clock that gives the prepared times in turn, repeating the last one.
DebugLog::Clock Times(std::vector<std::tm> times) {
  // The index lives in a shared_ptr so that copies of the returned function share one count. Each
  // call moves it on, and std::min holds it on the last time once the list is used up.
  auto next = std::make_shared<size_t>(0);
  return [times, next] {
    std::tm now = times[std::min(*next, times.size() - 1)];
    ++*next;
    return now;
  };
}

class DebugLogTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "debug_log_test.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so pattern names the created directory afterwards.
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::string PathOf(const std::string& name) const { return (directory_ / name).string(); }

  static std::string Contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Reports are collected in errors_, so tests can check the text and that it came only once.
  std::function<void(std::string_view)> ErrorSink() {
    return [this](std::string_view text) { errors_.append(text); };
  }

  std::filesystem::path directory_;
  std::string errors_;
};

TEST(DebugLogStampTest, ZeroPaddedAfterTheYear) {
  struct Case {
    std::tm time;
    std::string stamp;
  } cases[] = {
      {Time(2007, 7, 5, 9, 5), "2007.07.05 09:05"},
      {Time(2007, 7, 20, 17, 11, 42), "2007.07.20 17:11"},
      {Time(1999, 12, 31, 23, 59, 59), "1999.12.31 23:59"},
      {Time(2000, 1, 1, 0, 0), "2000.01.01 00:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.stamp, DebugLog::FormatStamp(c.time));
  }
}

TEST_F(DebugLogTest, EntryIsStampLabelAndMessageUnchanged) {
  std::string path = PathOf("quorbix.log");
  {
    // The log ends at the closing brace; its destructor closes and flushes the stream before
    // Contents reads the file.
    DebugLog log(Times({Time(2007, 7, 20, 17, 11)}), ErrorSink());
    log.Write(path, "SubTree()", "Total objects found in search: 3");
    log.Write(path, "AOTStream::Add", "\nType: 31, subtype: 1, length: 24");
    // An empty message still gets the space after the label, giving "Main() \n".
    log.Write(path, "Main()", "");
  }
  EXPECT_EQ(
      "2007.07.20 17:11 SubTree() Total objects found in search: 3\n"
      "2007.07.20 17:11 AOTStream::Add \nType: 31, subtype: 1, length: 24\n"
      "2007.07.20 17:11 Main() \n",
      Contents(path));
  EXPECT_EQ("", errors_);
}

TEST_F(DebugLogTest, EntriesInTheSameMinuteCarryTheSameStamp) {
  std::string path = PathOf("quorbix.log");
  {
    // Seconds are left out of the stamp, so 9:05:01 and 9:05:59 both show 09:05, while 9:06:00
    // moves on.
    DebugLog log(Times({Time(2007, 7, 5, 9, 5, 1), Time(2007, 7, 5, 9, 5, 59),
                        Time(2007, 7, 5, 9, 6, 0)}));
    log.Write(path, "A", "one");
    log.Write(path, "B", "two");
    log.Write(path, "C", "three");
  }
  EXPECT_EQ(
      "2007.07.05 09:05 A one\n"
      "2007.07.05 09:05 B two\n"
      "2007.07.05 09:06 C three\n",
      Contents(path));
}

TEST_F(DebugLogTest, SecondRunAppends) {
  std::string path = PathOf("quorbix.log");
  {
    // Each instance opens in append mode, so the second run's line follows the first instead of
    // replacing it.
    DebugLog first(Times({Time(2007, 7, 5, 9, 5)}));
    first.Write(path, "Main()", "first run");
  }
  {
    DebugLog second(Times({Time(2007, 7, 6, 10, 0)}));
    second.Write(path, "Main()", "second run");
  }
  EXPECT_EQ(
      "2007.07.05 09:05 Main() first run\n"
      "2007.07.06 10:00 Main() second run\n",
      Contents(path));
}

TEST_F(DebugLogTest, OnlyTheFirstFileNameIsUsed) {
  DebugLog log(Times({Time(2007, 7, 5, 9, 5)}));
  log.Write(PathOf("first.log"), "A", "one");
  // The stream is already open, so this name is ignored and second.log is never created.
  log.Write(PathOf("second.log"), "B", "two");
  log.Flush();
  EXPECT_EQ("2007.07.05 09:05 A one\n2007.07.05 09:05 B two\n", Contents(PathOf("first.log")));
  EXPECT_FALSE(std::filesystem::exists(PathOf("second.log")));
}

TEST_F(DebugLogTest, DirectWritesHaveNoStampAndNeedAnOpenStream) {
  std::string path = PathOf("quorbix.log");
  DebugLog log(Times({Time(2007, 7, 5, 9, 5)}));
  // Both direct writes come before any stamped entry, so they are dropped rather than opening the
  // file.
  log.WriteDirect("dropped");
  log.WriteDirectf("dropped %d", 2);
  EXPECT_FALSE(log.IsOpen());
  log.Write(path, "Dispatch()", "Modifying object: X");
  EXPECT_TRUE(log.IsOpen());
  log.WriteDirect("\nX length: 28");
  log.WriteDirectf("\n  %02X|%s", 0x41, "A");
  log.Flush();
  EXPECT_EQ("2007.07.05 09:05 Dispatch() Modifying object: X\n\nX length: 28\n  41|A",
            Contents(path));
}

TEST_F(DebugLogTest, UnopenableFileIsReportedAndTheEntryDropped) {
  struct Case {
    const char* name;
    std::string path;
    int error;
  } cases[] = {
      {"missing directory", PathOf("missing/quorbix.log"), ENOENT},
      {"a directory", directory_.string(), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errors_.clear();
    DebugLog log(Times({Time(2007, 7, 5, 9, 5)}), ErrorSink());
    log.Write(c.path, "Main()", "lost");
    log.WriteDirect("lost too");
    EXPECT_FALSE(log.IsOpen());
    // The report is the path, ": ", the reason and a newline; opening the directory itself fails
    // with EISDIR.
    EXPECT_EQ(c.path + ": " + std::strerror(c.error) + "\n", errors_);
  }
}

TEST_F(DebugLogTest, AFailedOpenIsReportedOnceAndNotTriedAgain) {
  std::string path = PathOf("later/quorbix.log");
  DebugLog log(Times({Time(2007, 7, 5, 9, 5)}), ErrorSink());
  EXPECT_FALSE(log.OpenFailed());
  log.Write(path, "Main()", "first");
  log.Write(path, "Commandline", "second");
  // The directory appears only after the failure, and the third entry still does not open the file
  // because openFailed_ stays set.
  std::filesystem::create_directory(directory_ / "later");
  log.Write(path, "Dispatch()", "third");
  EXPECT_TRUE(log.OpenFailed());
  EXPECT_FALSE(log.IsOpen());
  EXPECT_EQ(path + ": " + std::strerror(ENOENT) + "\n", errors_);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(DebugLogTest, ASymbolicLinkIsNotFollowed) {
  std::string target = PathOf("target");
  std::ofstream(target) << "keep\n";
  std::filesystem::create_symlink(target, PathOf("quorbix.log"));
  DebugLog log(Times({Time(2007, 7, 5, 9, 5)}), ErrorSink());
  // Three entries produce one report line, and the target keeps its text, so the link was neither
  // followed nor retried.
  for (int i = 0; i < 3; ++i) log.Write(PathOf("quorbix.log"), "Dispatch()", "entry");
  EXPECT_EQ(PathOf("quorbix.log") + ": a symbolic link, not followed\n", errors_);
  EXPECT_EQ("keep\n", Contents(target));
}

TEST_F(DebugLogTest, WritefUsesTheLogFileNameInTheWorkingDirectory) {
  std::filesystem::path previous = std::filesystem::current_path();
  // Writef and the two-argument Write use the relative kLogFileName, so the working directory is
  // switched for the run and restored after.
  std::filesystem::current_path(directory_);
  {
    DebugLog log(Times({Time(2007, 7, 5, 9, 5)}));
    // The message's own "\n" plus the entry's line end give the blank line in the expected text.
    log.Writef("AOTStream::GetLast()", "returns %d\n", 4);
    log.Write("AOTStream()", "Destructor");
  }
  std::filesystem::current_path(previous);
  EXPECT_EQ(
      "2007.07.05 09:05 AOTStream::GetLast() returns 4\n\n"
      "2007.07.05 09:05 AOTStream() Destructor\n",
      Contents(PathOf(kLogFileName)));
}

TEST_F(DebugLogTest, ResetForTestMakesTheNextEntryOpenAgain) {
  DebugLog log(Times({Time(2007, 7, 5, 9, 5)}));
  // Reset clears openFailed_ after a failed open and closes an open stream, so each next Write
  // opens the name it is given.
  log.Write(PathOf("missing/a.log"), "A", "lost");
  log.ResetForTest();
  EXPECT_FALSE(log.OpenFailed());
  log.Write(PathOf("a.log"), "A", "one");
  log.ResetForTest();
  EXPECT_FALSE(log.IsOpen());
  log.Write(PathOf("b.log"), "B", "two");
  log.Flush();
  EXPECT_EQ("2007.07.05 09:05 A one\n", Contents(PathOf("a.log")));
  EXPECT_EQ("2007.07.05 09:05 B two\n", Contents(PathOf("b.log")));
}

}  // namespace
}  // namespace quorbix::base
