// End-to-end harness: a directory loaded from an LDIF fixture (an embedded
// store made with quorbix-tree import, or a private slapd), quorbix run as a
// process against it, and the objects read back through the backend.
#ifndef QUORBIX_TESTS_E2E_E2E_HARNESS_H_
#define QUORBIX_TESTS_E2E_E2E_HARNESS_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory/backend.h"

namespace quorbix::e2e {

enum class DirectoryKind { kStore, kLdap };

// Builds LDIF fixtures: entries with base64 values.
class LdifBuilder {
 public:
  LdifBuilder& Organization(const std::string& o);
  LdifBuilder& Unit(const std::string& dn, const std::string& ou);
  LdifBuilder& Application(const std::string& dn, const std::string& cn);
  LdifBuilder& User(const std::string& dn, const std::string& cn, const std::string& password);
  LdifBuilder& Binary(const std::string& attribute, const std::vector<uint8_t>& value);
  LdifBuilder& Text(const std::string& attribute, const std::string& value);
  std::string Ldif() const { return text_; }

 private:
  std::string text_ = "version: 1\n";
};

// RFC 4648 base64 of `data`, padded.
std::string Base64(const std::vector<uint8_t>& data);

// AOT file bytes: "AOT FILE" followed by the given records.
std::vector<uint8_t> AotFile(const std::vector<std::vector<uint8_t>>& records);
// One record: header and payload of int32 words and counted strings.
class RecordBuilder {
 public:
  RecordBuilder(int32_t type, int32_t subtype) : type_(type), subtype_(subtype) {}
  RecordBuilder& Int(int32_t value);
  RecordBuilder& Str(const std::string& text);
  RecordBuilder& Bytes(const std::vector<uint8_t>& data);  // count and bytes
  std::vector<uint8_t> Build() const;

 private:
  int32_t type_;
  int32_t subtype_;
  std::vector<uint8_t> payload_;
};

struct RunResult {
  int status = -1;
  std::string out;   // standard output, the banner removed
  std::string err;
  std::optional<std::string> csv;   // quorbix.csv when it exists
  std::optional<std::string> log;   // quorbix.log when it exists
};

// A directory with a fixture loaded, and a working folder for the runs.
class E2eDirectory {
 public:
  virtual ~E2eDirectory() = default;
  // nullptr (with `why` set) when the directory cannot be made here, e.g. no
  // slapd for kLdap. `ldapSuffixes` ("dc=example,dc=com") are the server's
  // databases beside o=NYC; the fixture holds their top entries.
  static std::unique_ptr<E2eDirectory> Make(DirectoryKind kind, const std::string& ldif,
                                            std::string* why,
                                            const std::vector<std::string>& ldapSuffixes = {});

  // The value of QUORBIX_DIRECTORY for runs against it.
  virtual std::string Setting() const = 0;
  // A fresh backend on the same directory, to read objects back.
  virtual std::unique_ptr<directory::Backend> Open() const = 0;
  const std::string& WorkDir() const { return workDir_; }

  std::optional<std::vector<uint8_t>> Stream(const std::string& object,
                                             const std::string& attribute) const;
  std::optional<int32_t> Integer(const std::string& object, const std::string& attribute) const;

 protected:
  std::string workDir_;
};

// Runs quorbix with `args` in the directory's working folder. quorbix.csv
// and quorbix.log are removed before the run.
// The LDAP form of E2eDirectory: a private slapd loaded with the fixture
// (e2e_ldap.cc). nullptr with `why` when no server can be started here.
std::unique_ptr<E2eDirectory> MakeLdapDirectory(const std::string& ldif, std::string* why,
                                                const std::vector<std::string>& suffixes = {});
// The LDAP URI of an LDAP directory (ldap://, where a login is asked for);
// "" for a store.
std::string LoginSetting(const E2eDirectory& directory);

RunResult RunQuorbix(const E2eDirectory& directory, const std::vector<std::string>& args,
                     const std::string& input = "");

// Runs quorbix as RunQuorbix does, but where a login is asked for (an LDAP
// directory over ldap://), with `input` typed at the prompts. The prompts,
// which come first, are removed from `out` together with the banner;
// `out` keeps them when they are not there.
inline constexpr char kLoginPrompts[] =
    "Must authenticate to NDS...\n\nEnter User Name: Enter User Password: ";
RunResult RunQuorbixWithLogin(const E2eDirectory& directory, const std::vector<std::string>& args,
                              const std::string& input);

// Runs any program (for quorbix-tree); output captured.
RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workDir, const std::string& setting,
                     const std::string& input = "");

std::string BinaryDir();
std::string SourceDir();
std::string MakeTempDir();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

}  // namespace quorbix::e2e

#endif  // QUORBIX_TESTS_E2E_E2E_HARNESS_H_
