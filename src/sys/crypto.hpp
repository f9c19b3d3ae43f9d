// SHA-256 digests and secure random bytes from the system (libcrypto on Linux, CommonCrypto and
// arc4random on macOS). A Sha256 belongs to one thread; the functions are thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/status.hpp"

namespace sys {

class Sha256 {
 public:
  // A digest under way; fails when the system's digest cannot be had.
  static base::Result<Sha256> start();
  ~Sha256();
  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&&) = delete;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest as 64 lowercase hex digits; the digest is then spent.
  std::string hexDigest();

 private:
  explicit Sha256(void* ctx) : ctx_(ctx) {}
  void* ctx_;  // the port's digest
};

// `n` bytes from the system's cryptographically secure source, as 2n lowercase hex digits.
base::Result<std::string> secureRandomHex(size_t n);

}  // namespace sys
