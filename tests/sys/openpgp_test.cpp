// Detached signatures as gpg makes them, checked against the key that made them or another;
// packets gpg would never write are made by hand.
#include "sys/openpgp.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/ascii.hpp"
#include "gpg_signer.hpp"
#include "helpers.hpp"

namespace {

using sys::openpgp::readPublicKey;
using sys::openpgp::verifyDetached;
using testing_support::GPGSigner;

TEST(OpenPGP, ReadsThePinnedKey) {
  auto key = readPublicKey(testing_support::readFile(QUILMO_SOURCE_DIR "/data/yt-dlp-release-key.asc"));
  ASSERT_TRUE(key.ok()) << key.status().message();
  EXPECT_EQ(base::hexEncode(key.value().fingerprint, base::HexCase::kUpper), "AC0CBBE6848D6A873464AF4E57CF65933B5A7581");
  EXPECT_EQ(key.value().n.size(), 512u);  // RSA 4096
  EXPECT_EQ(key.value().created, 1677455406u);  // 2023-02-26

  // The byte strings are old-format packets, whose first byte holds the tag in bits 2 to 5. So
  // 0xb4 is tag 13 and 0x98 is tag 6, each followed by a one-byte length. The truncated key has a
  // five-byte body, version 4 and a four-byte time, and ends where the algorithm byte would stand;
  // the DSA row adds that byte, 0x11, which is 17. The explicit lengths keep the zero bytes in the
  // strings.
  struct Case {
    const char* name;
    std::string data;
    std::string want;
  } cases[] = {
      {"nothing", "", "not OpenPGP data"},
      {"armor of another kind", "-----BEGIN PGP SIGNATURE-----\n\nAAAA\n-----END PGP SIGNATURE-----\n", "not OpenPGP data"},
      {"armor without an end", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQINBGP78C4BEAD0\n",
       "PGP PUBLIC KEY BLOCK has no end"},
      {"bad base64", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nmQ*N\n-----END PGP PUBLIC KEY BLOCK-----\n",
       "malformed PGP PUBLIC KEY BLOCK"},
      {"a user ID packet", std::string("\xb4\x03" "abc", 5), "packet of tag 13, want a public key"},
      {"a truncated key", std::string("\x98\x05\x04\x00\x00\x00\x00", 7), "truncated key"},
      {"a DSA key", std::string("\x98\x06\x04\x00\x00\x00\x00\x11", 8), "key algorithm 17, want RSA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readPublicKey(c.data);
    // An input that is accepted ends the whole test here, since there is no error to read from it;
    // the rows after it do not run.
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.status().message(), c.want);
  }
}

// A new-format packet of `tag` around `body`.
std::string packet(int tag, const std::string& body) {
  // 0xc0 marks the new format and 0xff announces a four-byte, big-endian length. Its upper two
  // bytes are fixed at zero, so a body must stay under 65,536 bytes. With tag 2 and a body of 19
  // bytes the header is c2 ff 00 00 00 13.
  return std::string(1, static_cast<char>(0xc0 | tag)) + static_cast<char>(0xff) + '\0' + '\0' +
         static_cast<char>(body.size() >> 8) + static_cast<char>(body.size() & 0xff) + body;
}

// A v4 RSA/SHA-256 signature body of a binary document with these hashed subpackets, and an
// issuer and a value that cannot verify.
std::string signatureBody(const std::string& hashed) {
  // The first four bytes are version 4, type 0x00, RSA (1) and SHA-256 (8); the two-byte length of
  // the hashed area follows. After that area come an empty unhashed area (00 00), the two check
  // bytes ab cd, and the value as a bit count of 8 with the single byte 7f.
  return std::string("\x04\x00\x01\x08", 4) + static_cast<char>(hashed.size() >> 8) +
         static_cast<char>(hashed.size() & 0xff) + hashed + std::string("\x00\x00\xab\xcd\x00\x08\x7f", 7);
}
// A creation-time subpacket: the length 5 counts the type byte 2 and the four bytes of time, here
// 2021-01-14 08:25:36 UTC.
const std::string kCreated("\x05\x02\x60\x00\x00\x00", 6);

// The same one-packet signature with the last byte of its RSA value changed.
std::string badValue(std::string sig) {
  // Flipping the lowest bit leaves each length in the packet as it was, so the signature still
  // parses and fails at the RSA check alone.
  sig.back() = static_cast<char>(sig.back() ^ 1);
  return sig;
}

// The expired row signs as of 2020-01-02, so the key has to be older than that; one day of
// validity then ends on 2020-01-03, in the past whenever the test runs.
TEST(OpenPGP, VerifiesDetachedSignaturesOfItsKeyOnly) {
  GPGSigner signer("20200101T000000");
  GPGSigner other;
  auto key = readPublicKey(signer.publicKey());
  ASSERT_TRUE(key.ok()) << key.status().message();
  EXPECT_EQ(base::hexEncode(key.value().fingerprint, base::HexCase::kUpper), signer.fingerprintHex());

  const std::string list = "0123456789abcdef  yt-dlp_linux.zip\n";
  const std::string good = signer.sign(list);
  // A version 4 fingerprint has 40 hex digits, and its last 16 are the key ID that the messages
  // quote.
  const std::string keyID = signer.fingerprintHex().substr(24), otherID = other.fingerprintHex().substr(24);
  // The rows that join two signatures show that one which fails does not end the search: a good
  // one after it is still found. The malformed rows each break one part of an otherwise readable
  // packet. In the indeterminate row 0x8b is tag 2 with length type 3; in the partial one 0xe1 is
  // a partial length; the subpacket past its area claims 9 bytes where one is left. The row with
  // an unhashed time sets the hashed length to 0 and the unhashed one to 6, since a time outside
  // the signed area proves nothing.
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string want;  // "" for a good signature
  } cases[] = {
      {"SHA-256", good, list, ""},
      {"SHA-384", signer.sign(list, "SHA384"), list, ""},
      {"SHA-512", signer.sign(list, "SHA512"), list, ""},
      {"another key's, then this key's", other.sign(list) + good, list, ""},
      {"one naming no issuer that fails, then this key's", packet(2, signatureBody(kCreated)) + good, list, ""},
      {"this key's with a bad value, then a good one", badValue(good) + good, list, ""},
      {"this key's with a bad value alone", badValue(good), list, "bad signature"},
      {"a list changed by one byte", good, std::string("1") + list.substr(1), "bad signature"},
      {"a list with one byte more", good, list + "\n", "bad signature"},
      {"another key's", other.sign(list), list, "made by key " + otherID + ", not the pinned key " + keyID},
      {"expired", signer.sign(list, "SHA256", {"--faked-system-time", "20200102T000000!", "--default-sig-expire", "1d"}),
       list, "expired on 2020-01-03 00:00:00 UTC"},
      {"SHA-1", signer.sign(list, "SHA1"), list, "hash algorithm 2, want SHA-256, SHA-384 or SHA-512"},
      {"text mode", signer.sign(list, "SHA256", {"--textmode"}), list,
       "signature type 0x01, want a binary document (0x00)"},
      {"a critical notation", signer.sign(list, "SHA256", {"--sig-notation", "!note@example.invalid=1"}), list,
       "unknown critical subpacket 20"},
      {"armored", signer.sign(list, "SHA256", {"--armor"}), list, "not OpenPGP data"},
      {"no .sig at all", "", list, "no signature"},
      {"truncated", good.substr(0, good.size() - 10), list, "truncated packet"},
      {"garbage", "this is no signature", list, "not OpenPGP data"},
      {"a key in place of a signature", packet(6, "\x04"), list, "packet of tag 6, want a signature"},
      {"indeterminate length", std::string("\x8b") + good.substr(2), list, "indeterminate packet length"},
      {"partial length", std::string("\xc2\xe1", 2) + good.substr(2), list, "partial packet length"},
      {"no creation time", packet(2, signatureBody("")), list, "no creation time among the hashed subpackets"},
      {"creation time only unhashed",
       packet(2, std::string("\x04\x00\x01\x08\x00\x00\x00\x06", 8) + kCreated + std::string("\xab\xcd\x00\x08\x7f", 5)),
       list, "no creation time among the hashed subpackets"},
      {"a subpacket past its area", packet(2, signatureBody(kCreated + "\x09\x10")), list, "malformed subpacket"},
      {"version 3", packet(2, std::string("\x03") + signatureBody(kCreated).substr(1)), list, "signature version 3, want 4"},
      {"DSA", packet(2, std::string("\x04\x00\x11", 3) + signatureBody(kCreated).substr(3)), list,
       "public-key algorithm 17, want RSA"},
      {"bytes after the value", packet(2, signatureBody(kCreated) + "x"), list, "trailing bytes in the signature"},
      {"a value that cannot verify", packet(2, signatureBody(kCreated)), list, "bad signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Status got = verifyDetached(key.value(), c.signature, c.data).status();
    // The message of a good status is empty, so this one comparison covers both acceptance and the
    // exact reason for a refusal.
    EXPECT_EQ(got.message(), c.want);
  }
}

}  // namespace
