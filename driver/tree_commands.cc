#include "driver/tree_commands.h"
#include "driver/tree_apply.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "directory/ldif_io.h"
#include "directory/names.h"
#include "directory/store_admin.h"
#include "driver/tree_show.h"

namespace quorbix::driver {
namespace {

namespace dir = quorbix::directory;

constexpr char kLdapRefused[] =
    "quorbix-tree works on the embedded store; QUORBIX_DIRECTORY names an LDAP server\n";
constexpr char kStandardInputName[] = "<stdin>";

void Fail(base::Console& console, const std::string& message) {
  console.WriteError("quorbix-tree: " + message + "\n");
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::optional<std::string> StorePath(const dir::DirectorySetting& setting, base::Console& console) {
  if (setting.kind == dir::DirectorySetting::kLdap) {
    console.WriteError(kLdapRefused);
    return std::nullopt;
  }
  return setting.location;
}

void ReportOpenFailure(const std::string& path, dir::Code code, base::Console& console) {
  if (code == dir::kErrDirectoryMissing) {
    Fail(console, "no directory store at '" + path +
                      "'; create one with 'quorbix-tree init' or 'quorbix-tree import FILE'");
  } else {
    Fail(console, "cannot open the directory store '" + path + "': not a store or not readable");
  }
}

bool OpenStore(const std::string& path, base::Console& console, std::unique_ptr<dir::StoreAdmin>* admin) {
  dir::Code code = dir::StoreAdmin::Open(path, admin);
  if (code != dir::kSuccess) ReportOpenFailure(path, code, console);
  return code == dir::kSuccess;
}

// The canonical NDS form of a BASE argument ("" stays ""), or nullopt after
// a message.
std::optional<std::string> BaseName(std::string_view base, base::Console& console) {
  if (base.empty()) return std::string();
  std::optional<std::string> canonical = dir::CanonicalNdsName(base);
  if (!canonical) Fail(console, "bad name " + Quoted(base));
  return canonical;
}

bool ListEntries(dir::StoreAdmin& admin, const std::string& base, std::string_view shownBase,
                 base::Console& console, std::vector<dir::StoreEntry>* entries) {
  dir::Code code = admin.ListEntries(base, entries);
  if (code == dir::kErrNoSuchEntry) {
    Fail(console, std::string(shownBase) + " does not exist");
  } else if (code != dir::kSuccess) {
    Fail(console, "cannot read the store (error " + std::to_string(code) + ")");
  }
  return code == dir::kSuccess;
}

std::string AddFailure(dir::StoreAdmin& admin, const dir::StoreEntry& entry, dir::Code code) {
  std::string failure = "cannot add " + entry.name + ": ";
  std::optional<std::vector<dir::NameComponent>> components = dir::ParseNdsName(entry.name);
  if (code == dir::kErrNoSuchEntry && components && components->size() > 1) {
    std::vector<dir::NameComponent> parent(components->begin() + 1, components->end());
    return failure + "its container " + dir::FormatNdsName(parent) +
           " does not exist (it must be in the store or earlier in the file)";
  }
  if (code == dir::kErrDuplicateValue) return failure + "it exists already";
  if (code == dir::kErrBusy) return failure + "the store is locked by another program";
  std::string reason = admin.LastError();
  return failure + (reason.empty() ? "error " + std::to_string(code) : reason);
}

// A store file created by a failed import goes again, with the companion
// files SQLite keeps beside it.
void RemoveStore(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::remove((path + suffix).c_str());
  }
}

bool ReadInput(std::string_view path, std::istream& input, base::Console& console, std::string* text) {
  if (path == "-") {
    text->assign(std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>());
    if (!input.bad()) return true;
    Fail(console, "cannot read standard input");
    return false;
  }
  std::ifstream file{std::string(path), std::ios::binary};
  if (file) text->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file && !file.bad()) return true;
  Fail(console, "cannot read " + std::string(path) + ": " + std::strerror(errno));
  return false;
}

}  // namespace

int TreeInit(const dir::DirectorySetting& setting, std::string_view treeName, base::Console& console) {
  std::optional<std::string> path = StorePath(setting, console);
  if (!path) return kTreeExitFailure;
  if (treeName.empty()) {
    Fail(console, "the tree name must not be empty");
    return kTreeExitFailure;
  }
  std::unique_ptr<dir::StoreAdmin> admin;
  dir::Code code = dir::StoreAdmin::Create(*path, treeName, &admin);
  if (code == dir::kErrDuplicateValue) {
    Fail(console, *path + " already exists");
    return kTreeExitFailure;
  }
  if (code != dir::kSuccess) {
    Fail(console, "cannot create " + *path + " (error " + std::to_string(code) + ")");
    return kTreeExitFailure;
  }
  console.Write("Created the store " + *path + " with the empty tree " + std::string(treeName) +
                "\n");
  return kTreeExitSuccess;
}

int TreeImport(const dir::DirectorySetting& setting, std::string_view path,
               std::string_view treeName, bool continueOnError, std::istream& input,
               base::Console& console) {
  std::optional<std::string> storePath = StorePath(setting, console);
  if (!storePath) return kTreeExitFailure;
  std::string text;
  if (!ReadInput(path, input, console, &text)) return kTreeExitFailure;
  std::string source = path == "-" ? kStandardInputName : std::string(path);
  std::vector<dir::LdifRecord> records;
  std::string error;
  if (!dir::ReadLdifRecords(text, source, &records, &error)) {
    console.WriteError(error + "\n");
    Fail(console, "nothing was imported");
    return kTreeExitFailure;
  }
  if (!continueOnError) {
    for (const dir::LdifRecord& record : records) {
      if (record.error.empty()) continue;
      console.WriteError(record.error + "\n");
      Fail(console, "nothing was imported");
      return kTreeExitFailure;
    }
  }

  std::unique_ptr<dir::StoreAdmin> admin;
  bool created = false;
  dir::Code code = dir::StoreAdmin::Open(*storePath, &admin);
  if (code == dir::kErrDirectoryMissing) {
    if (treeName.empty()) {
      Fail(console, "the tree name must not be empty");
      return kTreeExitFailure;
    }
    code = dir::StoreAdmin::Create(*storePath, treeName, &admin);
    created = code == dir::kSuccess;
    if (!created) {
      Fail(console, "cannot create " + *storePath + " (error " + std::to_string(code) + ")");
      return kTreeExitFailure;
    }
  } else if (code != dir::kSuccess) {
    ReportOpenFailure(*storePath, code, console);
    return kTreeExitFailure;
  }

  auto abandon = [&](const std::string& message) {
    admin->Rollback();
    admin.reset();
    if (created) RemoveStore(*storePath);
    console.WriteError(message + "\n");
    Fail(console, "nothing was imported");
    return kTreeExitFailure;
  };
  if ((code = admin->Begin()) != dir::kSuccess) {
    return abandon("quorbix-tree: cannot write " + *storePath + " (error " + std::to_string(code) +
                   ")");
  }
  // Each entry goes in whole or not at all; with -c one that cannot go in is
  // reported and passed over, and the others are kept.
  size_t added = 0;
  size_t skipped = 0;
  for (const dir::LdifRecord& record : records) {
    if (!record.error.empty()) {
      console.WriteError(record.error + "\n");
      ++skipped;
      continue;
    }
    if ((code = admin->AddEntry(record.entry)) == dir::kSuccess) {
      ++added;
      continue;
    }
    const std::string failure =
        source + ":" + std::to_string(record.line) + ": " + AddFailure(*admin, record.entry, code);
    const bool entryFault = code == dir::kErrNoSuchEntry || code == dir::kErrDuplicateValue ||
                            code == dir::kErrInvalidRequest || code == dir::kErrSyntaxViolation;
    if (!continueOnError || !entryFault) return abandon(failure);
    console.WriteError(failure + "\n");
    ++skipped;
  }
  if ((code = admin->Commit()) != dir::kSuccess) {
    return abandon("quorbix-tree: cannot write " + *storePath + " (error " + std::to_string(code) +
                   ")");
  }
  if (created) {
    console.Write("Created the store " + *storePath + " with the empty tree " +
                  std::string(treeName) + "\n");
  }
  console.Write("Imported " + std::to_string(added) + (added == 1 ? " entry" : " entries") +
                " into " + *storePath +
                (continueOnError ? ", skipped " + std::to_string(skipped) : std::string()) + "\n");
  return skipped == 0 ? kTreeExitSuccess : kTreeExitFailure;
}

namespace {

// The entries at and below `base` of the store that `setting` names; false
// after a message when the store or the base cannot be read.
bool LoadEntries(const dir::DirectorySetting& setting, std::string_view base, base::Console& console,
                 std::vector<dir::StoreEntry>* entries) {
  std::optional<std::string> path = StorePath(setting, console);
  std::optional<std::string> baseName = path ? BaseName(base, console) : std::nullopt;
  std::unique_ptr<dir::StoreAdmin> admin;
  return baseName && OpenStore(*path, console, &admin) &&
         ListEntries(*admin, *baseName, base, console, entries);
}

}  // namespace

int TreeExport(const dir::DirectorySetting& setting, std::string_view base, bool operational,
               base::Console& console) {
  std::vector<dir::StoreEntry> entries;
  if (!LoadEntries(setting, base, console, &entries)) return kTreeExitFailure;
  std::string ldif;
  std::string error;
  if (!dir::WriteLdif(entries, &ldif, &error, operational)) {
    Fail(console, error);
    return kTreeExitFailure;
  }
  console.Write(ldif);
  return kTreeExitSuccess;
}

int TreeShow(const dir::DirectorySetting& setting, std::string_view base, base::Console& console) {
  std::vector<dir::StoreEntry> entries;
  if (!LoadEntries(setting, base, console, &entries)) return kTreeExitFailure;
  size_t shown = 0;
  for (const dir::StoreEntry& entry : entries) {
    if (entry.objectClass != dir::kClassApplication) continue;
    console.Write((shown++ == 0 ? "" : "\n") + ShowApplication(entry));
  }
  if (shown == 0) {
    console.Write("No application objects" +
                  (base.empty() ? std::string(" in the tree")
                                : " at or below " +
                                      dir::CanonicalNdsName(base).value_or(std::string(base))) +
                  "\n");
  } else {
    console.Write("\n" + std::to_string(shown) +
                  (shown == 1 ? " application object\n" : " application objects\n"));
  }
  return kTreeExitSuccess;
}

int RunTreeProgram(int argc, const char* const* argv, const dir::DirectorySetting& setting,
                   std::istream& input, base::Console& console) {
  CLI::App app{"Administers the embedded store of the Quorbix directory tool.", "quorbix-tree"};
  app.footer(
      "The store is the file that QUORBIX_DIRECTORY names (default: quorbix.db in the "
      "working directory).");
  app.require_subcommand(1);
  std::string treeName = kDefaultTreeName;
  std::string file;
  std::string base;

  CLI::App* init = app.add_subcommand("init", "Create the store with an empty tree");
  init->add_option("--tree", treeName, "Name of the tree")->capture_default_str();
  CLI::App* import = app.add_subcommand(
      "import",
      "Add the entries of an LDIF file in one transaction (creates the store when missing)");
  import->add_option("FILE", file, "LDIF file; - reads standard input")->required();
  import->add_option("--tree", treeName, "Name of the tree when the store is created")
      ->capture_default_str();
  bool continueOnError = false;
  import->add_flag("-c,--continue", continueOnError,
                   "Go on past entries that cannot be added, and report each");
  CLI::App* exportCommand =
      app.add_subcommand("export", "Write the tree, or the subtree at BASE, as LDIF");
  bool operational = false;
  std::vector<std::string> exportWords;
  exportCommand
      ->add_option("BASE", exportWords,
                   "NDS name of a container or object, e.g. OU=Apps.O=NYC; a + (as with "
                   "ldapsearch) also writes the operational attributes")
      ->expected(0, 2);
  exportCommand->add_flag("--operational", operational,
                          "Also write the operational attributes (entryUUID, createTimestamp, ...)");
  bool continueOnFailure = false;
  CLI::App* apply = app.add_subcommand(
      "apply", "Apply the LDIF change records of a file (an undo file), each whole or not at all");
  apply->add_option("FILE", file, "LDIF file; - reads standard input")->required();
  apply->add_flag("-c", continueOnFailure, "Go on past records that fail");
  CLI::App* show = app.add_subcommand(
      "show", "Show the application objects at or below BASE with their requirement records");
  show->add_option("BASE", base, "NDS name of a container or object, e.g. OU=Apps.O=NYC");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    std::ostringstream out;
    std::ostringstream err;
    int status = app.exit(e, out, err);
    console.Write(out.str());
    console.WriteError(err.str());
    return status == 0 ? kTreeExitSuccess : kTreeExitUsage;
  }
  if (init->parsed()) return TreeInit(setting, treeName, console);
  if (import->parsed()) {
    return TreeImport(setting, file, treeName, continueOnError, input, console);
  }
  if (exportCommand->parsed()) {
    // "+" anywhere asks for the operational attributes; the other word is
    // the base ("+" is never an NDS name).
    for (const std::string& word : exportWords) {
      if (word == "+") {
        operational = true;
      } else if (base.empty()) {
        base = word;
      } else {
        console.WriteError("quorbix-tree export: one BASE only, and + for the operational "
                           "attributes\nRun with --help for more information.\n");
        return kTreeExitUsage;
      }
    }
    return TreeExport(setting, base, operational, console);
  }
  if (apply->parsed()) return TreeApply(setting, file, continueOnFailure, input, console);
  return TreeShow(setting, base, console);
}

}  // namespace quorbix::driver
