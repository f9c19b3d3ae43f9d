// Detached OpenPGP signatures, as release managers make them with `gpg --detach-sign`: the
// packets are read here, RSA and SHA-2 come from OpenSSL's libcrypto. Only what a signed
// checksum list needs is accepted: a v4 RSA public key, and v4 RSA signatures of a binary
// document with SHA-256, -384 or -512. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

namespace sys::openpgp {

struct PublicKey {
  uint32_t created = 0;
  std::string n, e;         // RSA modulus and exponent, big-endian, no leading zeros
  std::string fingerprint;  // v4: SHA-1 of the key packet, 20 bytes
};

// The primary key of a transferable public key, armored ("-----BEGIN PGP PUBLIC KEY BLOCK-----")
// or binary; what follows it (user IDs, self-signatures, subkeys) is not read: the key is the
// one the build pins, trusted as it stands.
base::Result<PublicKey> readPublicKey(std::string_view data);

struct Signature {
  uint8_t type = 0, keyAlgorithm = 0, hashAlgorithm = 0;
  std::string hashed;            // the packet's body from its version to its hashed subpackets
  uint16_t left16 = 0;           // the digest's first two bytes
  std::string value;             // the RSA signature, big-endian
  uint32_t created = 0;          // from the hashed subpackets
  uint32_t expiresAfter = 0;     // seconds after `created`; 0 for never
  std::string issuerKeyID;       // 8 bytes, "" when not given
  std::string issuerFingerprint; // 20 bytes, "" when not given
};

// The signature packets of a binary detached signature (one or more, as a list signed by an
// old and a new key carries two). Fails on anything else, and on any packet that is not a v4
// RSA signature of a binary document with SHA-256/384/512, lacks a hashed creation time, or
// holds a critical subpacket this reader does not know.
base::Result<std::vector<Signature>> readSignatures(std::string_view data);

// Checks that `signature` (a binary detached signature) holds a signature by `key` of `data`,
// valid at `now`, and yields its creation time; every packet that names the key, or no issuer,
// is tried until one is valid. Fails with why not: the reading's reason, "made
// by key ID, not the pinned key ID", "expired on DATE UTC", "bad signature".
base::Result<uint32_t> verifyDetached(const PublicKey& key, std::string_view signature, std::string_view data,
                            std::time_t now = std::time(nullptr));

}  // namespace sys::openpgp
