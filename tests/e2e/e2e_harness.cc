/*
 * Supports the end-to-end tests by building LDIF and binary record fixtures, running the quorbix
 * programs as child processes and providing a directory the runs can be checked against.
 * E2eDirectory::Make loads an LDIF into a store file, by running quorbix-tree import in a
 * temporary directory, or into an LDAP server; the directory's setting then reaches each run
 * through QUORBIX_DIRECTORY. RunProgram feeds input from a file and captures output, errors and
 * exit status; RunQuorbix and RunQuorbixWithLogin also clear old CSV and log files, strip the
 * banner or login prompts and read the new files back.
 */
#include "tests/e2e/e2e_harness.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "directory/ldap_backend.h"
#include "directory/store_backend.h"
#include "requirements/byte_codec.h"

namespace quorbix::e2e {
namespace fs = std::filesystem;

namespace {

// The banner: "\nQuorbix 1.6 <build date>\n<credits>\n\n" at the start.
std::string RemoveBanner(const std::string& out) {
  // Output is returned unchanged unless the whole banner is found. For "\nQuorbix 1.6
  // D\nC\n\nrest", dateEnd is the newline after D (the search starts at 1 to skip the leading
  // one), creditsEnd the one after C, and "rest" is returned.
  if (out.rfind("\nQuorbix 1.6 ", 0) != 0) return out;
  const size_t dateEnd = out.find('\n', 1);
  // npos is carried through, so a banner lacking its first line break also leaves the output
  // whole.
  const size_t creditsEnd = dateEnd == std::string::npos ? dateEnd : out.find('\n', dateEnd + 1);
  if (creditsEnd == std::string::npos || out.compare(creditsEnd, 2, "\n\n") != 0) return out;
  return out.substr(creditsEnd + 2);
}

// Telling a missing file from an empty one lets cases expect that no CSV was written.
std::optional<std::string> ReadIfExists(const std::string& path) {
  if (!fs::exists(path)) return std::nullopt;
  return ReadFile(path);
}

// A store file in a temporary work directory that is removed on destruction; Load must run first,
// since it creates that directory.
class StoreDirectory : public E2eDirectory {
 public:
  ~StoreDirectory() override {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    if (!workDir_.empty()) fs::remove_all(workDir_, ignored);
  }
  std::string Setting() const override { return workDir_ + "/quorbix.db"; }
  std::unique_ptr<directory::Backend> Open() const override {
    std::unique_ptr<directory::Backend> backend;
    // A nonzero status from opening the store yields nullptr.
    if (directory::OpenStoreBackend(Setting(), &backend) != 0) return nullptr;
    return backend;
  }
  bool Load(const std::string& ldif, std::string* why) {
    workDir_ = MakeTempDir();
    WriteFile(workDir_ + "/fixture.ldif", ldif);
    // Runs in the work directory so the relative fixture name resolves; on failure the import's
    // output goes into why.
    RunResult import = RunProgram(BinaryDir() + "/driver/quorbix-tree",
                                  {"import", "fixture.ldif"}, workDir_, Setting());
    if (import.status != 0) {
      *why = "quorbix-tree import failed: " + import.out + import.err;
      return false;
    }
    return true;
  }
};

}  // namespace

// Standard base64 with '=' padding: each whole three-byte group gives four digits, one leftover
// byte gives two digits and "==", two give three digits and "=". Four bytes thus make eight
// characters.
std::string Base64(const std::vector<uint8_t>& data) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out += kDigits[(n >> shift) & 63];
  }
  if (i + 1 == data.size()) {
    uint32_t n = uint32_t{data[i]} << 16;
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    uint32_t n = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += kDigits[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Each entry opens with a blank line, which separates LDIF records.
LdifBuilder& LdifBuilder::Organization(const std::string& o) {
  text_ += "\ndn: o=" + o + "\nobjectClass: organization\no: " + o + "\n";
  return *this;
}

LdifBuilder& LdifBuilder::Unit(const std::string& dn, const std::string& ou) {
  text_ += "\ndn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n";
  return *this;
}

namespace {

// "name: value", or "name:: base64" for a value LDIF cannot carry as it is.
std::string Line(const std::string& name, const std::string& value) {
  bool safe = true;
  for (char c : value) safe = safe && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  if (safe) return name + ": " + value + "\n";
  return name + ":: " + Base64(std::vector<uint8_t>(value.begin(), value.end())) + "\n";
}

}  // namespace

// The dn and cn go through Line so names with control bytes are written in base64.
LdifBuilder& LdifBuilder::Application(const std::string& dn, const std::string& cn) {
  text_ += "\n" + Line("dn", dn) + "objectClass: appApplication\n" + Line("cn", cn);
  return *this;
}

LdifBuilder& LdifBuilder::User(const std::string& dn, const std::string& cn,
                               const std::string& password) {
  // sn repeats the cn, and the password is written as given.
  text_ += "\ndn: " + dn + "\nobjectClass: person\ncn: " + cn + "\nsn: " + cn +
           "\nuserPassword: " + password + "\n";
  return *this;
}

// Binary and Text add a line to the entry opened last, so they must follow Application, Unit or
// another entry call.
LdifBuilder& LdifBuilder::Binary(const std::string& attribute,
                                 const std::vector<uint8_t>& value) {
  text_ += attribute + ":: " + Base64(value) + "\n";
  return *this;
}

LdifBuilder& LdifBuilder::Text(const std::string& attribute, const std::string& value) {
  text_ += attribute + ": " + value + "\n";
  return *this;
}

// An eight-byte "AOT FILE" header, then the records end to end; with no records it is the header
// alone.
std::vector<uint8_t> AotFile(const std::vector<std::vector<uint8_t>>& records) {
  std::vector<uint8_t> file = {'A', 'O', 'T', ' ', 'F', 'I', 'L', 'E'};
  for (const auto& record : records) file.insert(file.end(), record.begin(), record.end());
  return file;
}

RecordBuilder& RecordBuilder::Int(int32_t value) {
  requirements::AppendInt32(payload_, value);
  return *this;
}

RecordBuilder& RecordBuilder::Str(const std::string& text) {
  requirements::AppendCountedString(payload_, text);
  return *this;
}

RecordBuilder& RecordBuilder::Bytes(const std::vector<uint8_t>& data) {
  requirements::AppendCountedBytes(payload_, data);
  return *this;
}

std::vector<uint8_t> RecordBuilder::Build() const {
  std::vector<uint8_t> record;
  requirements::AppendInt32(record, type_);
  requirements::AppendInt32(record, subtype_);
  // 12 covers the three header integers, so the length counts header and payload: a Mem record's
  // three integers give a length of 24.
  requirements::AppendInt32(record, static_cast<int32_t>(12 + payload_.size()));
  record.insert(record.end(), payload_.begin(), payload_.end());
  return record;
}

std::unique_ptr<E2eDirectory> E2eDirectory::Make(DirectoryKind kind, const std::string& ldif,
                                                 std::string* why,
                                                 const std::vector<std::string>& ldapSuffixes) {
  if (kind == DirectoryKind::kStore) {
    auto store = std::make_unique<StoreDirectory>();
    // On failure nullptr is returned, with why set by the loader.
    if (!store->Load(ldif, why)) return nullptr;
    return store;
  }
  return MakeLdapDirectory(ldif, why, ldapSuffixes);
}

std::optional<std::vector<uint8_t>> E2eDirectory::Stream(const std::string& object,
                                                         const std::string& attribute) const {
  // A new backend per call sees what a finished run wrote; failing to open or to read both give
  // nullopt.
  auto backend = Open();
  if (!backend) return std::nullopt;
  std::vector<uint8_t> content;
  if (backend->ReadStream(object, attribute, &content) != 0) return std::nullopt;
  return content;
}

std::optional<int32_t> E2eDirectory::Integer(const std::string& object,
                                             const std::string& attribute) const {
  auto backend = Open();
  if (!backend) return std::nullopt;
  std::vector<directory::AttributeValue> values;
  // Only the first value is returned, and no values at all counts as failure.
  if (backend->ReadAttribute(object, attribute, &values) != 0 || values.empty()) {
    return std::nullopt;
  }
  return values.front().integer;
}

RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, const std::string& setting,
                     const std::string& input) {
  std::string scratch = MakeTempDir();
  // Input goes through a file so the child reads it as standard input with no pipe to feed.
  WriteFile(scratch + "/in", input);
  pid_t child = fork();
  // In the child, _exit skips the parent's exit handlers and buffered output; 126 marks a failed
  // chdir or open, 127 a failed execv. The setting changes only the child's environment.
  if (child == 0) {
    if (chdir(workDir.c_str()) != 0) _exit(126);
    setenv("QUORBIX_DIRECTORY", setting.c_str(), 1);
    int in = open((scratch + "/in").c_str(), O_RDONLY);
    int out = open((scratch + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((scratch + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  RunResult result;
  int wait = 0;
  if (child > 0 && waitpid(child, &wait, 0) == child) {
    // A child killed by a signal reports 128 plus the signal number, as a shell does.
    result.status = WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
  }
  result.out = ReadFile(scratch + "/out");
  result.err = ReadFile(scratch + "/err");
  fs::remove_all(scratch);
  return result;
}

RunResult RunQuorbix(const E2eDirectory& directory, const std::vector<std::string>& args,
                     const std::string& input) {
  const std::string& dir = directory.WorkDir();
  // Files left by an earlier run are removed so a missing CSV or log is this run's; symlink_status
  // keeps a link from counting as a regular file.
  for (const char* file : {"/quorbix.csv", "/quorbix.log"}) {
    if (fs::symlink_status(dir + file).type() == fs::file_type::regular) fs::remove(dir + file);
  }
  RunResult result = RunProgram(BinaryDir() + "/driver/quorbix", args, dir,
                                directory.Setting(), input);
  result.out = RemoveBanner(result.out);
  result.csv = ReadIfExists(dir + "/quorbix.csv");
  result.log = ReadIfExists(dir + "/quorbix.log");
  return result;
}

RunResult RunQuorbixWithLogin(const E2eDirectory& directory, const std::vector<std::string>& args,
                              const std::string& input) {
  const std::string& dir = directory.WorkDir();
  for (const char* file : {"/quorbix.csv", "/quorbix.log"}) {
    if (fs::is_regular_file(dir + file)) fs::remove(dir + file);
  }
  // A non-empty login setting replaces the directory's own setting for this run.
  const std::string ldap = LoginSetting(directory);
  RunResult result = RunProgram(BinaryDir() + "/driver/quorbix", args, dir,
                                ldap.empty() ? directory.Setting() : ldap, input);
  const std::string prompts = kLoginPrompts;
  // The prompts are removed only when the output begins with them, and the banner only after them;
  // otherwise the output is kept whole.
  if (result.out.rfind(prompts, 0) == 0) result.out = RemoveBanner(result.out.substr(prompts.size()));
  result.csv = ReadIfExists(dir + "/quorbix.csv");
  result.log = ReadIfExists(dir + "/quorbix.log");
  return result;
}

std::string BinaryDir() {
  // An environment variable overrides the build's default directory.
  const char* dir = std::getenv("QUORBIX_BINARY_DIR");
  return dir != nullptr ? dir : QUORBIX_DEFAULT_BINARY_DIR;
}

std::string SourceDir() {
  const char* dir = std::getenv("QUORBIX_SOURCE_DIR");
  return dir != nullptr ? dir : QUORBIX_DEFAULT_SOURCE_DIR;
}

std::string MakeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "quorbix-e2e-XXXXXX").string();
  // mkdtemp fills in the X's in place; an empty string means it failed.
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::string ReadFile(const std::string& path) {
  // Reads the whole file as bytes; a file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace quorbix::e2e
