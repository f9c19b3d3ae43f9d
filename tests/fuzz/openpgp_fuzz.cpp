// The OpenPGP packet reader on arbitrary bytes, as a key and as a detached signature checked
// against yt-dlp's key: whatever is read must be whole, and nothing verifies, as no one but
// yt-dlp can sign with its key.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>

#include "sys/openpgp.hpp"

namespace {

const sys::openpgp::PublicKey& pinnedKey() {
  static const sys::openpgp::PublicKey key = [] {
    std::ifstream in(QUILMO_KEY_FILE);
    std::stringstream text;
    text << in.rdbuf();
    auto read = sys::openpgp::readPublicKey(text.str());
    if (!read.ok()) std::abort();
    return read.value();
  }();
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto key = sys::openpgp::readPublicKey(in); key.ok()) {
    if (key.value().n.empty() || key.value().e.empty() || key.value().fingerprint.size() != 20) std::abort();
  }
  if (auto sigs = sys::openpgp::readSignatures(in); sigs.ok()) {
    for (const auto& sig : sigs.value())
      if (sig.hashed.size() < 6 || sig.hashed[0] != 4 || sig.hashAlgorithm < 8 || sig.hashAlgorithm > 10) std::abort();
  }
  if (sys::openpgp::verifyDetached(pinnedKey(), in, "0123  yt-dlp_linux.zip\n").ok()) std::abort();
  return 0;
}
