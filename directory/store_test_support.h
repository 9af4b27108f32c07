// Test support for the embedded store's tests: a fixture with a private
// folder for the store file, a store built from entries, and child processes
// that work on the same file (to hold its lock, be killed in mid-write, or
// write alongside the test).
#ifndef QUORBIX_DIRECTORY_STORE_TEST_SUPPORT_H_
#define QUORBIX_DIRECTORY_STORE_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "directory/backend.h"
#include "directory/store_admin.h"
#include "directory/store_backend.h"

namespace quorbix::directory {

inline AttributeValue Integer(int32_t value) { return {kSyntaxInteger, value, {}}; }
inline AttributeValue Stream(std::string bytes) { return {kSyntaxStream, 0, std::move(bytes)}; }
inline AttributeValue Text(std::string text) {
  return {kSyntaxCaseIgnoreString, 0, std::move(text)};
}

// A fresh folder for each test, removed afterwards; path_ is "tree.db" in it
// (no file is made).
class StoreFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorbix-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = (dir_ / "tree.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Creates the store at path_ holding `entries`, added in one transaction.
  void CreateStoreFile(const std::vector<StoreEntry>& entries, std::string_view tree = "ACME") {
    std::unique_ptr<StoreAdmin> admin;
    ASSERT_EQ(StoreAdmin::Create(path_, tree, &admin), kSuccess);
    ASSERT_EQ(admin->Begin(), kSuccess);
    for (const StoreEntry& entry : entries) {
      ASSERT_EQ(admin->AddEntry(entry), kSuccess) << entry.name << ": " << admin->LastError();
    }
    ASSERT_EQ(admin->Commit(), kSuccess);
  }

  std::filesystem::path dir_;
  std::string path_;
};

// Runs `body` in a child process with its own backend on `path`; the child's
// exit status is 0 when body returned true. The caller must hold no open
// connection to the store across the fork.
inline pid_t RunChild(const std::string& path, const std::function<bool(Backend&)>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::unique_ptr<Backend> backend;
    const bool ok = OpenStoreBackend(path, &backend) == kSuccess && body(*backend);
    backend.reset();
    _exit(ok ? 0 : 1);
  }
  return pid;
}

// Kills and reaps a child that a failed assertion left running.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

  // Kills the child now; its wait status.
  int Kill() {
    int status = 0;
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
    pid_ = 0;
    return status;
  }

 private:
  pid_t pid_;
};

}  // namespace quorbix::directory

#endif  // QUORBIX_DIRECTORY_STORE_TEST_SUPPORT_H_
