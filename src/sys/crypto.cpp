#include "sys/crypto.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "sys/libraries.hpp"

namespace sys {
namespace {

// Only called once start() has loaded the library.
const libraries::Crypto& lib() { return *libraries::crypto().value(); }

EVP_MD_CTX* context(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

}  // namespace

base::Result<Sha256> Sha256::start() {
  auto loaded = libraries::crypto();
  if (!loaded.ok()) return loaded.status();
  const libraries::Crypto& crypto = *loaded.value();
  EVP_MD_CTX* ctx = crypto.md_ctx_new();
  if (!ctx) return base::Status("sha256: cannot start a digest");
  if (crypto.digest_init(ctx, crypto.sha256(), nullptr) != 1) {
    crypto.md_ctx_free(ctx);
    return base::Status("sha256: cannot start a digest");
  }
  return Sha256(ctx);
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256::~Sha256() {
  if (ctx_) lib().md_ctx_free(context(ctx_));
}

void Sha256::update(std::string_view bytes) { lib().digest_update(context(ctx_), bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  lib().digest_final(context(ctx_), sum, &len);
  return base::hexEncode(sum, len);
}

base::Result<std::string> secureRandomHex(size_t n) {
  auto loaded = libraries::crypto();
  if (!loaded.ok()) return loaded.status();
  std::vector<unsigned char> bytes(n);
  if (loaded.value()->rand_bytes(bytes.data(), static_cast<int>(n)) != 1)
    return base::Status("no secure random bytes to be had");
  return base::hexEncode(bytes.data(), n);
}

}  // namespace sys
