/*
 * Computes SHA-256 through OpenSSL, either in pieces (start, then update as often as needed, then
 * hexDigest once) or in one go in secretDigest, whose raw bytes equalDigests compares. Random
 * bytes come from RAND_bytes.
 */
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

std::string secretDigest(std::string_view secret) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(secret.data(), secret.size(), digest, &n, EVP_sha256(), nullptr) != 1) return "";
  return std::string(reinterpret_cast<const char*>(digest), n);
}

bool equalDigests(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths, so sizes are compared first. Without the test for empty,
  // two digests that could not be made would count as equal.
  return !a.empty() && a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace sys
