// Signatures made with Debian's gpg, as a release manager makes them: a throw-away RSA key in a
// temporary home, detached binary signatures of any bytes. The gpg-agent that gpg starts for
// the key is ended by its pid with the signer. For one test thread at a time.
#pragma once

#include <string>
#include <vector>

#include "helpers.hpp"

namespace testing_support {

// The fixtures' release key: its public half, armored, as the loopback builds compile it in.
std::string fixtureReleaseKey();

class GPGSigner {
 public:
  // A new RSA key (2048 bits: quick to make); `created` is gpg's --faked-system-time for it
  // ("" for now), as in "20200101T000000".
  explicit GPGSigner(const std::string& created = "");
  // The tests' release key of the fixtures, whose public half the loopback builds pin.
  struct Fixture {};
  explicit GPGSigner(Fixture);
  ~GPGSigner();
  GPGSigner(const GPGSigner&) = delete;
  GPGSigner& operator=(const GPGSigner&) = delete;

  // The public key, ASCII-armored as `gpg --export --armor` gives it.
  const std::string& publicKey() const { return publicKey_; }
  // The key's fingerprint, 40 upper-case hex digits.
  const std::string& fingerprintHex() const { return fingerprintHex_; }
  // A detached binary signature of `data` with the hash `digest` (SHA256, SHA512…); `options`
  // are further gpg options (as "--default-sig-expire", "1d").
  std::string sign(const std::string& data, const std::string& digest = "SHA256",
                   const std::vector<std::string>& options = {}) const;

 private:
  std::string gpg(std::vector<std::string> args) const;

  TempDir home_;
  std::string publicKey_, fingerprintHex_;
};

}  // namespace testing_support
