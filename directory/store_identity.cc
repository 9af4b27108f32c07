/*
 * Checks typed passwords against stored userPassword values and makes new crypt(3) hashes of them,
 * and picks an entry's kind from its object classes. MatchPassword reads the "{SCHEME}" prefix
 * with PasswordScheme. It then compares cleartext directly, passes {CRYPT} values to
 * CheckPassword, or sends digest schemes through the kDigestSchemes table to MatchDigest, which
 * base64-decodes the value, splits digest from salt and recomputes with OpenSSL. Byte comparisons
 * run in constant time, and copies of the password, computed digests and crypt(3)'s work area are
 * wiped before returning.
 */
#include "directory/store_identity.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>

#include "base/ascii.h"

namespace quorbix::directory {
namespace {

// The digest schemes: the digest each uses, and whether a salt follows the
// digest in the decoded value.
struct DigestScheme {
  std::string_view name;
  const EVP_MD* (*digest)();
  bool salted;
};
// MatchPassword looks schemes up by exact match against the upper-cased name, and every name here
// is distinct, so the order of rows has no effect.
const DigestScheme kDigestSchemes[] = {
    {"SSHA", EVP_sha1, true},     {"SSHA256", EVP_sha256, true}, {"SSHA384", EVP_sha384, true},
    {"SSHA512", EVP_sha512, true}, {"SHA", EVP_sha1, false},      {"SHA256", EVP_sha256, false},
    {"SHA384", EVP_sha384, false}, {"SHA512", EVP_sha512, false}, {"SMD5", EVP_md5, true},
    {"MD5", EVP_md5, false},
};

// Strict base64 (RFC 4648, padded); nullopt for anything else.
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Padded base64 always comes in groups of four digits. An empty text passes this check and
  // decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t bits = 0;
  int count = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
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
    } else if (c == '=' && i + 2 >= text.size()) {
      ++padding;
      continue;
    } else {
      return std::nullopt;
    }
    if (padding > 0) return std::nullopt;   // a digit after '='
    // Each digit adds 6 bits, and a byte comes out as soon as 8 are pending. Bits shifted above
    // bit 31 are never read again. For "TWE=", three digits give 18 bits: two bytes, with 2 bits
    // left over and dropped.
    bits = (bits << 6) | static_cast<uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

bool SameBytes(std::string_view a, std::string_view b) {
  // The lengths are compared openly; only the contents go through CRYPTO_memcmp's constant-time
  // compare.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordMatch MatchDigest(const DigestScheme& scheme, std::string_view password,
                          std::string_view encoded) {
  std::optional<std::string> decoded = DecodeBase64(encoded);
  const EVP_MD* digest = scheme.digest();
  const auto size = static_cast<size_t>(EVP_MD_get_size(digest));
  // The decoded value is the digest followed by the salt. A salted scheme needs strictly more
  // bytes than the digest, and an unsalted one exactly the digest. For SSHA, a 20-byte SHA-1
  // digest with an 8-byte salt decodes to 28 bytes, while a SHA value must decode to exactly 20.
  if (!decoded || decoded->size() < size || (scheme.salted != (decoded->size() > size))) {
    return PasswordMatch::kMismatch;
  }
  const std::string_view salt = std::string_view(*decoded).substr(size);
  std::array<unsigned char, EVP_MAX_MD_SIZE> computed{};
  unsigned int length = 0;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // The digest is computed over the password and then the salt, which is empty for unsalted
  // schemes. Any failing step short-circuits to kMismatch.
  const bool done = context != nullptr && EVP_DigestInit_ex(context.get(), digest, nullptr) == 1 &&
                    EVP_DigestUpdate(context.get(), password.data(), password.size()) == 1 &&
                    EVP_DigestUpdate(context.get(), salt.data(), salt.size()) == 1 &&
                    EVP_DigestFinal_ex(context.get(), computed.data(), &length) == 1;
  if (!done || length != size) return PasswordMatch::kMismatch;
  const std::string_view mine(reinterpret_cast<const char*>(computed.data()), length);
  const bool same = SameBytes(mine, std::string_view(*decoded).substr(0, size));
  OPENSSL_cleanse(computed.data(), computed.size());
  return same ? PasswordMatch::kMatch : PasswordMatch::kMismatch;
}

}  // namespace

std::string KindOfClasses(const std::vector<std::string>& classes) {
  auto has = [&](std::initializer_list<std::string_view> names) {
    for (const std::string& objectClass : classes) {
      for (std::string_view name : names) {
        if (base::EqualsIgnoringCase(objectClass, name)) return true;
      }
    }
    return false;
  };
  // The checks run in this order, so an entry listing both appApplication and person is
  // App:Application, and a person in an organization is User.
  if (has({"appApplication"})) return kClassApplication;
  if (has({"person", "organizationalPerson", "inetOrgPerson", "residentialPerson", "account"})) {
    return kClassUser;
  }
  if (has({"organization"})) return kClassOrganization;
  if (has({"organizationalUnit"})) return kClassOrganizationalUnit;
  for (const std::string& objectClass : classes) {
    if (!base::EqualsIgnoringCase(objectClass, "top")) return objectClass;
  }
  // Reached only when every class is "top" in some case, which returns the first as written (for
  // example "TOP"), or when `classes` is empty.
  return classes.empty() ? std::string() : classes.front();
}

std::string PasswordScheme(std::string_view value) {
  // A scheme needs '{', at least one name character and '}', so "{}x" is rejected below by close <
  // 2.
  if (value.size() < 3 || value.front() != '{') return {};
  const size_t close = value.find('}');
  if (close == std::string_view::npos || close < 2) return {};
  for (char c : value.substr(1, close - 1)) {
    const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!word) return {};
  }
  // For "{ssha}abc", close is 5, the name is "ssha", and the result is "SSHA".
  return base::AsciiUppered(value.substr(1, close - 1));
}

PasswordMatch MatchPassword(std::string_view password, std::string_view stored) {
  // Rejected before the scheme is read, so this applies to cleartext values as well.
  if (password.empty() || password.find('\0') != std::string_view::npos) {
    return PasswordMatch::kMismatch;
  }
  const std::string scheme = PasswordScheme(stored);
  if (scheme.empty()) {
    return SameBytes(password, stored) ? PasswordMatch::kMatch : PasswordMatch::kMismatch;
  }
  // Upper-casing ASCII keeps the length, so scheme.size() + 2 skips the braces and the name as
  // stored in any case.
  const std::string_view hash = stored.substr(scheme.size() + 2);
  if (scheme == "CRYPT") {
    return CheckPassword(password, hash) ? PasswordMatch::kMatch : PasswordMatch::kMismatch;
  }
  for (const DigestScheme& digest : kDigestSchemes) {
    if (digest.name == scheme) return MatchDigest(digest, password, hash);
  }
  // A well-formed scheme name that matches neither CRYPT nor any row of kDigestSchemes.
  return PasswordMatch::kUnsupportedScheme;
}

std::string HashPassword(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return {};
  std::string phrase(password);
  std::string result;
  auto data = std::make_unique<crypt_data>();
  // yescrypt is tried first; SHA-512 is used when making the setting or hashing with yescrypt
  // fails.
  for (const char* prefix : {"$y$", "$6$"}) {
    std::array<char, CRYPT_GENSALT_OUTPUT_SIZE> setting{};
    // With a count of 0 and no random bytes given, crypt_gensalt_rn chooses the default cost and
    // draws the salt itself.
    if (crypt_gensalt_rn(prefix, 0, nullptr, 0, setting.data(), static_cast<int>(setting.size())) ==
        nullptr) {
      continue;
    }
    const char* hash = crypt_rn(phrase.c_str(), setting.data(), data.get(),
                                static_cast<int>(sizeof(crypt_data)));
    // crypt(3) reports failure with a string starting with '*'.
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
  // The prefix is stripped in any case, so "{crypt}$y$..." works too.
  if (base::StartsWithIgnoringCase(hash, kCryptPrefix)) hash.remove_prefix(kCryptPrefix.size());
  if (hash.empty() || password.find('\0') != std::string_view::npos ||
      hash.find('\0') != std::string_view::npos) {
    return false;
  }
  std::string phrase(password);
  const std::string setting(hash);
  auto data = std::make_unique<crypt_data>();
  // The stored hash serves as the setting, and crypt(3) reproduces that whole string when the
  // password is right.
  const char* computed = crypt_rn(phrase.c_str(), setting.c_str(), data.get(),
                                  static_cast<int>(sizeof(crypt_data)));
  bool same = false;
  // The equal-length check keeps the loop within both strings.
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
