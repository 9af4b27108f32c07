/*
 * Keeps an LDIF undo file for one run, and creates the file only when something first needs
 * writing. Make picks a fresh name from the start time, refusing existing files and links, and
 * writes an LDIF comment header and the version line. Flush writes the kept text and, when asked,
 * syncs the data and, once, the current folder. After any failure, Fail marks the object failed,
 * so every later Flush returns false at once.
 */
#include "driver/undo_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "directory/ldif_changes.h"

namespace quorbix::driver {
namespace {

// Names run from the plain stem through stem-2 up to stem-1000 before Make gives up.
constexpr int kMostSuffixes = 1000;

}  // namespace

UndoFile::UndoFile(std::string commandLine, std::time_t started)
    : commandLine_(std::move(commandLine)), started_(started) {}

UndoFile::~UndoFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool UndoFile::Fail(base::Console& console, const std::string& reason) {
  failed_ = true;
  // Before a name has been taken, the message shows the name pattern instead.
  std::string shown = name_.empty() ? "quorbix-undo-*.ldif" : name_;
  console.WriteError("Cannot write the undo file " + shown + ": " + reason +
                     "; no more objects are changed\n");
  return false;
}

bool UndoFile::WriteAll(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(fd_, text.data(), text.size());
    // Interrupted writes are retried, and partial writes loop until all the text is out.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    text.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

bool UndoFile::Make(base::Console& console) {
  std::tm local{};
  localtime_r(&started_, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = std::string("quorbix-undo-") + stamp;
  for (int suffix = 1; suffix <= kMostSuffixes; ++suffix) {
    std::string name = stem;
    if (suffix > 1) name.append("-").append(std::to_string(suffix));
    name.append(".ldif");
    // O_EXCL with O_NOFOLLOW: never an existing file, never through a link.
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      name_ = std::move(name);
      char when[64];
      std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %z", &local);
      std::string head = directory::LdifComment(
          "quorbix undo file: apply it to put back what this run changed\n"
          "  store: quorbix-tree apply -c " + name_ + "\n"
          "  LDAP:  ldapmodify -c -f " + name_ + "\n"
          "command line: quorbix " + commandLine_ + "\n"
          "started: " + when);
      head += "version: 1\n\n";
      if (!WriteAll(head)) return Fail(console, std::strerror(errno));
      return true;
    }
    // Only a name that already exists moves the search on to the next suffix; any other open error
    // ends it.
    if (errno != EEXIST) return Fail(console, std::strerror(errno));
  }
  return Fail(console, "every name is taken");
}

bool UndoFile::Write(std::string_view record, base::Console& console) {
  Keep(record);
  return Flush(false, console);
}

bool UndoFile::Flush(bool sync, base::Console& console) {
  if (failed_) return false;
  if (!kept_.empty()) {
    // The file is made at the first flush that has text kept, so a run that keeps nothing leaves
    // no file.
    if (fd_ < 0 && !Make(console)) return false;
    if (!WriteAll(kept_)) return Fail(console, std::strerror(errno));
    kept_.clear();
    unsynced_ = true;
  }
  if (!sync || !unsynced_) return true;
  if (::fdatasync(fd_) != 0) return Fail(console, std::strerror(errno));
  if (!nameSynced_) {
    // A new file's name lives in its folder, which is synced once.
    const int folder = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = folder >= 0 && ::fsync(folder) == 0;
    // errno is saved before close, which could overwrite it.
    const int error = errno;
    if (folder >= 0) ::close(folder);
    if (!synced) return Fail(console, std::strerror(error));
    nameSynced_ = true;
  }
  unsynced_ = false;
  return true;
}

}  // namespace quorbix::driver
