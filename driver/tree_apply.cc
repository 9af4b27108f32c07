#include "driver/tree_apply.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "directory/ldif_changes.h"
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
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    if (input.bad()) {
      Fail(console, "cannot read standard input");
      return kTreeExitFailure;
    }
  } else {
    std::ifstream file{std::string(path), std::ios::binary};
    if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    if (!file || file.bad()) {
      Fail(console, "cannot read " + source + ": " + std::strerror(errno));
      return kTreeExitFailure;
    }
  }
  std::vector<dir::LdifChange> changes;
  std::string error;
  if (!dir::ReadLdifChanges(text, source, &changes, &error)) {
    Fail(console, error + "; nothing was applied");
    return kTreeExitFailure;
  }
  std::unique_ptr<dir::StoreApplier> applier;
  if (dir::Code code = dir::StoreApplier::Open(setting.location, &applier); code != dir::kSuccess) {
    Fail(console, code == dir::kErrDirectoryMissing
                      ? "no directory store at '" + setting.location + "'"
                      : "cannot open the directory store '" + setting.location +
                            "': not a store or not readable");
    return kTreeExitFailure;
  }
  size_t applied = 0;
  size_t failed = 0;
  for (const dir::LdifChange& change : changes) {
    std::string why;
    dir::Code code = applier->Apply(change, &why);
    if (code == dir::kSuccess) {
      ++applied;
      continue;
    }
    ++failed;
    Fail(console, source + ":" + std::to_string(change.line) + ": " + change.dn + ": " + why +
                      " (error " + std::to_string(code) + ")");
    if (!continueOnFailure) break;
  }
  console.Write("Applied " + std::to_string(applied) + " records, failed " +
                std::to_string(failed) + "\n");
  return failed == 0 ? kTreeExitSuccess : kTreeExitFailure;
}

}  // namespace quorbix::driver
