// The TLS listener's own key and certificate, one pair per user: a fresh P-256 key and a
// self-signed certificate for localhost and 127.0.0.1, made when there is no usable pair and
// again before the certificate ends. Thread-safe and safe between processes: makers take turns
// under the directory's lock, and each file is written under a temporary name, then renamed.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>

#include "base/status.hpp"
#include "sys/openssl.hpp"

namespace tls {

// What the certificate is for, and how long it lasts: at most 825 days (Apple's limit for a TLS
// server's certificate), counted from an hour before it is made; it is renewed when it has
// fewer than 30 days left.
inline constexpr const char* kCertificateHost = "localhost";
inline constexpr time_t kCertificateLifetime = 824 * 86400;
inline constexpr time_t kCertificateBackdate = 3600;
inline constexpr time_t kCertificateRenewal = 30 * 86400;

// The certificate is public (a user copies it to trust it); the key is the user's alone.
inline constexpr mode_t kCertificateMode = 0644;
inline constexpr mode_t kKeyMode = 0600;

struct Certificate {
  std::string certFile;     // DIR/localhost.crt, PEM, kCertificateMode
  std::string keyFile;      // DIR/localhost.key, PEM, kKeyMode
  std::string fingerprintHex;  // SHA-256 of the certificate, "AB:CD:…"
  bool made = false;        // made by this call
  std::string replaced;     // why the pair that was there could not be kept; "" if there was none
  // The pair as read or written through the folder's descriptor and checked, for the TLS
  // context: what is served is what was checked. The key's text is wiped once parsed.
  sys::openssl::Owned<X509> cert;
  sys::openssl::Owned<EVP_PKEY> key;
};

// Why the pair in `certFile` and `keyFile` cannot serve at `now`: unreadable, not PEM, the key not
// the certificate's, the certificate not for both localhost and 127.0.0.1, or ending within 30
// days ("certificate FILE ends on 2027-01-01 12:00:00 UTC"). Success when it can.
base::Status checkCertificate(const std::string& certFile, const std::string& keyFile, time_t now);

// A usable pair in `dir`, which is created (0700) when missing and made private when it is not:
// the pair there (read through the folder's descriptor, never through a link; each file given its
// mode where it has another), or a new one when it fails checkCertificate. Fails where `dir` cannot be made,
// locked or written ("mkdir DIR: permission denied").
base::Result<Certificate> ensureCertificate(const std::string& dir, time_t now = std::time(nullptr));

}  // namespace tls
