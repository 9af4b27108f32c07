/*
 * Helpers for tests that run a private slapd and its command-line tools. Some helpers probe fixed
 * system paths for slapd's schema and module folders, or pick the source tree from the
 * environment. Others read and write whole files, find a free loopback port and check whether a
 * TCP port or Unix socket accepts connections yet. RunLdapTool spawns a tool with stdin and stdout
 * redirected through files under a given folder, and DecodeBase64 turns the base64 values in the
 * tools' output back into bytes.
 */
#include "directory/testing/slapd_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace quorbix::directory::slapd {

namespace fs = std::filesystem;

// Takes the paths in the order given and returns the first hit. The error_code overload is used so
// that a path that cannot be checked counts as missing instead of throwing.
std::optional<std::string> FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    std::error_code error;
    if (fs::exists(path, error)) return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> SystemSchemaFolder() {
  // Finds the folder by probing for core.schema itself, then returns its parent directory.
  auto core = FirstExisting({"/etc/ldap/schema/core.schema", "/etc/openldap/schema/core.schema",
                             "/usr/local/etc/openldap/schema/core.schema"});
  if (!core) return std::nullopt;
  return fs::path(*core).parent_path().string();
}

std::optional<std::string> ModuleFolder() {
  // back_mdb.so is the probe file; its parent directory is taken as the module folder for every
  // module.
  auto module = FirstExisting({"/usr/lib/ldap/back_mdb.so", "/usr/lib64/openldap/back_mdb.so",
                               "/usr/lib/openldap/back_mdb.so", "/usr/libexec/openldap/back_mdb.so"});
  if (!module) return std::nullopt;
  return fs::path(*module).parent_path().string();
}

std::string SourceFolder() {
  // An unset or empty variable falls back to the compiled-in path.
  if (const char* fromCtest = std::getenv("QUORBIX_SOURCE_DIR"); fromCtest != nullptr && *fromCtest) {
    return fromCtest;
  }
  return QUORBIX_TEST_SOURCE_DIR;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, std::string_view text) {
  // Truncates any earlier content. The result reflects both the open and the write, since either
  // failing leaves the stream false.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string PercentEncodePath(std::string_view path) {
  std::string result;
  // Only '/' is escaped, so "/tmp/s" becomes "%2Ftmp%2Fs"; every other character passes through
  // unchanged.
  for (const char c : path) {
    if (c == '/') {
      result += "%2F";
    } else {
      result += c;
    }
  }
  return result;
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose an unused port on bind, which getsockname then reports. The
  // socket is closed before returning, so the caller must bind the port itself.
  address.sin_port = 0;
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

bool TcpAnswers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

bool SocketAnswers(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The struct is zeroed and at most sizeof(sun_path)-1 bytes are copied, so the path stays
  // terminated; a longer path is cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

bool RunLdapTool(const std::string& folder, const std::vector<std::string>& arguments,
                 std::string_view input, std::string* output, std::string* error) {
  // Names of their own, so that two calls never share a file.
  static int calls = 0;
  const std::string stem = folder + "/tool" + std::to_string(++calls);
  const std::string inputPath = stem + ".in";
  const std::string outputPath = stem + ".out";
  if (!WriteFile(inputPath, input)) {
    *error = "cannot write " + inputPath;
    return false;
  }
  // The copy gives posix_spawn the mutable char* it needs, and the strings outlive the spawn call.
  std::vector<std::string> argumentCopy = arguments;
  std::vector<char*> argv;
  for (std::string& argument : argumentCopy) argv.push_back(argument.data());
  argv.push_back(nullptr);
  // The tools ignore ldap.conf, ~/.ldaprc and LDAP* variables.
  std::vector<std::string> environment = {"LDAPNOINIT=1"};
  // Every inherited variable whose name starts with "LDAP" is dropped, leaving only the
  // LDAPNOINIT=1 placed first.
  for (char** variable = environ; *variable != nullptr; ++variable) {
    if (std::strncmp(*variable, "LDAP", 4) != 0) environment.emplace_back(*variable);
  }
  std::vector<char*> envp;
  for (std::string& variable : environment) envp.push_back(variable.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inputPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Runs after the stdout open, so stderr goes into the same output file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t child = -1;
  // posix_spawn, unlike posix_spawnp, does no PATH search, so arguments[0] must be a full path. It
  // returns an error number rather than setting errno.
  const int spawned = posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    *error = std::string("cannot run ") + argv[0] + ": " + std::strerror(spawned);
    return false;
  }
  int status = 0;
  waitpid(child, &status, 0);
  *output = ReadFile(outputPath);
  std::error_code ignored;
  fs::remove(inputPath, ignored);
  fs::remove(outputPath, ignored);
  // A tool killed by a signal reports status -1 in the message; a nonzero exit reports its code,
  // followed by the tool's combined output.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = arguments.front() + " failed (status " +
             std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "): " + *output;
    return false;
  }
  return true;
}

// Each character adds 6 bits, and a byte is emitted whenever 8 or more are pending. Decoding stops
// at the first '=', and leftover bits under 8 are dropped. For example, with "TWE=": T (19) holds
// 6 bits; W (22) gives 1238 and 12 bits, so 1238>>4 emits 77 'M'. E (4) gives 79236 and 10 bits,
// so (79236>>2)&0xff emits 97 'a', and the result is "Ma".
std::optional<std::string> DecodeBase64(std::string_view text) {
  std::string result;
  uint32_t bits = 0;
  int count = 0;
  for (const char c : text) {
    int value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+') {
      value = 62;
    } else if (c == '/') {
      value = 63;
    } else if (c == '=') {
      break;
    } else {
      // Any other character, including a newline or space, rejects the whole text.
      return std::nullopt;
    }
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      result += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return result;
}

}  // namespace quorbix::directory::slapd
