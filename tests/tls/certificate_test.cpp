/*
 * Checks how a self-signed localhost certificate and its key are made in a directory, kept from
 * start to start, or replaced when something is wrong with them. The cases pass a fixed time to
 * the code under test, so that validity dates and messages can be compared exactly. Files are read
 * back and parsed with OpenSSL apart from the objects returned, and the two are then compared.
 * Cases about rights and about simultaneous starts fork child processes, which report their text
 * to the parent through a pipe.
 */
#include "tls/certificate.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tls/tls.hpp"
#include "tls_server.hpp"

namespace {

using testing_support::modeOf;
using testing_support::readFile;
using testing_support::TempDir;
using testing_support::writeFile;

// Passed in place of the clock, so that expected dates can be written out: a certificate made at
// this time ends at 1800000000 - 3600 + 824 * 86400 = 1871190000, which is the 2029-04-18 07:00:00
// UTC in the messages below.
constexpr time_t kNow = 1'800'000'000;  // 2027-01-15 08:00:00 UTC

using Cert = sys::openssl::Owned<X509>;

// Reads the first certificate of the text. The BIO is a temporary that lives until the whole
// expression ends, which is long enough because the X509 read from it is a separate object. Text
// without a certificate gives an empty result, so a caller has to test it before use.
Cert parse(const std::string& pem) {
  return Cert(PEM_read_bio_X509(sys::openssl::memoryBIO(pem).get(), nullptr, nullptr, nullptr));
}

sys::openssl::Owned<EVP_PKEY> parseKey(const std::string& pem) {
  return sys::openssl::Owned<EVP_PKEY>(PEM_read_bio_PrivateKey(sys::openssl::memoryBIO(pem).get(), nullptr, nullptr, nullptr));
}

// The extension as `openssl x509 -text` prints it, "critical: " first where it is.
std::string extensionText(X509* cert, int nid) {
  int at = X509_get_ext_by_NID(cert, nid, -1);
  if (at < 0) return "absent";
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  if (X509V3_EXT_print(out.get(), ext, 0, 0) != 1) return "unprintable";
  char* data = nullptr;
  long n = BIO_get_mem_data(out.get(), &data);
  // The data belongs to the BIO and has no terminating zero, so it is copied with its length
  // before the BIO is freed on return.
  return (X509_EXTENSION_get_critical(ext) ? "critical: " : "") + std::string(data, static_cast<size_t>(n));
}

TEST(Certificate, MadeForLocalhostOnly) {
  TempDir home;
  const std::string dir = home.file("tls");
  auto made = tls::ensureCertificate(dir, kNow);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_TRUE(made.value().made);
  EXPECT_EQ(made.value().replaced, "");
  EXPECT_EQ(made.value().certFile, dir + "/localhost.crt");
  EXPECT_EQ(made.value().keyFile, dir + "/localhost.key");
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/localhost.key"), 0600u);
  EXPECT_EQ(modeOf(dir + "/localhost.crt"), 0644u);  // public: copied to be trusted
  EXPECT_EQ(testing_support::listDir(dir), (std::vector<std::string>{".lock", "localhost.crt", "localhost.key"}));

  Cert cert = parse(readFile(made.value().certFile));
  ASSERT_TRUE(cert);
  EXPECT_EQ(made.value().fingerprintHex, testing_support::certificateFingerprintHex(readFile(made.value().certFile)));
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  char subject[256], issuer[256];
  X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
  X509_NAME_oneline(X509_get_issuer_name(cert.get()), issuer, sizeof issuer);
  EXPECT_STREQ(subject, "/CN=localhost");
  EXPECT_STREQ(issuer, "/CN=localhost");
  struct Case {
    const char* name;
    int nid;
    std::string text;
  } cases[] = {
      {"basic constraints", NID_basic_constraints, "critical: CA:FALSE"},
      {"key usage", NID_key_usage, "critical: Digital Signature"},
      {"extended key usage", NID_ext_key_usage, "TLS Web Server Authentication"},
      {"names", NID_subject_alt_name, "DNS:localhost, IP Address:127.0.0.1"},
      {"no name constraints", NID_name_constraints, "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extensionText(cert.get(), c.nid), c.text);
  }
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // Valid from an hour before it was made, for 824 days: within Apple's 825.
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days * 86400 + seconds, 824 * 86400);
  time_t madeAt = kNow;
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert.get()), kNow - 3600), 0);
  // X509_cmp_time returns 0 for an error and not for equal times; -1 means that the certificate
  // was already valid at kNow.
  EXPECT_EQ(X509_cmp_time(X509_get0_notBefore(cert.get()), &madeAt), -1);

  // Self-signed with a P-256 key and SHA-256; a positive serial of 16 random bytes.
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  ASSERT_NE(key, nullptr);
  EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
  char curve[64] = {};
  EXPECT_EQ(EVP_PKEY_get_utf8_string_param(key, "group", curve, sizeof curve, nullptr), 1);
  EXPECT_STREQ(curve, "prime256v1");
  // Verifying against the key taken from the certificate itself is what shows that the signature
  // is its own; equal subject and issuer names would not prove that.
  EXPECT_EQ(X509_verify(cert.get(), key), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
  EXPECT_EQ(ASN1_STRING_length(serial), 16);
  EXPECT_EQ(ASN1_STRING_type(serial), V_ASN1_INTEGER);  // not negative

  EXPECT_TRUE(tls::makeTLSContext(made.value().cert.get(), made.value().key.get()).ok());

  // Another user's pair has its own key and serial.
  TempDir other;
  auto second = tls::ensureCertificate(other.file("tls"), kNow);
  ASSERT_TRUE(second.ok());
  Cert otherCert = parse(readFile(second.value().certFile));
  EXPECT_NE(readFile(second.value().keyFile), readFile(made.value().keyFile));
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(otherCert.get()), serial), 0);
}

// What a start finds in the directory, and whether it keeps that pair or makes a new one.
TEST(Certificate, KeptOrMadeAgain) {
  TempDir spare;
  auto spareMade = tls::ensureCertificate(spare.file("tls"), kNow);
  ASSERT_TRUE(spareMade.ok());
  // Captured by reference in the table below, as are `own` and `elsewhere`, so these have to live
  // until the loop has run the setups.
  const std::string otherKey = readFile(spare.file("tls/localhost.key"));
  // A user's own pair for localhost (an RSA key, as other tools make them) that lasts.
  testing_support::TestCertificate own("/CN=localhost", "DNS:localhost,IP:127.0.0.1", 400);
  testing_support::TestCertificate elsewhere("/CN=example.com", "DNS:example.com,IP:127.0.0.1", 400);
  // The notAfter of a pair made at kNow. The cases on either side put the renewal limit between 29
  // and 31 days before the end: with 31 days left the pair is kept, with 29 it is replaced.
  const time_t end = kNow - 3600 + 824 * 86400;
  using Setup = std::function<void(const std::string& dir)>;
  // Each case makes a pair at kNow, lets `setup` damage or change it, then asks again at time
  // `at`. A missing certificate gives no reason in `replaced`, whereas a missing key beside a
  // certificate does.
  struct Case {
    const char* name;
    Setup setup;  // run on a directory holding a pair made at kNow
    time_t at;
    bool made;
    std::string replaced;  // "DIR" stands for the directory
  } cases[] = {
      {"a pair made before", [](const std::string&) {}, kNow + 86400, false, ""},
      {"31 days before its end", [](const std::string&) {}, end - 31 * 86400, false, ""},
      {"29 days before its end", [](const std::string&) {}, end - 29 * 86400, true,
       "certificate DIR/localhost.crt ends on 2029-04-18 07:00:00 UTC"},
      {"ended", [](const std::string&) {}, end + 1, true, "certificate DIR/localhost.crt ends on 2029-04-18 07:00:00 UTC"},
      {"no certificate", [](const std::string& d) { ::unlink((d + "/localhost.crt").c_str()); }, kNow, true, ""},
      {"no key", [](const std::string& d) { ::unlink((d + "/localhost.key").c_str()); }, kNow, true,
       "open DIR/localhost.key: no such file or directory"},
      {"corrupt certificate", [](const std::string& d) { writeFile(d + "/localhost.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n"); },
       kNow, true, "certificate DIR/localhost.crt: no PEM certificate in it"},
      {"corrupt key", [](const std::string& d) { writeFile(d + "/localhost.key", "not a key\n", 0600); }, kNow, true,
       "key DIR/localhost.key: no PEM private key in it"},
      {"another pair's key", [&](const std::string& d) { writeFile(d + "/localhost.key", otherKey, 0600); }, kNow, true,
       "key DIR/localhost.key does not belong to certificate DIR/localhost.crt"},
      {"the user's own pair",
       [&](const std::string& d) {
         writeFile(d + "/localhost.crt", readFile(own.cert));
         writeFile(d + "/localhost.key", readFile(own.key), 0600);
       },
       kNow, false, ""},
      {"a pair for another name",
       [&](const std::string& d) {
         writeFile(d + "/localhost.crt", readFile(elsewhere.cert));
         writeFile(d + "/localhost.key", readFile(elsewhere.key), 0600);
       },
       kNow, true, "certificate DIR/localhost.crt is not for localhost and 127.0.0.1"},
      {"a directory open to others", [](const std::string& d) { ::chmod(d.c_str(), 0755); }, kNow, false, ""},
      {"a kept key open to others", [](const std::string& d) { ::chmod((d + "/localhost.key").c_str(), 0644); }, kNow,
       false, ""},
      {"a certificate 0600, as older builds made it",
       [](const std::string& d) { ::chmod((d + "/localhost.crt").c_str(), 0600); }, kNow, false, ""},
      {"a certificate others may write", [](const std::string& d) { ::chmod((d + "/localhost.crt").c_str(), 0666); },
       kNow, false, ""},
      // What the checks passed is what is served: no file of the pair is read through a link,
      // which someone who can write there could point elsewhere between the check and the read.
      {"a key that is a link",
       [](const std::string& d) {
         // The copy lies outside the directory, so the listing checked at the end stays the same,
         // and it holds the right key, so the link itself is the one reason for refusing it.
         writeFile(d + "/../key-copy", readFile(d + "/localhost.key"), 0600);
         ::unlink((d + "/localhost.key").c_str());
         ::symlink("../key-copy", (d + "/localhost.key").c_str());
       },
       kNow, true, "open DIR/localhost.key: too many levels of symbolic links"},
      {"a certificate that is a link",
       [](const std::string& d) {
         writeFile(d + "/../cert-copy", readFile(d + "/localhost.crt"));
         ::unlink((d + "/localhost.crt").c_str());
         ::symlink("../cert-copy", (d + "/localhost.crt").c_str());
       },
       kNow, true, "open DIR/localhost.crt: too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string dir = home.file("tls");
    ASSERT_TRUE(tls::ensureCertificate(dir, kNow).ok());
    c.setup(dir);
    // Read after the setup, so for the user's own pair this is that pair's certificate. Where the
    // setup removed the file it is empty, and the new certificate then differs from it as `made`
    // demands.
    const std::string before = testing_support::exists(dir + "/localhost.crt") ? readFile(dir + "/localhost.crt") : "";
    auto got = tls::ensureCertificate(dir, c.at);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got.value().made, c.made);
    std::string replaced = c.replaced;
    // Each search starts at the front again, so a message that names two files gets both filled
    // in; the path must not hold the letters DIR itself, or this would not end.
    for (size_t at; (at = replaced.find("DIR")) != std::string::npos;) replaced.replace(at, 3, dir);
    EXPECT_EQ(got.value().replaced, replaced);
    EXPECT_EQ(readFile(dir + "/localhost.crt") == before, !c.made);
    EXPECT_TRUE(tls::checkCertificate(dir + "/localhost.crt", dir + "/localhost.key", c.at).ok());
    EXPECT_EQ(got.value().fingerprintHex, testing_support::certificateFingerprintHex(readFile(dir + "/localhost.crt")));
    // What is served is what the files hold.
    EXPECT_EQ(X509_cmp(got.value().cert.get(), parse(readFile(dir + "/localhost.crt")).get()), 0);
    EXPECT_EQ(EVP_PKEY_eq(got.value().key.get(), parseKey(readFile(dir + "/localhost.key")).get()), 1);
    // Checked for kept pairs as well, so the cases that loosened a mode to 0755, 0644 or 0666 show
    // that a start sets it back without replacing the pair.
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir + "/localhost.key"), 0600u);
    EXPECT_EQ(modeOf(dir + "/localhost.crt"), 0644u);
    EXPECT_EQ(testing_support::listDir(dir), (std::vector<std::string>{".lock", "localhost.crt", "localhost.key"}));
  }
}

// Runs `f` in a child process as a user with no rights here (nobody) when this test runs as
// root, which may write anywhere; yields what it returned.
std::string unprivileged(const std::function<std::string()>& f) {
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // The group goes first, because after giving up the user id the process may no longer change
    // its group. A child that cannot drop its rights exits without writing, and the caller then
    // gets an empty text that matches no expected message.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const std::string text = f();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[512];
  // Ends when read() returns 0, which needs the write end closed in both processes; the parent
  // closed its own copy above for that reason.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(Certificate, DirectoryThatCannotHoldIt) {
  TempDir home;
  // Lets the child that runs as nobody pass through to `closed`, so that the refusal comes from
  // that directory's own mode 0555.
  ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
  writeFile(home.file("file"), "");
  ASSERT_EQ(::mkdir(home.file("closed").c_str(), 0555), 0);
  ASSERT_EQ(::mkdir(home.file("foreign").c_str(), 0700), 0);
  // A certificate's name taken by a directory, which no new file can be renamed over.
  ASSERT_EQ(::mkdir(home.file("taken").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(home.file("taken/localhost.crt").c_str(), 0700), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(home.file("foreign").c_str(), 65534, 65534), 0);
  }
  struct Case {
    const char* name;
    std::string dir, message;
    bool asRoot;  // needs root to set up
  } cases[] = {
      {"under a file", home.file("file/tls"), "mkdir " + home.file("file/tls") + ": not a directory", false},
      {"a file", home.file("file"), "mkdir " + home.file("file") + ": not a directory", false},
      {"unwritable", home.file("closed/tls"), "mkdir " + home.file("closed/tls") + ": permission denied", false},
      {"another user's", home.file("foreign"), home.file("foreign") + " belongs to another user", true},
      {"a certificate that is a directory", home.file("taken"),
       "rename " + home.file("taken/localhost.crt.download-PID-N") + " " + home.file("taken/localhost.crt") + ": is a directory",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asRoot && !root) continue;
    // Returns the outcome as text so that it can also cross the pipe from a child. The varying
    // part of the temporary name is cut from .download- up to the space that parts the two paths
    // of the rename message.
    auto attempt = [&] {
      auto got = tls::ensureCertificate(c.dir, kNow);
      std::string said = got.ok() ? std::string("made") : got.status().message();
      // The temporary name holds the maker's pid and a count.
      if (size_t at = said.find(".download-"); at != std::string::npos)
        said.replace(at, said.find(' ', at) - at, ".download-PID-N");
      return said;
    };
    // Root ignores the mode bits, so this one case runs through unprivileged(). The name is
    // wrapped in a string_view to compare characters and not pointers.
    EXPECT_EQ(std::string_view(c.name) == "unwritable" ? unprivileged(attempt) : attempt(), c.message);
  }
  EXPECT_EQ(testing_support::listDir(home.file("foreign")), std::vector<std::string>{});
  // The key is in place although the certificate's rename failed, so the key is put there first;
  // the temporary certificate file is gone.
  EXPECT_EQ(testing_support::listDir(home.file("taken")), (std::vector<std::string>{".lock", "localhost.crt", "localhost.key"}));
}

// Starts at once in several processes end with one pair, made once, that all of them use.
TEST(Certificate, TwoStartsAtOnce) {
  TempDir home;
  const std::string dir = home.file("tls");
  constexpr int kStarts = 4;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kStarts; ++i) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto got = tls::ensureCertificate(dir, kNow);
      // Each child sends one short line in a single write, which a pipe keeps whole as long as it
      // is within PIPE_BUF, so lines from different children do not mix.
      std::string line = got.ok() ? fmt::format("{} {}\n", got.value().made ? "made" : "kept", got.value().fingerprintHex)
                                  : "failed " + got.status().message() + "\n";
      (void)!::write(fds[1], line.data(), line.size());
      ::_exit(0);
    }
    children.push_back(child);
  }
  ::close(fds[1]);
  std::string lines;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  for (pid_t child : children) ::waitpid(child, nullptr, 0);

  const std::string fingerprintHex = testing_support::certificateFingerprintHex(readFile(dir + "/localhost.crt"));
  // With four starts this is one `made` line and three `kept` lines with the same fingerprint. The
  // order in which the children finish is open, hence the unordered match.
  std::vector<std::string> expected{"made " + fingerprintHex};
  for (int i = 1; i < kStarts; ++i) expected.push_back("kept " + fingerprintHex);
  std::vector<std::string> got;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) got.push_back(line);
  EXPECT_THAT(got, testing::UnorderedElementsAreArray(expected));
  EXPECT_TRUE(tls::checkCertificate(dir + "/localhost.crt", dir + "/localhost.key", kNow).ok());
  EXPECT_EQ(testing_support::listDir(dir), (std::vector<std::string>{".lock", "localhost.crt", "localhost.key"}));
}

}  // namespace
