/*
 * Carries out the quorbix-tree subcommands on the embedded store that QUORBIX_DIRECTORY names,
 * apply being handed on to TreeApply. RunTreeProgram parses the command line with CLI11 and runs
 * the one subcommand given. Each command first refuses an LDAP setting through StorePath and then
 * opens or creates the store through StoreAdmin. The reading commands share OpenForReading for the
 * store and the base name, and VisitSucceeded for reporting a walk over the entries. Import adds
 * every entry in one transaction and keeps its messages about passed-over entries in HeldMessages
 * until the input has been read to its end.
 */
#include "driver/tree_commands.h"
#include "driver/tree_apply.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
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

// This text goes out through WriteError as it is, without Fail's prefix, and carries its own
// newline.
constexpr char kLdapRefused[] =
    "quorbix-tree works on the embedded store; QUORBIX_DIRECTORY names an LDAP server\n";
constexpr char kStandardInputName[] = "<stdin>";

void Fail(base::Console& console, const std::string& message) {
  console.WriteError("quorbix-tree: " + message + "\n");
}

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The store path is the setting's location; an LDAP setting writes kLdapRefused and gives nullopt,
// so the command stops before it opens anything.
std::optional<std::string> StorePath(const dir::DirectorySetting& setting, base::Console& console) {
  if (setting.kind == dir::DirectorySetting::kLdap) {
    console.WriteError(kLdapRefused);
    return std::nullopt;
  }
  return setting.location;
}

// kErrDirectoryMissing gets a hint on how to make a store; every other code is reported as not a
// store or not readable, and the code itself is not shown.
void ReportOpenFailure(const std::string& path, dir::Code code, base::Console& console) {
  if (code == dir::kErrDirectoryMissing) {
    Fail(console, "no directory store at '" + path +
                      "'; create one with 'quorbix-tree init' or 'quorbix-tree import FILE'");
  } else {
    Fail(console, "cannot open the directory store '" + path + "': not a store or not readable");
  }
}

// True only for kSuccess; on any other code the message has already been written.
bool OpenStore(const std::string& path, base::Console& console, std::unique_ptr<dir::StoreAdmin>* admin) {
  dir::Code code = dir::StoreAdmin::Open(path, admin);
  if (code != dir::kSuccess) ReportOpenFailure(path, code, console);
  return code == dir::kSuccess;
}

// The canonical NDS form of a BASE argument ("" stays ""), or nullopt after
// a message.
std::optional<std::string> BaseName(std::string_view base, base::Console& console) {
  // The empty base stands for the whole tree and is passed on without a check.
  if (base.empty()) return std::string();
  std::optional<std::string> canonical = dir::CanonicalNdsName(base);
  if (!canonical) Fail(console, "bad name " + Quoted(base));
  return canonical;
}

// Reports a failure of VisitEntries; false for any code but kSuccess.
bool VisitSucceeded(dir::Code code, std::string_view shownBase, base::Console& console) {
  // The base is shown as the user typed it, not in its canonical form.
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
  // A missing entry under a name of more than one component is read as a missing container, formed
  // by dropping the first component. Example: CN=App.OU=Apps.O=NYC gives OU=Apps.O=NYC.
  if (code == dir::kErrNoSuchEntry && components && components->size() > 1) {
    std::vector<dir::NameComponent> parent(components->begin() + 1, components->end());
    return failure + "its container " + dir::FormatNdsName(parent) +
           " does not exist (it must be in the store or earlier in the file)";
  }
  if (code == dir::kErrDuplicateValue) return failure + "it exists already";
  if (code == dir::kErrBusy) return failure + "the store is locked by another program";
  // Other codes use the store's own last error text, and fall back to the bare code only when that
  // text is empty.
  std::string reason = admin.LastError();
  return failure + (reason.empty() ? "error " + std::to_string(code) : reason);
}

// A store file created by a failed import goes again, with the companion
// files SQLite keeps beside it.
void RemoveStore(const std::string& path) {
  // A suffix whose file does not exist makes remove fail, and that result is ignored.
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::remove((path + suffix).c_str());
  }
}

// Messages about entries passed over by "import -c", held back until the
// whole input has been read: an input that cannot be read as a whole (a NUL
// byte, a read failure) is reported alone, as nothing of it is imported. They
// wait in a temporary file, so that memory does not grow with their number
// (without one they go out at once).
class HeldMessages {
 public:
  // tmpfile may give null; file_ null is the state in which Add writes each message at once.
  explicit HeldMessages(base::Console& console) : console_(console), file_(std::tmpfile()) {}
  ~HeldMessages() {
    if (file_ != nullptr) std::fclose(file_);
  }
  HeldMessages(const HeldMessages&) = delete;
  HeldMessages& operator=(const HeldMessages&) = delete;

  void Add(const std::string& message) {
    // A short write also releases: what was held goes out first and this message after it, so the
    // order is kept, and every later message goes out at once because file_ is then null.
    if (file_ == nullptr || std::fwrite(message.data(), 1, message.size(), file_) != message.size()) {
      Release();
      console_.WriteError(message);
    }
  }
  // Writes out the messages held so far.
  void Release() {
    if (file_ == nullptr) return;
    // The writes left the position at the end, so it is rewound before reading; the fixed 16 KiB
    // piece keeps the stack use the same whatever the number of messages.
    std::rewind(file_);
    char piece[16 * 1024];
    size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, file_)) > 0) {
      console_.WriteError(std::string_view(piece, got));
    }
    // Closing the temporary file deletes it, and the null file_ makes any later Add write straight
    // through.
    std::fclose(file_);
    file_ = nullptr;
  }

 private:
  base::Console& console_;
  std::FILE* file_;
};

}  // namespace

int TreeInit(const dir::DirectorySetting& setting, std::string_view treeName, base::Console& console) {
  std::optional<std::string> path = StorePath(setting, console);
  if (!path) return kTreeExitFailure;
  // This check comes after StorePath, so an LDAP setting is refused first.
  if (treeName.empty()) {
    Fail(console, "the tree name must not be empty");
    return kTreeExitFailure;
  }
  std::unique_ptr<dir::StoreAdmin> admin;
  dir::Code code = dir::StoreAdmin::Create(*path, treeName, &admin);
  // Create reports an existing store as kErrDuplicateValue, which gets its own message apart from
  // other failures.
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
  const std::string source = path == "-" ? kStandardInputName : std::string(path);
  // The input file is opened before the store, so an unreadable file creates no store.
  std::ifstream file;
  if (path != "-") {
    file.open(std::string(path), std::ios::binary);
    if (!file) {
      Fail(console, "cannot read " + std::string(path) + ": " + std::strerror(errno));
      return kTreeExitFailure;
    }
  }
  // in refers to the caller's input for "-" and otherwise to file, which lives until the function
  // returns.
  std::istream& in = path == "-" ? input : file;

  std::unique_ptr<dir::StoreAdmin> admin;
  bool created = false;
  dir::Code code = dir::StoreAdmin::Open(*storePath, &admin);
  // A missing store is created with treeName, and created records this so that a failed import
  // removes the new files again; an existing store is used as it is, and treeName is not looked
  // at.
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

  HeldMessages held(console);
  // dropAll rolls back and closes the store by resetting admin before its files are removed, and
  // removes them only when this run created the store.
  auto dropAll = [&]() {
    admin->Rollback();
    admin.reset();
    if (created) RemoveStore(*storePath);
  };
  // abandon writes its message without Fail's prefix, so the Begin and Commit messages carry the
  // prefix in their own text.
  auto abandon = [&](const std::string& message) {
    dropAll();
    console.WriteError(message + "\n");
    Fail(console, "nothing was imported");
    return kTreeExitFailure;
  };
  if ((code = admin->Begin()) != dir::kSuccess) {
    return abandon("quorbix-tree: cannot write " + *storePath + " (error " + std::to_string(code) +
                   ")");
  }
  // The entries go in as they are read, all in one transaction. Each entry
  // goes in whole or not at all; with -c one that cannot go in is reported
  // and passed over, and the others are kept. Without -c the first fault
  // ends the adding, and the rest is still read: a record that cannot be
  // read is reported before an entry that cannot be added, wherever it is.
  // With -c a fault of the store ends the adding alike.
  dir::LdifRecordReader reader(in, source);
  dir::LdifRecord record;
  size_t added = 0;
  size_t skipped = 0;
  std::string failure;          // why nothing is imported
  bool failureIsRecord = false; // `failure` is a record that cannot be read
  bool adding = true;
  // Example without -c: record 3 cannot be added and record 7 cannot be read; failure first holds
  // the add message, then record 7 replaces it because failureIsRecord is still false, and any
  // later unreadable record leaves it as it is.
  while (reader.Next(&record)) {
    if (!record.error.empty()) {
      if (!adding) {
        // With -c, adding stops only on a store fault, and that fault is never replaced by a later
        // unreadable record.
        if (!continueOnError && !failureIsRecord) {
          failure = record.error;
          failureIsRecord = true;
        }
      } else if (continueOnError) {
        held.Add(record.error + "\n");
        ++skipped;
      } else {
        failure = record.error;
        failureIsRecord = true;
        adding = false;
      }
      continue;
    }
    if (!adding) continue;
    if ((code = admin->AddEntry(record.entry)) == dir::kSuccess) {
      ++added;
      continue;
    }
    const std::string message =
        source + ":" + std::to_string(record.line) + ": " + AddFailure(*admin, record.entry, code);
    // These four codes are faults of the entry itself and may be passed over with -c; any other
    // code, kErrBusy among them, is a fault of the store and ends the adding even with -c.
    const bool entryFault = code == dir::kErrNoSuchEntry || code == dir::kErrDuplicateValue ||
                            code == dir::kErrInvalidRequest || code == dir::kErrSyntaxViolation;
    if (continueOnError && entryFault) {
      held.Add(message + "\n");
      ++skipped;
      continue;
    }
    failure = message;
    adding = false;
  }
  // An error of the reader as a whole, as against record.error, abandons the import before held is
  // released, so the held messages are dropped when held is destroyed.
  if (!reader.Error().empty()) return abandon(reader.Error());
  if (const int readError = reader.StreamError(); readError != 0) {
    dropAll();
    Fail(console, path == "-" ? std::string("cannot read standard input")
                              : "cannot read " + std::string(path) + ": " + std::strerror(readError));
    return kTreeExitFailure;
  }
  // Released before failure is reported, so with -c the messages about passed-over entries come
  // before the store fault that ended the adding.
  held.Release();
  if (!failure.empty()) return abandon(failure);
  if ((code = admin->Commit()) != dir::kSuccess) {
    return abandon("quorbix-tree: cannot write " + *storePath + " (error " + std::to_string(code) +
                   ")");
  }
  // The line about the new store is written only after a successful commit, because any earlier
  // failure removes that store.
  if (created) {
    console.Write("Created the store " + *storePath + " with the empty tree " +
                  std::string(treeName) + "\n");
  }
  console.Write("Imported " + std::to_string(added) + (added == 1 ? " entry" : " entries") +
                " into " + *storePath +
                (continueOnError ? ", skipped " + std::to_string(skipped) : std::string()) + "\n");
  // With -c, any skipped entry makes the status kTreeExitFailure though the rest was committed.
  // Example: 10 records with 2 skipped give "Imported 8 entries into <store>, skipped 2" and
  // kTreeExitFailure.
  return skipped == 0 ? kTreeExitSuccess : kTreeExitFailure;
}

namespace {

// Opens the store that `setting` names and checks `base` (an NDS name; ""
// for the whole tree) into `baseName`; false after a message.
bool OpenForReading(const dir::DirectorySetting& setting, std::string_view base,
                    base::Console& console, std::unique_ptr<dir::StoreAdmin>* admin,
                    std::string* baseName) {
  std::optional<std::string> path = StorePath(setting, console);
  // BaseName runs only when the setting names a store, so an LDAP setting gives one message; the
  // store is opened only once the base has been parsed.
  std::optional<std::string> name = path ? BaseName(base, console) : std::nullopt;
  if (!name || !OpenStore(*path, console, admin)) return false;
  *baseName = *name;
  return true;
}

}  // namespace

int TreeExport(const dir::DirectorySetting& setting, std::string_view base, bool operational,
               base::Console& console) {
  std::unique_ptr<dir::StoreAdmin> admin;
  std::string baseName;
  if (!OpenForReading(setting, base, console, &admin, &baseName)) return kTreeExitFailure;
  // Two passes over one state of the store: the first checks that every
  // entry can be written, so that a failure writes nothing; the second
  // writes each entry as it is read. The first reads names and kinds only,
  // and an entry's attributes only when its kind alone cannot tell.
  if (dir::Code code = admin->BeginRead(); !VisitSucceeded(code, base, console)) {
    return kTreeExitFailure;
  }
  using Detail = dir::StoreAdmin::EntryDetail;
  std::string error;
  std::string record;
  bool writable = true;
  // check leaves writable false and error set for an entry that cannot be written, and clears
  // record first so that each entry is judged alone.
  auto check = [&](const dir::StoreEntry& entry) {
    record.clear();
    writable = dir::WriteLdifEntry(entry, &record, &error, operational);
    return writable;
  };
  dir::Code code = admin->VisitEntries(baseName, {}, Detail::kNames, check);
  // The pass over names and kinds can find an entry unwritable only because its attributes were
  // not read; the check is then repeated with attributes, and only that verdict counts.
  if (code == dir::kSuccess && !writable) {
    writable = true;
    code = admin->VisitEntries(baseName, {}, Detail::kAttributes, check);
  }
  if (!VisitSucceeded(code, base, console)) return kTreeExitFailure;
  if (!writable) {
    Fail(console, error);
    return kTreeExitFailure;
  }
  // The version line goes out only after the checks have passed, so a failure found by them leaves
  // standard output empty.
  console.Write(dir::kLdifVersionLine);
  code = admin->VisitEntries(baseName, {}, Detail::kAttributes, [&](const dir::StoreEntry& entry) {
    record.clear();
    writable = dir::WriteLdifEntry(entry, &record, &error, operational);
    if (writable) console.Write(record);
    return writable;
  });
  if (!VisitSucceeded(code, base, console)) return kTreeExitFailure;
  // A failure in the writing pass can still come after some records have gone out; the status is
  // then kTreeExitFailure.
  if (!writable) Fail(console, error);
  return writable ? kTreeExitSuccess : kTreeExitFailure;
}

int TreeShow(const dir::DirectorySetting& setting, std::string_view base, base::Console& console) {
  std::unique_ptr<dir::StoreAdmin> admin;
  std::string baseName;
  if (!OpenForReading(setting, base, console, &admin, &baseName)) return kTreeExitFailure;
  size_t shown = 0;
  const dir::Code code = admin->VisitEntries(
      baseName, dir::kClassApplication, dir::StoreAdmin::EntryDetail::kAttributes,
      [&](const dir::StoreEntry& entry) {
        // Objects are separated by one blank line: the first is written as it is, each later one
        // after a newline.
        console.Write((shown++ == 0 ? "" : "\n") + ShowApplication(entry));
        return true;
      });
  if (!VisitSucceeded(code, base, console)) return kTreeExitFailure;
  if (shown == 0) {
    // With nothing found, the base is shown in canonical form, or as typed when it has none.
    console.Write("No application objects" +
                  (base.empty() ? std::string(" in the tree")
                                : " at or below " +
                                      dir::CanonicalNdsName(base).value_or(std::string(base))) +
                  "\n");
  } else {
    console.Write("\n" + std::to_string(shown) +
                  (shown == 1 ? " application object\n" : " application objects\n"));
  }
  // Finding no application objects is not a failure.
  return kTreeExitSuccess;
}

int RunTreeProgram(int argc, const char* const* argv, const dir::DirectorySetting& setting,
                   std::istream& input, base::Console& console) {
  CLI::App app{"Administers the embedded store of the Quorbix directory tool.", "quorbix-tree"};
  app.footer(
      "The store is the file that QUORBIX_DIRECTORY names (default: quorbix.db in the "
      "working directory).");
  // require_subcommand(1) makes CLI11 reject a command line with no subcommand or with more than
  // one, so exactly one of the parsed checks below holds.
  app.require_subcommand(1);
  // treeName, file and base are shared by the subcommands that take them; only one subcommand is
  // parsed, so their values do not mix.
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
    // app.exit writes the help text or the error into the string streams and returns 0 for --help,
    // so asking for help succeeds while a real parse error gives kTreeExitUsage.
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
  // Since exactly one subcommand is required, reaching this line means show was given.
  return TreeShow(setting, base, console);
}

}  // namespace quorbix::driver
