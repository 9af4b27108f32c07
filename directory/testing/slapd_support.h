// What the private slapd servers of the tests share: where the system keeps
// slapd's schema and modules, the source tree's schema, files, free ports and
// whether a server answers yet, and the base64 of ldapsearch's output.
#ifndef QUORBIX_DIRECTORY_TESTING_SLAPD_SUPPORT_H_
#define QUORBIX_DIRECTORY_TESTING_SLAPD_SUPPORT_H_

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorbix::directory::slapd {

inline constexpr char kSlapd[] = "/usr/sbin/slapd";
inline constexpr char kLdapModify[] = "/usr/bin/ldapmodify";
inline constexpr char kLdapSearch[] = "/usr/bin/ldapsearch";

// The first of `paths` that exists.
std::optional<std::string> FirstExisting(std::initializer_list<const char*> paths);
// The folder of the system's core.schema; nullopt when there is none.
std::optional<std::string> SystemSchemaFolder();
// Where back_mdb (and the overlays) live when slapd loads them as modules;
// nullopt when they are built in.
std::optional<std::string> ModuleFolder();
// The source tree: QUORBIX_SOURCE_DIR (set by ctest), else the path
// compiled in.
std::string SourceFolder();

bool Executable(const char* path);
std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, std::string_view text);
// `path` with every '/' written %2F, as an ldapi:// URI holds a socket path.
std::string PercentEncodePath(std::string_view path);

// A loopback TCP port nobody listens on right now; 0 when none was found.
int FreePort();
// Whether something accepts connections on the loopback `port`, or on the
// Unix socket at `path`.
bool TcpAnswers(int port);
bool SocketAnswers(const std::string& path);

// Runs an LDAP tool (`arguments`, the program's path first) with `input` as
// its standard input, in files of their own under `folder`, and without
// ldap.conf, ~/.ldaprc or LDAP* variables. `output` gets what it wrote to
// standard output and standard error; false, with `error` saying why, when
// it could not run or did not exit with 0.
bool RunLdapTool(const std::string& folder, const std::vector<std::string>& arguments,
                 std::string_view input, std::string* output, std::string* error);

// The bytes of RFC 4648 base64 text; nullopt for a character outside it.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace quorbix::directory::slapd

#endif  // QUORBIX_DIRECTORY_TESTING_SLAPD_SUPPORT_H_
