#include "sys/crypto.hpp"

#include <vector>

#include "sys/netlib.hpp"

namespace sys {
namespace {

std::string hex(const unsigned char* bytes, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  return out;
}

}  // namespace

Sha256::Sha256() {
  auto lib = netlib::crypto();
  if (!lib.ok()) {
    error_ = lib.error();
    return;
  }
  EVP_MD_CTX* ctx = lib.value()->md_ctx_new();
  if (!ctx || lib.value()->digest_init(ctx, lib.value()->sha256(), nullptr) != 1) {
    error_ = base::Error("sha256: cannot start a digest");
    return;
  }
  ctx_ = ctx;
}

Sha256::~Sha256() {
  if (ctx_) netlib::crypto().value()->md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view bytes) {
  if (ctx_) netlib::crypto().value()->digest_update(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hexDigest() {
  if (!ctx_) return "";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  netlib::crypto().value()->digest_final(static_cast<EVP_MD_CTX*>(ctx_), sum, &len);
  return hex(sum, len);
}

base::Result<std::string> secureRandomHex(size_t n) {
  auto lib = netlib::crypto();
  if (!lib.ok()) return lib.error();
  std::vector<unsigned char> bytes(n);
  if (lib.value()->rand_bytes(bytes.data(), static_cast<int>(n)) != 1)
    return base::Error("no secure random bytes to be had");
  return hex(bytes.data(), n);
}

}  // namespace sys
