#include "directory/testing/slapd_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quorbix::directory::slapd {

namespace fs = std::filesystem;

std::optional<std::string> FirstExisting(std::initializer_list<const char*> paths) {
  for (const char* path : paths) {
    std::error_code error;
    if (fs::exists(path, error)) return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::string> SystemSchemaFolder() {
  auto core = FirstExisting({"/etc/ldap/schema/core.schema", "/etc/openldap/schema/core.schema",
                             "/usr/local/etc/openldap/schema/core.schema"});
  if (!core) return std::nullopt;
  return fs::path(*core).parent_path().string();
}

std::optional<std::string> ModuleFolder() {
  auto module = FirstExisting({"/usr/lib/ldap/back_mdb.so", "/usr/lib64/openldap/back_mdb.so",
                               "/usr/lib/openldap/back_mdb.so", "/usr/libexec/openldap/back_mdb.so"});
  if (!module) return std::nullopt;
  return fs::path(*module).parent_path().string();
}

std::string SourceFolder() {
  if (const char* fromCtest = std::getenv("QUORBIX_SOURCE_DIR"); fromCtest != nullptr && *fromCtest) {
    return fromCtest;
  }
  return QUORBIX_TEST_SOURCE_DIR;
}

bool Executable(const char* path) { return access(path, X_OK) == 0; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

std::string PercentEncodePath(std::string_view path) {
  std::string result;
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
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const bool answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return answers;
}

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
