#include "sys/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "base/ascii.hpp"

namespace sys {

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

bool equalSecrets(std::string_view a, std::string_view b) {
  unsigned char da[EVP_MAX_MD_SIZE], db[EVP_MAX_MD_SIZE];
  unsigned int na = 0, nb = 0;
  if (EVP_Digest(a.data(), a.size(), da, &na, EVP_sha256(), nullptr) != 1 ||
      EVP_Digest(b.data(), b.size(), db, &nb, EVP_sha256(), nullptr) != 1 || na != nb)
    return false;
  return CRYPTO_memcmp(da, db, na) == 0;
}

}  // namespace sys
