// SHA-256 digests and secure random bytes from libcrypto. A Sha256 belongs to one thread; the
// functions are thread-safe.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace sys {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Absent unless libcrypto could not be had.
  const base::Error& error() const { return error_; }
  void update(std::string_view bytes);
  // The digest as 64 lowercase hex digits.
  std::string hexDigest();

 private:
  base::Error error_;
  void* ctx_ = nullptr;
};

// `n` bytes from the system's cryptographically secure source, as 2n lowercase hex digits.
base::Result<std::string> secureRandomHex(size_t n);

}  // namespace sys
