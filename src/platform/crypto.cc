#include "platform/crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace zandrel::crypto {

void RandomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no secure randomness
    }
    got += static_cast<std::size_t>(n);
  }
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    std::abort();  // no SHA-256 in libcrypto
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

bool PasswordMatches(const std::string& password, const std::string& hash) {
  auto data = std::make_unique<crypt_data>();  // large; crypt_r keeps no state in it
  const char* hashed = crypt_r(password.c_str(), hash.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') return false;  // unusable or unknown hash form
  const std::string_view got(hashed);
  return got.size() == hash.size() && CRYPTO_memcmp(got.data(), hash.data(), got.size()) == 0;
}

std::string Sha512Crypt(std::string_view password) {
  if (password.find('\0') != std::string_view::npos) return {};
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // No random bytes given: crypt_gensalt draws them from the system's generator.
  if (crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) return {};
  auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char* hashed = crypt_r(text.c_str(), salt, data.get());
  if (hashed == nullptr || hashed[0] == '*') return {};
  return hashed;
}

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zandrel::crypto
