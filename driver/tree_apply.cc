/*
 * Applies the change records of an LDIF file or of standard input to the embedded store, and
 * refuses a setting that names an LDAP server. TreeApply reads the whole input once with an
 * LdifChangeReader only to find a record or read error. It then opens the store through
 * StoreApplier and reads the input a second time, applying each change as it comes. The open
 * lambda gives a fresh stream for each pass, readFailure turns a reader's error or stream errno
 * into one message, and Fail puts the program name before every message on standard error.
 */
#include "driver/tree_apply.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "directory/ldif_changes.h"
#include "directory/ldif_io.h"
#include "directory/store_apply.h"
#include "driver/tree_commands.h"

namespace quorbix::driver {
namespace {

namespace dir = quorbix::directory;

void Fail(base::Console& console, const std::string& message) {
  console.WriteError("quorbix-tree: " + message + "\n");
}

}  // namespace

int TreeApply(const dir::DirectorySetting& setting, std::string_view path, bool continueOnFailure,
              std::istream& input, base::Console& console) {
  if (setting.kind == dir::DirectorySetting::kLdap) {
    Fail(console, "apply works on the embedded store; for an LDAP server use ldapmodify -f FILE");
    return kTreeExitFailure;
  }
  const std::string source = path == "-" ? "<stdin>" : std::string(path);
  // The input is read twice: once whole, so that a file that cannot be read
  // as LDIF applies nothing, then record by record as the records are
  // applied. A file is opened again for that; standard input, which cannot
  // be read twice, is kept in memory and read where it is.
  std::string text;
  // open builds this buffer anew before each pass, so the second pass starts again at the
  // beginning of text.
  dir::LdifTextBuffer textBuffer(text);
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    // Only badbit is taken as a failure of reading standard input here.
    if (input.bad()) {
      Fail(console, "cannot read standard input");
      return kTreeExitFailure;
    }
  }
  auto open = [&]() -> std::unique_ptr<std::istream> {
    if (path == "-") {
      textBuffer = dir::LdifTextBuffer(text);   // from the start again
      return std::make_unique<std::istream>(&textBuffer);
    }
    auto file = std::make_unique<std::ifstream>(std::string(path), std::ios::binary);
    // A file that cannot be opened gives nullptr, and each caller then reports strerror(errno).
    if (!*file) return nullptr;
    return file;
  };
  auto readFailure = [&](const dir::LdifChangeReader& reader) -> std::string {
    if (!reader.Error().empty()) return reader.Error();
    if (reader.StreamError() != 0) {
      return "cannot read " + source + ": " + std::strerror(reader.StreamError());
    }
    return {};
  };

  std::unique_ptr<std::istream> stream = open();
  if (stream == nullptr) {
    Fail(console, "cannot read " + source + ": " + std::strerror(errno));
    return kTreeExitFailure;
  }
  {
    dir::LdifChangeReader check(*stream, source);
    dir::LdifChange change;
    // The records are read and dropped; this pass only asks whether the reader ended on an error.
    while (check.Next(&change)) {
    }
    if (const std::string failure = readFailure(check); !failure.empty()) {
      Fail(console, failure + "; nothing was applied");
      return kTreeExitFailure;
    }
  }
  std::unique_ptr<dir::StoreApplier> applier;
  // The store is opened only after the check pass, so an input that cannot be read as LDIF never
  // opens it.
  if (dir::Code code = dir::StoreApplier::Open(setting.location, &applier); code != dir::kSuccess) {
    Fail(console, code == dir::kErrDirectoryMissing
                      ? "no directory store at '" + setting.location + "'"
                      : "cannot open the directory store '" + setting.location +
                            "': not a store or not readable");
    return kTreeExitFailure;
  }
  stream = open();
  if (stream == nullptr) {
    Fail(console, "cannot read " + source + ": " + std::strerror(errno) + "; nothing was applied");
    return kTreeExitFailure;
  }
  dir::LdifChangeReader reader(*stream, source);
  size_t applied = 0;
  size_t failed = 0;
  dir::LdifChange change;
  bool stopped = false;
  while (!stopped && reader.Next(&change)) {
    std::string why;
    dir::Code code = applier->Apply(change, &why);
    if (code == dir::kSuccess) {
      ++applied;
      continue;
    }
    ++failed;
    Fail(console, source + ":" + std::to_string(change.line) + ": " + change.dn + ": " + why +
                      " (error " + std::to_string(code) + ")");
    // Without -c the first failing record ends the loop; with -c every record is tried, and each
    // failure is reported and counted.
    stopped = !continueOnFailure;
  }
  // A read failure counts only when no failed record stopped the loop. Example: with -c, three
  // applied and one failed, and then an unreadable rest, gives "Applied 3 records, failed 2".
  if (const std::string failure = readFailure(reader); !stopped && !failure.empty()) {
    // The file changed after it was read through once.
    ++failed;
    Fail(console, failure + "; the records before it were applied");
  }
  console.Write("Applied " + std::to_string(applied) + " records, failed " +
                std::to_string(failed) + "\n");
  // Any counted failure, a late read failure among them, gives kTreeExitFailure, while the records
  // applied before it stay applied.
  return failed == 0 ? kTreeExitSuccess : kTreeExitFailure;
}

}  // namespace quorbix::driver
