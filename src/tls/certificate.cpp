#include "tls/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "base/time_text.hpp"
#include "base/unique_fd.hpp"
#include "sys/files.hpp"
#include "sys/openssl.hpp"
#include "sys/partial_file.hpp"

namespace tls {
namespace {

constexpr size_t kMaxPEMFile = 1 << 20;

using sys::openssl::memoryBIO;
using sys::openssl::Owned;

// The BIO's contents, which it keeps.
std::string_view contents(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string_view(data, static_cast<size_t>(n)) : std::string_view();
}

// "2027-01-01 12:00:00 UTC"
std::string timeText(const ASN1_TIME* t) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  return base::utcText(::timegm(&tm));
}

std::string fingerprintHexOf(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (X509_digest(cert, EVP_sha256(), md, &len) != 1) return "";
  return base::hexEncode(md, len, base::HexCase::kUpper, ':');
}

Owned<X509> readCertificate(const std::string& pem) {
  auto bio = memoryBIO(pem);
  return Owned<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// The whole of the file `name` in the folder open on `dirFd` (PATH for messages): never through a
// link, only a regular file of this user's, given `mode` where it has another (older builds made
// the certificate 0600).
base::Result<std::string> readInDir(int dirFd, const char* name, const std::string& path, mode_t mode) {
  base::UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return base::pathError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::pathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::errorf("{} is not a regular file", path);
  if (st.st_uid != ::geteuid()) return base::errorf("{} belongs to another user", path);
  if ((st.st_mode & 07777) != mode && ::fchmod(fd.get(), mode) != 0) return base::pathError("chmod", path, errno);
  return sys::readSmallFd(fd.get(), path, kMaxPEMFile);
}

struct Pair {
  Owned<X509> cert;
  Owned<EVP_PKEY> key;
};

// The key in `pem`, whose text is wiped once read.
Owned<EVP_PKEY> readKey(std::string& pem) {
  auto bio = memoryBIO(pem);
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  OPENSSL_cleanse(pem.data(), pem.size());
  ERR_clear_error();
  return key;
}

// The pair in the folder open on `dirFd` if it can serve at `now`, or why not.
base::Result<Pair> usablePair(int dirFd, const std::string& certFile, const std::string& keyFile, time_t now) {
  auto certText = readInDir(dirFd, "localhost.crt", certFile, kCertificateMode);
  if (!certText.ok()) return certText.status();
  auto keyText = readInDir(dirFd, "localhost.key", keyFile, kKeyMode);
  if (!keyText.ok()) return keyText.status();
  Pair pair{readCertificate(certText.value()), readKey(keyText.value())};
  if (!pair.cert) return base::errorf("certificate {}: no PEM certificate in it", certFile);
  if (!pair.key) return base::errorf("key {}: no PEM private key in it", keyFile);
  if (X509_check_private_key(pair.cert.get(), pair.key.get()) != 1) {
    ERR_clear_error();
    return base::errorf("key {} does not belong to certificate {}", keyFile, certFile);
  }
  if (X509_check_host(pair.cert.get(), kCertificateHost, 0, 0, nullptr) != 1 ||
      X509_check_ip_asc(pair.cert.get(), "127.0.0.1", 0) != 1)
    return base::errorf("certificate {} is not for localhost and 127.0.0.1", certFile);
  time_t renewal = now + kCertificateRenewal;
  if (X509_cmp_time(X509_get0_notAfter(pair.cert.get()), &renewal) <= 0)
    return base::errorf("certificate {} ends on {}", certFile, timeText(X509_get0_notAfter(pair.cert.get())));
  return pair;
}

base::Status addExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return base::errorf("certificate: {}: {}", value, sys::openssl::lastErrorReason());
  return {};
}

struct NewPair {
  Pair pair;
  std::string certPEM, keyPEM;  // the caller wipes the key's text
};

// A fresh key and a self-signed leaf certificate for localhost, and both in PEM.
base::Result<NewPair> makePair(time_t now) {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) return base::errorf("key: {}", sys::openssl::lastErrorReason());
  Owned<X509> cert(X509_new());
  unsigned char serial[16];
  if (!cert || RAND_bytes(serial, sizeof serial) != 1) return base::errorf("certificate: {}", sys::openssl::lastErrorReason());
  serial[0] = (serial[0] & 0x7f) | 0x40;  // positive, and always 16 bytes long
  Owned<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 || !number ||
      !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert.get())) ||
      !ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - kCertificateBackdate) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now - kCertificateBackdate + kCertificateLifetime) ||
      X509_set_pubkey(cert.get(), key.get()) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(kCertificateHost), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1)
    return base::errorf("certificate: {}", sys::openssl::lastErrorReason());
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:FALSE"},
                            {NID_key_usage, "critical,digitalSignature"},
                            {NID_ext_key_usage, "serverAuth"},
                            {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                            {NID_subject_key_identifier, "hash"}}) {
    if (base::Status added = addExtension(cert.get(), nid, value); !added.ok()) return added;
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::errorf("certificate: {}", sys::openssl::lastErrorReason());

  Owned<BIO> certBIO(BIO_new(BIO_s_mem()));
  // The key's PEM lives in memory that is wiped when freed.
  Owned<BIO> keyBIO(BIO_new(BIO_s_secmem()));
  if (!certBIO || !keyBIO || PEM_write_bio_X509(certBIO.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(keyBIO.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::errorf("certificate: {}", sys::openssl::lastErrorReason());
  NewPair made{{std::move(cert), std::move(key)}, std::string(contents(certBIO.get())), std::string(contents(keyBIO.get()))};
  return made;
}

// How long a start waits for another process that makes the pair (a second or so).
constexpr std::chrono::seconds kMakerWait{30};

// `dir` made, the user's own and closed to others, open for the calls at its descriptor, and
// locked for this process (sys::lockDirectory) while `lock` is held.
struct LockedDir {
  base::UniqueFd fd, lock;
};
base::Result<LockedDir> privateLockedDir(const std::string& dir) {
  if (base::Status made = sys::makePrivateDirs(dir); !made.ok()) return made;
  LockedDir locked;
  locked.fd = base::UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!locked.fd.valid()) return base::pathError("open", dir, errno);
  struct stat st {};
  if (::fstat(locked.fd.get(), &st) != 0) return base::pathError("stat", dir, errno);
  if (st.st_uid != ::geteuid()) return base::errorf("{} belongs to another user", dir);
  if ((st.st_mode & 077) != 0 && ::fchmod(locked.fd.get(), 0700) != 0) return base::pathError("chmod", dir, errno);
  auto lock = sys::lockDirectory(dir, kMakerWait);
  if (!lock.ok()) return lock.status();
  locked.lock = std::move(lock).value();
  return locked;
}

}  // namespace

base::Status checkCertificate(const std::string& certFile, const std::string& keyFile, time_t now) {
  // Both beside each other, as the helper keeps them: read through their folder's descriptor.
  const std::string dir = base::joinPath({certFile, ".."});
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::pathError("open", dir, errno);
  if (base::joinPath({dir, "localhost.crt"}) != base::joinPath({certFile}) ||
      base::joinPath({dir, "localhost.key"}) != base::joinPath({keyFile}))
    return base::errorf("{} and {} are not localhost.crt and localhost.key of one folder", certFile, keyFile);
  return usablePair(fd.get(), certFile, keyFile, now).status();
}

base::Result<Certificate> ensureCertificate(const std::string& dir, time_t now) {
  // The thread goes on to serve TLS, which reads OpenSSL's error queue: nothing of this stays in it.
  base::ScopeGuard clearErrors([] { ERR_clear_error(); });
  auto lock = privateLockedDir(dir);
  if (!lock.ok()) return lock.status();
  const int dirFd = lock.value().fd.get();
  Certificate result;
  result.certFile = base::joinPath({dir, "localhost.crt"});
  result.keyFile = base::joinPath({dir, "localhost.key"});
  auto kept = usablePair(dirFd, result.certFile, result.keyFile, now);
  if (kept.ok()) {
    result.fingerprintHex = fingerprintHexOf(kept.value().cert.get());
    result.cert = std::move(kept.value().cert);
    result.key = std::move(kept.value().key);
    return result;
  }
  struct stat st {};
  if (::fstatat(dirFd, "localhost.crt", &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
    result.replaced = kept.status().message();

  auto made = makePair(now);
  if (!made.ok()) return made.status();
  NewPair& pair = made.value();
  base::ScopeGuard wipe([&] { OPENSSL_cleanse(pair.keyPEM.data(), pair.keyPEM.size()); });
  // The key first: until the certificate follows, the old certificate does not match it, and a
  // maker that dies in between leaves a pair that is made again.
  if (base::Status wrote = sys::replaceFile(result.keyFile, pair.keyPEM, kKeyMode); !wrote.ok()) return wrote;
  if (base::Status wrote = sys::replaceFile(result.certFile, pair.certPEM, kCertificateMode); !wrote.ok()) return wrote;
  result.fingerprintHex = fingerprintHexOf(pair.pair.cert.get());
  result.cert = std::move(pair.pair.cert);
  result.key = std::move(pair.pair.key);
  result.made = true;
  return result;
}

}  // namespace tls
