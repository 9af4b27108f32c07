#include "directory/store_identity.h"

#include <crypt.h>
#include <string.h>

#include <array>
#include <cstring>
#include <memory>

#include "base/ascii.h"

namespace quorbix::directory {

std::string HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return {};
  std::string phrase(password);
  std::string result;
  auto data = std::make_unique<crypt_data>();
  for (const char* prefix : {"$y$", "$6$"}) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting.data(), static_cast<int>(setting.size())) ==
        nullptr) {
      continue;
    }
    const char* hash = crypt_rn(phrase.c_str(), setting.data(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
    if (hash != nullptr && hash[0] != '*') {
      result = hash;
      break;
    }
  }
  // The cleartext and crypt(3)'s work area leave no copy in freed memory.
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  return result;
}

bool CheckPassword(std::string_view password, std::string_view hash) {
  if (base::StartsWithIgnoringCase(hash, kCryptPrefix)) hash.remove_prefix(kCryptPrefix.size());
  if (hash.empty() || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string phrase(password);
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(),
                                  static_cast<int>(sizeof(crypt_data)));
  bool same = false;
  if (computed != nullptr && computed[0] != '*' && std::strlen(computed) == setting.size()) {
    // Compared in constant time, so the time taken tells nothing of how much
    // of the hash matched.
    unsigned char difference = 0;
    for (size_t i = 0; i < setting.size(); ++i) {
      difference |= static_cast<unsigned char>(computed[i] ^ setting[i]);
    }
    same = difference == 0;
  }
  explicit_bzero(data.get(), sizeof(crypt_data));
  explicit_bzero(phrase.data(), phrase.size());
  return same;
}

}  // namespace quorbix::directory
