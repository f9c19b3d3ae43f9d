/*
 * Reads an RSA public key and detached signatures out of OpenPGP packets and checks the one
 * against the other. verifyDetached leads: readSignatures cuts the input into packets with
 * nextPacket and fills a Signature from each through readSignature, then verifyOne rebuilds the
 * signed digest and has libcrypto check it. The key comes from an earlier readPublicKey, whose
 * fingerprint decides which signatures are tried. Parsing works on views into the caller's bytes,
 * while PublicKey and Signature hold copies and may outlive the input.
 */
#include "sys/openpgp.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "base/lines.hpp"
#include "base/scope_guard.hpp"
#include "base/time_text.hpp"
#include "sys/openssl.hpp"

namespace sys::openpgp {
namespace {

constexpr int kSignatureTag = 2, kPublicKeyTag = 6;
constexpr uint8_t kBinaryDocument = 0x00;
constexpr uint8_t kRSA = 1, kRSASignOnly = 3;
// Bounds the work one input can cause. A seventeenth packet makes readSignatures fail as a whole;
// the first sixteen are not returned.
constexpr size_t kMaxSignatures = 16;

// A cursor over bytes that refuses to read past their end.
struct Reader {
  // What is still unread. A failed number or bytes leaves it untouched, but mpi may fail with its
  // two length bytes already taken.
  std::string_view rest;

  bool has(size_t n) const { return rest.size() >= n; }
  // Big-endian: the bytes 01 02 yield 258. The result has 32 bits, so n must not exceed 4.
  std::optional<uint32_t> number(size_t n) {
    if (!has(n)) return std::nullopt;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(rest[i]);
    rest.remove_prefix(n);
    return v;
  }
  std::optional<std::string_view> bytes(size_t n) {
    if (!has(n)) return std::nullopt;
    std::string_view out = rest.substr(0, n);
    rest.remove_prefix(n);
    return out;
  }
  // A multiprecision integer: its length in bits, then its bytes; yielded without leading zeros.
  std::optional<std::string> mpi() {
    auto bits = number(2);
    if (!bits) return std::nullopt;
    // Bits are rounded up to whole bytes: 2048 bits take 256 bytes, and the 17 bits of the
    // exponent 65537 take 3. A 16-bit length keeps this to 8192 bytes at most.
    auto value = bytes((*bits + 7) / 8);
    if (!value) return std::nullopt;
    // Without leading zeros the sizes of two numbers can be compared, which verifyOne relies on.
    // The number zero becomes an empty string.
    std::string_view v = *value;
    while (!v.empty() && v.front() == '\0') v.remove_prefix(1);
    return std::string(v);
  }
};

struct Packet {
  int tag;
  std::string_view body;
};

// The next packet, in the old or the new header format. Partial and indeterminate lengths are
// refused: a signature or key packet never needs them.
base::Result<Packet> nextPacket(Reader& in) {
  auto first = in.number(1);
  // The top bit is set in every packet header, so plain ASCII, an armored signature included, is
  // refused here.
  if (!first || !(*first & 0x80)) return base::Status("not OpenPGP data");
  int tag;
  std::optional<uint32_t> length;
  // Bit 6 tells the new header format from the old. In the old one 0x89 has tag 2 in bits 2 to 5
  // and length type 1 in the low two bits, hence a two-byte length.
  if (*first & 0x40) {
    tag = *first & 0x3f;
    auto o1 = in.number(1);
    if (!o1) return base::Status("truncated packet");
    if (*o1 < 192) length = *o1;
    else if (*o1 < 224) {
      // Two bytes carry on where one byte stops: 193 and 10 give (1 << 8) + 10 + 192 = 458. If the
      // second byte is missing, the length stays unset and is refused below.
      if (auto o2 = in.number(1)) length = ((*o1 - 192) << 8) + *o2 + 192;
    } else if (*o1 == 255) length = in.number(4);
    else return base::Status("partial packet length");
  } else {
    tag = (*first >> 2) & 0x0f;
    int lengthType = *first & 3;
    if (lengthType == 3) return base::Status("indeterminate packet length");
    // Length types 0, 1 and 2 stand for lengths of 1, 2 and 4 bytes.
    length = in.number(size_t{1} << lengthType);
  }
  if (!length) return base::Status("truncated packet");
  auto body = in.bytes(*length);
  if (!body) return base::Status("truncated packet");
  return Packet{tag, *body};
}

// Names as libcrypto looks them up. The empty name marks an algorithm that readSignature refuses,
// so a Signature from there has a usable name when signedDigest and verifyOne ask for it.
std::string_view hashName(uint8_t algorithm) {
  switch (algorithm) {
    case 8: return "SHA256";
    case 9: return "SHA384";
    case 10: return "SHA512";
    default: return "";
  }
}

// The subpackets of one area; only the hashed area's times are believed (the unhashed one is
// not covered by the signature), while an issuer is a hint wherever it stands.
base::Status readSubpackets(std::string_view area, bool hashed, Signature& sig, bool& hasCreation) {
  Reader in{area};
  while (!in.rest.empty()) {
    // The loop condition leaves at least one byte, so this read cannot fail.
    auto o1 = in.number(1);
    std::optional<uint32_t> length;
    // Nearly the packet lengths of nextPacket, but the two-byte form runs on to a first byte of
    // 254, as subpackets have no partial lengths.
    if (*o1 < 192) length = *o1;
    else if (*o1 < 255) {
      if (auto o2 = in.number(1)) length = ((*o1 - 192) << 8) + *o2 + 192;
    } else length = in.number(4);
    // The length counts the type byte too, so a length of zero is malformed, and past this check
    // body[0] exists.
    if (!length || *length == 0 || !in.has(*length)) return base::Status("malformed subpacket");
    std::string_view body = *in.bytes(*length);
    // The low seven bits are the type and the top bit is the critical flag: 0x90 is a critical
    // subpacket of type 16.
    const uint8_t type = static_cast<uint8_t>(body[0]) & 0x7f;
    const bool critical = static_cast<uint8_t>(body[0]) & 0x80;
    Reader data{body.substr(1)};
    switch (type) {
      case 2:  // signature creation time
      case 3:  // signature expiration time
        if (data.rest.size() != 4) return base::Status("malformed subpacket");
        // Times in the unhashed area have their size checked and are then dropped. hasCreation
        // therefore becomes true only through a time that the signature covers.
        if (hashed) {
          (type == 2 ? sig.created : sig.expiresAfter) = *data.number(4);
          hasCreation |= type == 2;
        }
        break;
      case 16:  // issuer key ID
        if (data.rest.size() != 8) return base::Status("malformed subpacket");
        // The issuer only selects which signatures verifyDetached tries; whether one is valid is
        // for the RSA check to decide.
        sig.issuerKeyID = std::string(data.rest);
        break;
      case 33:  // issuer fingerprint: a version, then the fingerprint
        // One version byte and 20 bytes of fingerprint make 21. Version 4 is the kind
        // readPublicKey computes, so the two can be compared byte for byte.
        if (data.rest.size() != 21 || data.rest[0] != 4) return base::Status("malformed subpacket");
        sig.issuerFingerprint = std::string(data.rest.substr(1));
        break;
      default:
        // An unknown subpacket without the critical flag is skipped. One with it fails the whole
        // signature, in either area, since its signer demands that it be understood.
        if (critical) return base::errorf("unknown critical subpacket {}", type);
    }
  }
  return {};
}

base::Result<Signature> readSignature(std::string_view body) {
  Reader in{body};
  Signature sig;
  auto version = in.number(1);
  if (!version) return base::Status("truncated signature");
  if (*version != 4) return base::errorf("signature version {}, want 4", *version);
  auto type = in.number(1), keyAlgorithm = in.number(1), hashAlgorithm = in.number(1), hashedLength = in.number(2);
  // One check covers all four reads: a one-byte read fails only when nothing is left, and then the
  // two-byte read after it fails as well.
  if (!hashedLength) return base::Status("truncated signature");
  sig.type = static_cast<uint8_t>(*type);
  sig.keyAlgorithm = static_cast<uint8_t>(*keyAlgorithm);
  sig.hashAlgorithm = static_cast<uint8_t>(*hashAlgorithm);
  if (sig.type != kBinaryDocument) return base::errorf("signature type 0x{:02x}, want a binary document (0x00)", sig.type);
  if (sig.keyAlgorithm != kRSA && sig.keyAlgorithm != kRSASignOnly)
    return base::errorf("public-key algorithm {}, want RSA", sig.keyAlgorithm);
  if (hashName(sig.hashAlgorithm).empty())
    return base::errorf("hash algorithm {}, want SHA-256, SHA-384 or SHA-512", sig.hashAlgorithm);
  auto hashedArea = in.bytes(*hashedLength);
  if (!hashedArea) return base::Status("truncated signature");
  // The 6 bytes are version, type, two algorithms and the two-byte length, so a hashed area of 29
  // bytes gives 35. They are kept exactly as received because signedDigest hashes them again.
  sig.hashed = std::string(body.substr(0, 6 + *hashedLength));
  auto unhashedLength = in.number(2);
  auto unhashedArea = unhashedLength ? in.bytes(*unhashedLength) : std::nullopt;
  auto left16 = in.number(2);
  auto value = in.mpi();
  // The reads above may run on after a failure, as each just yields an empty optional; nothing is
  // dereferenced before this test.
  if (!unhashedArea || !left16 || !value) return base::Status("truncated signature");
  if (!in.rest.empty()) return base::Status("trailing bytes in the signature");
  sig.left16 = static_cast<uint16_t>(*left16);
  sig.value = std::move(*value);
  bool hasCreation = false;
  // The areas are parsed once the packet's outline is known to be whole. The flag passed here is
  // what separates signed times from unsigned ones.
  if (auto s = readSubpackets(*hashedArea, true, sig, hasCreation); !s.ok()) return s;
  if (auto s = readSubpackets(*unhashedArea, false, sig, hasCreation); !s.ok()) return s;
  if (!hasCreation) return base::Status("no creation time among the hashed subpackets");
  return sig;
}

// The base64 body of an ASCII armor of `label`, decoded; its checksum line is optional
// (RFC 9580) and not needed: the key is checked by its use.
base::Result<std::string> dearmor(std::string_view text, std::string_view label) {
  const std::string begin = fmt::format("-----BEGIN {}-----", label), end = fmt::format("-----END {}-----", label);
  size_t start = text.find(begin);
  if (start == std::string_view::npos) return base::errorf("no {}", label);
  text.remove_prefix(start + begin.size());
  size_t stop = text.find(end);
  if (stop == std::string_view::npos) return base::errorf("{} has no end", label);
  text = text.substr(0, stop);
  // Past the line of the BEGIN, header lines ("Comment: …") end at an empty line; base64 holds
  // no colon, so an armor without them reads too.
  std::string base64;
  bool inHeaders = true;
  const std::vector<std::string_view> lines = base::splitLines(text);
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    // The empty line after the headers has no colon: it ends the header state and adds nothing to
    // the base64 text.
    if (inHeaders && line.find(':') != std::string_view::npos) continue;
    inHeaders = false;
    if (!line.empty() && line.front() == '=') break;  // the checksum
    base64.append(line);
  }
  if (base64.empty() || base64.size() % 4 != 0) return base::errorf("malformed {}", label);
  // Four characters decode to three bytes, and EVP_DecodeBlock needs room for the full triples,
  // padding included.
  std::string out(base64.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(base64.data()),
                          static_cast<int>(base64.size()));
  if (n < 0) return base::errorf("malformed {}", label);
  size_t padding = base64.size() - base64.find_last_not_of('=') - 1;
  // EVP_DecodeBlock counts padding as zero bytes, so they are cut off here: "QUI=" decodes to 3
  // bytes, of which the 2 bytes "AB" are kept.
  out.resize(static_cast<size_t>(n) - std::min<size_t>(padding, 2));
  return out;
}

using openssl::Owned;

// Builds libcrypto's form of the key from its two big-endian numbers; null on any failure, which
// verifyOne reports as a key it cannot use.
Owned<EVP_PKEY> rsaKey(const PublicKey& key) {
  Owned<BIGNUM> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.n.data()), static_cast<int>(key.n.size()), nullptr));
  Owned<BIGNUM> e(BN_bin2bn(reinterpret_cast<const unsigned char*>(key.e.data()), static_cast<int>(key.e.size()), nullptr));
  Owned<OSSL_PARAM_BLD> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return nullptr;
  // The builder refers to n and e until this call copies them, so both must still be alive here.
  Owned<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(build.get()));
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* pkey = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) != 1)
    return nullptr;
  // EVP_PKEY_fromdata hands over a new object through the raw pointer; from here on the returned
  // owner frees it.
  return Owned<EVP_PKEY>(pkey);
}

// The digest a v4 signature signs: the document, the signature's hashed part, and its trailer.
std::optional<std::string> signedDigest(const Signature& sig, std::string_view data) {
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const std::string name(hashName(sig.hashAlgorithm));
  const EVP_MD* md = EVP_get_digestbyname(name.c_str());
  const uint32_t n = static_cast<uint32_t>(sig.hashed.size());
  // The trailer ends with the size of the hashed part as four big-endian bytes: for 35 bytes it is
  // 04 ff 00 00 00 23. Any change in it or in the order of the updates below gives another digest,
  // and valid signatures fail.
  const unsigned char trailer[6] = {4, 0xff, static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
                                    static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ctx || !md || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), sig.hashed.data(), sig.hashed.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), trailer, sizeof trailer) != 1 || EVP_DigestFinal_ex(ctx.get(), out, &len) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<char*>(out), len);
}

// The last 8 of the fingerprint's 20 bytes. The fingerprint must have at least 8, as one from
// readPublicKey does; a shorter one would wrap the subtraction.
std::string keyID(const PublicKey& key) { return key.fingerprint.substr(key.fingerprint.size() - 8); }

// A fingerprint outranks a key ID, being the longer name. A signature with neither counts as
// possibly the key's, and verifyOne settles it.
bool issuedBy(const Signature& sig, const PublicKey& key) {
  if (!sig.issuerFingerprint.empty()) return sig.issuerFingerprint == key.fingerprint;
  return sig.issuerKeyID.empty() || sig.issuerKeyID == keyID(key);
}

}  // namespace

base::Result<PublicKey> readPublicKey(std::string_view data) {
  std::string binary;
  if (data.find("-----BEGIN PGP PUBLIC KEY BLOCK-----") != std::string_view::npos) {
    auto decoded = dearmor(data, "PGP PUBLIC KEY BLOCK");
    if (!decoded.ok()) return decoded.status();
    binary = std::move(decoded).value();
    // The view moves to the decoded bytes, which is why binary is declared outside this block: it
    // must live as long as the parsing below.
    data = binary;
  }
  Reader in{data};
  auto packet = nextPacket(in);
  if (!packet.ok()) return packet.status();
  if (packet.value().tag != kPublicKeyTag) return base::errorf("packet of tag {}, want a public key", packet.value().tag);
  const std::string_view body = packet.value().body;
  Reader key{body};
  auto version = key.number(1);
  if (!version) return base::Status("truncated key");
  if (*version != 4) return base::errorf("key version {}, want 4", *version);
  auto created = key.number(4), algorithm = key.number(1);
  if (!algorithm) return base::Status("truncated key");
  if (*algorithm != kRSA && *algorithm != kRSASignOnly) return base::errorf("key algorithm {}, want RSA", *algorithm);
  auto n = key.mpi(), e = key.mpi();
  // This also covers a creation time cut short: at most two bytes would then follow the algorithm,
  // too few for both numbers. So created holds a value when it is read at the end.
  if (!n || !e || n->empty() || e->empty()) return base::Status("truncated key");
  if (!key.rest.empty()) return base::Status("trailing bytes in the key");

  // v4 fingerprint: SHA-1 over 0x99, the body's two-byte length and the body.
  const unsigned char head[3] = {0x99, static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())};
  Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The size is tested before the hash starts, because head has just two bytes for it and a longer
  // body would be hashed under a wrong length.
  if (body.size() > 0xffff || !ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), head, sizeof head) != 1 || EVP_DigestUpdate(ctx.get(), body.data(), body.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), sum, &len) != 1)
    return base::Status("cannot compute the key's fingerprint");
  return PublicKey{*created, std::move(*n), std::move(*e), std::string(reinterpret_cast<char*>(sum), len)};
}

// All or nothing: one packet that cannot be read fails the list, even when others in it are fine.
base::Result<std::vector<Signature>> readSignatures(std::string_view data) {
  Reader in{data};
  std::vector<Signature> signatures;
  while (!in.rest.empty()) {
    if (signatures.size() == kMaxSignatures) return base::errorf("more than {} signatures", kMaxSignatures);
    auto packet = nextPacket(in);
    if (!packet.ok()) return packet.status();
    if (packet.value().tag != kSignatureTag) return base::errorf("packet of tag {}, want a signature", packet.value().tag);
    auto sig = readSignature(packet.value().body);
    if (!sig.ok()) return sig.status();
    signatures.push_back(std::move(sig).value());
  }
  if (signatures.empty()) return base::Status("no signature");
  return signatures;
}

namespace {

// Whether `sig`, one that names `key` or no issuer, is that key's valid signature of `data`.
base::Status verifyOne(const PublicKey& key, const Signature& sig, std::string_view data, std::time_t now) {
  // A signature made at 1000 that expires after 60 is valid through 1059 and refused from 1060.
  // The cast comes first so that the sum is made in time_t and not in 32 bits.
  if (sig.expiresAfter != 0 && now >= static_cast<std::time_t>(sig.created) + sig.expiresAfter)
    return base::errorf("expired on {}", base::utcText(static_cast<std::time_t>(sig.created) + sig.expiresAfter));
  auto digest = signedDigest(sig, data);
  if (!digest) return base::Status("cannot compute the digest");
  // A cheap comparison ahead of the RSA work: digest bytes ab cd must equal a left16 of 0xabcd.
  // Passing it proves nothing yet.
  if (((static_cast<uint8_t>((*digest)[0]) << 8) | static_cast<uint8_t>((*digest)[1])) != sig.left16)
    return base::Status("bad signature");
  Owned<EVP_PKEY> pkey = rsaKey(key);
  if (!pkey) return base::Status("cannot use the key");
  // The signature as long as the modulus: OpenPGP drops its leading zeros, RSA counts them.
  if (sig.value.size() > key.n.size()) return base::Status("bad signature");
  // With a modulus of 256 bytes and a value of 255, one zero byte goes in front. The size check
  // before this keeps the subtraction from wrapping.
  const std::string value = std::string(key.n.size() - sig.value.size(), '\0') + sig.value;
  Owned<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
  const std::string name(hashName(sig.hashAlgorithm));
  // Naming the digest makes libcrypto also check the hash identifier inside the PKCS #1 padding,
  // not just the digest's bytes.
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_get_digestbyname(name.c_str())) != 1)
    return base::Status("cannot use the key");
  int ok = EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(value.data()), value.size(),
                           reinterpret_cast<const unsigned char*>(digest->data()), digest->size());
  // Only 1 means valid; 0 and negative results are both refusals.
  if (ok != 1) return base::Status("bad signature");
  return {};
}

}  // namespace

base::Result<uint32_t> verifyDetached(const PublicKey& key, std::string_view signature, std::string_view data,
                                      std::time_t now) {
  // A refusal leaves its reasons in this thread's OpenSSL error queue, where the next TLS
  // exchange of the thread would take them for its own.
  base::ScopeGuard clearErrors([] { ERR_clear_error(); });
  auto read = readSignatures(signature);
  if (!read.ok()) return read.status();
  // Every packet that may be the key's is tried: one that fails must not hide a valid one
  // after it. The first failure is the one told.
  std::optional<base::Status> firstFailure;
  for (const Signature& sig : read.value()) {
    // Signatures that name another key are passed over without counting as failures, so they do
    // not hide the message about the pinned key below.
    if (!issuedBy(sig, key)) continue;
    base::Status verified = verifyOne(key, sig, data, now);
    if (verified.ok()) return sig.created;
    if (!firstFailure) firstFailure = verified;
  }
  if (firstFailure) return *firstFailure;
  // Reached only when every signature names another key. The list has a front, since
  // readSignatures refuses an empty one.
  const Signature& other = read.value().front();
  // Skipping 12 of the fingerprint's 20 bytes leaves the 8 of the key ID, so both keys in the
  // message read as 16 hex digits.
  std::string_view by = other.issuerFingerprint.empty() ? std::string_view(other.issuerKeyID)
                                                        : std::string_view(other.issuerFingerprint).substr(12);
  return base::errorf("made by key {}, not the pinned key {}", base::hexEncode(by, base::HexCase::kUpper),
                      base::hexEncode(keyID(key), base::HexCase::kUpper));
}

}  // namespace sys::openpgp
