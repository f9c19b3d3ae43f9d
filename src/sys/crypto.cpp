#include "sys/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "base/ascii.hpp"

namespace sys {

void Sha256::Free::operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }

base::Result<Sha256> Sha256::start() {
  Sha256 digest(EVP_MD_CTX_new());
  if (!digest.ctx_ || EVP_DigestInit_ex(digest.ctx_.get(), EVP_sha256(), nullptr) != 1)
    return base::Status("sha256: cannot start a digest");
  return digest;
}

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_.get(), sum, &len);
  return base::hexEncode(sum, len);
}

base::Result<std::string> secureRandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) return base::Status("no secure random bytes to be had");
  return base::hexEncode(bytes.data(), n);
}

}  // namespace sys
