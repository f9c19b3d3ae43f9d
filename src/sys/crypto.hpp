// SHA-256 digests and secure random bytes, from OpenSSL's libcrypto, the same library on every
// system the helper runs on. A Sha256 belongs to one thread; the functions are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "sys/openssl.hpp"

namespace sys {

class Sha256 {
 public:
  // A digest under way; fails only when libcrypto cannot start one (out of memory).
  static base::Result<Sha256> start();

  void update(std::string_view bytes);
  // The digest as 64 lowercase hex digits; the digest is then spent.
  std::string hexDigest();

 private:
  explicit Sha256(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  openssl::Owned<EVP_MD_CTX> ctx_;
};

// A secret's SHA-256 digest (32 bytes), to keep in its place; "" when none can be made.
std::string secretDigest(std::string_view secret);
// Whether two such digests are the same, in a time that tells nothing of where they differ;
// "" matches nothing.
bool equalDigests(std::string_view a, std::string_view b);

// `n` bytes from the system's cryptographically secure source, as 2n lowercase hex digits.
base::Result<std::string> secureRandomHex(size_t n);

}  // namespace sys
