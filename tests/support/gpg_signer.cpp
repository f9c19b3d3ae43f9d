/*
 * Makes signatures by running gpg on a keyring in the signer's own temporary home. Either
 * constructor puts a key there, newly made or imported, and reads its fingerprint from gpg's
 * listing; sign() then passes data and signature through files in that home. Every gpg run goes
 * through gpg(), which reports a failure to the running test. The destructor ends the agent before
 * home_ is removed.
 */
#include "gpg_signer.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sys/exec.hpp"

namespace testing_support {

GPGSigner::GPGSigner(const std::string& created) {
  std::vector<std::string> make = {"--passphrase", "", "--quick-gen-key", "QUILMO test <test@example.invalid>",
                                   "rsa2048", "sign", "never"};
  // The option goes in front because gpg reads options before the command's arguments; the "!"
  // freezes gpg's clock at that time.
  if (!created.empty()) make.insert(make.begin(), {"--faked-system-time", created + "!"});
  gpg(make);
  gpg({"--export", "--armor", "--output", home_.file("key.asc")});
  publicKey_ = readFile(home_.file("key.asc"));
  const std::string listing = gpg({"--with-colons", "--fingerprint"});
  size_t fpr = listing.find("\nfpr:");
  if (fpr != std::string::npos) {
    // Skips the record's empty fields: in "fpr:::::::::ABCD:" the search passes all the colons and
    // the text up to the next one is ABCD.
    size_t start = listing.find_first_not_of(':', fpr + 5);
    fingerprintHex_ = listing.substr(start, listing.find(':', start) - start);
  }
  EXPECT_EQ(fingerprintHex_.size(), 40u) << listing;
}

std::string fixtureReleaseKey() { return readFile(fixturesDir() + "/release-test-key.asc"); }

GPGSigner::GPGSigner(Fixture) {
  gpg({"--import", fixturesDir() + "/release-test-key.secret.asc"});
  publicKey_ = fixtureReleaseKey();
  const std::string listing = gpg({"--with-colons", "--fingerprint"});
  size_t fpr = listing.find("\nfpr:");
  if (fpr != std::string::npos) {
    size_t start = listing.find_first_not_of(':', fpr + 5);
    fingerprintHex_ = listing.substr(start, listing.find(':', start) - start);
  }
}

GPGSigner::~GPGSigner() {
  // gpg left its agent running for the key: end it by the pid it tells.
  sys::RunResult r = sys::runCombined({"gpg-connect-agent", "--homedir", home_.path(), "GETINFO pid", "/bye"});
  size_t d = r.output.find("D ");
  // A reply of "D 1234" gives 1234. Without one the pid is 0, which must not reach kill, where it
  // means the whole process group.
  pid_t pid = d == std::string::npos ? 0 : static_cast<pid_t>(std::atol(r.output.c_str() + d + 2));
  if (pid <= 0) return;
  // SIGINT ends it at once; SIGTERM only at its next tick, up to two seconds later.
  ::kill(pid, SIGINT);
  // Ended once it is gone or a zombie that its parent (init, here) has yet to reap.
  auto running = [pid] {
    if (::kill(pid, 0) != 0) return false;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    // The state follows the command name, as in "1234 (gpg-agent) Z 1". The name may hold
    // parentheses itself, so the last one is sought.
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") != 0;
  };
  // Waits at most 200 times 10 ms, about two seconds.
  for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

std::string GPGSigner::gpg(std::vector<std::string> args) const {
  args.insert(args.begin(), {"gpg", "--homedir", home_.path(), "--batch", "--yes", "--quiet", "--pinentry-mode", "loopback"});
  sys::RunResult r = sys::runCombined(args);
  EXPECT_TRUE(r.status.ok()) << r.status.message() << ": " << r.output;
  return r.output;
}

std::string GPGSigner::sign(const std::string& data, const std::string& digest,
                            const std::vector<std::string>& options) const {
  // Shared by all signers, so that each call gets file names of its own, such as data-0 and sig-0.
  static std::atomic<int> serial{0};
  const int n = serial++;
  const std::string in = home_.file("data-" + std::to_string(n)), out = home_.file("sig-" + std::to_string(n));
  writeFile(in, data);
  std::vector<std::string> args = {"--passphrase", "", "--digest-algo", digest};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"--output", out, "--detach-sign", in});
  gpg(args);
  return readFile(out);
}

}  // namespace testing_support
