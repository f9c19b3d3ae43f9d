#include "sys/crypto.hpp"

#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "port/port.hpp"

namespace sys {

base::Result<Sha256> Sha256::start() {
  port::Sha256 digest;
  if (!digest.valid()) return base::Status("sha256: cannot start a digest: libcrypto cannot be loaded");
  return Sha256(new port::Sha256(std::move(digest)));
}

Sha256::Sha256(Sha256&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256::~Sha256() { delete static_cast<port::Sha256*>(ctx_); }

void Sha256::update(std::string_view bytes) { static_cast<port::Sha256*>(ctx_)->update(bytes.data(), bytes.size()); }

std::string Sha256::hexDigest() {
  unsigned char sum[32];
  static_cast<port::Sha256*>(ctx_)->finish(sum);
  return base::hexEncode(sum, sizeof sum);
}

base::Result<std::string> secureRandomHex(size_t n) {
  std::vector<unsigned char> bytes(n);
  if (!port::secureRandom(bytes.data(), n)) return base::Status("no secure random bytes to be had");
  return base::hexEncode(bytes.data(), n);
}

}  // namespace sys
