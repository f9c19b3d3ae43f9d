/*
 * Turns a configured source into an offer, a checked digest list with one asset's digest and
 * address, and then streams that asset to a temporary file while hashing it. The list's address
 * decides where the signature and the asset are fetched, so a release published in between does
 * not mix with the one already chosen once a redirect has named it. fetchOffer must come first,
 * since fetchOffered takes its limits, digest and address from the offer. The fetched file stays
 * in the caller's PartialFile; nothing here moves it to its target.
 */
#include "tools/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/lines.hpp"
#include "base/path.hpp"
#include "port/port.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/openpgp.hpp"

namespace tools {
namespace {

std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

// The list's own address in its release: where the latest one first redirected, when that names
// the list (the release's tag address); otherwise the configured address, which then is the
// release's own. A content host's address names nothing to put ".sig" after.
std::string listAddress(const std::string& configured, const std::string& firstRedirect) {
  std::string_view redirect = withoutQuery(firstRedirect);
  if (!redirect.empty() && assetName(redirect) == assetName(configured)) return std::string(redirect);
  return std::string(withoutQuery(configured));
}

}  // namespace

base::Result<FetchedText> fetchText(const std::string& url, const fetch::Options& options, size_t limit) {
  FetchedText text;
  int status = 0;
  bool tooLarge = false;
  auto response = fetch::exchange(
      {.url = url}, options,
      [&](int s) {
        status = s;
        return s == 200;
      },
      [&](std::string_view piece) {
        // The body never grows past the limit, so the subtraction cannot wrap. With a limit of 10
        // and 8 bytes held, a piece of 2 is appended, while one of 3 ends the transfer and none of
        // it is kept.
        tooLarge = piece.size() > limit - text.body.size();
        if (!tooLarge) text.body.append(piece);
        return !tooLarge;
      });
  if (!response.ok()) return response.status();
  // The callbacks' own reasons are tested before the body's status, so an exchange they ended is
  // reported by its cause.
  if (status != 200) return base::errorf("download HTTP {}", status);
  if (tooLarge) return base::errorf("larger than {} bytes", limit);
  if (!response.value().body.ok()) return response.value().body;
  text.firstRedirect = response.value().firstRedirect;
  return text;
}

ReleaseSource secured(ReleaseSource source) {
  if (base::startsWithNoCase(source.assetURL, "https://")) source.http.httpsOnly = true;
  return source;
}

base::Result<uint32_t> verifyList(const ReleaseSource& source, const std::string& listURL, std::string_view list) {
  if (source.signingKey.empty()) return uint32_t{0};
  auto key = sys::openpgp::readPublicKey(source.signingKey);
  if (!key.ok()) return base::errorf("signing key: {}", key.status().message());
  // fetchReleaseList passes an address already cut of query and fragment, so the suffix lands on
  // the file name.
  const std::string sigURL = listURL + ".sig";
  auto sig = fetchText(sigURL, source.http, kSignatureLimit);
  if (!sig.ok()) return base::errorf("signature {}: {}", sigURL, sig.status().message());
  auto verified = sys::openpgp::verifyDetached(key.value(), sig.value().body, list);
  if (!verified.ok()) return base::errorf("signature {}: {}", sigURL, verified.status().message());
  return verified.value();
}

base::Result<ReleaseList> fetchReleaseList(const ReleaseSource& source) {
  auto list = fetchText(source.checksumsURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", source.checksumsURL, list.status().message());
  ReleaseList release;
  release.body = std::move(list.value().body);
  release.url = listAddress(source.checksumsURL, list.value().firstRedirect);
  release.tag = releaseTag(release.url);
  // The signature of the very release the list came from, not of whatever is latest by now.
  auto signedAt = verifyList(source, release.url, release.body);
  if (!signedAt.ok()) return signedAt.status();
  release.signedAt = signedAt.value();
  return release;
}

base::Result<Offer> fetchOffer(const ReleaseSource& configured) {
  // Done before the first fetch, so that an https asset address restricts the list and its
  // signature too.
  ReleaseSource source = secured(configured);
  auto list = fetchReleaseList(source);
  if (!list.ok()) return list.status();
  const std::string_view asset = assetName(source.assetURL);
  auto want = digestFor(list.value().body, asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", list.value().url, asset);
  std::string_view listURL = list.value().url;
  // The asset replaces the list's last element: ".../download/2.1/SUMS" and "deno.zip" give
  // ".../download/2.1/deno.zip". Built before the return, because listURL and asset are views into
  // strings that are moved there.
  std::string assetURL = std::string(listURL.substr(0, listURL.rfind('/') + 1)) + std::string(asset);
  return Offer{std::move(source), std::move(list).value(), std::move(want).value(), std::move(assetURL)};
}

base::Result<FetchedAsset> fetchOffered(const Offer& offer, const std::string& target, sys::PartialFile& partial) {
  auto digest = sys::Sha256::start();
  if (!digest.ok()) return digest.status();
  const int64_t limit = offer.source.assetLimit;
  FetchedAsset asset;
  base::Status fileStatus;
  auto onHead = [&](int status) {
    if (status != 200) return false;
    fileStatus = partial.create(target);
    return fileStatus.ok();
  };
  bool tooLarge = false;
  auto onData = [&](std::string_view piece) {
    // The assignment notes the reason and its negation returns false, which refuses the piece.
    // With a limit of 100 and 90 bytes written, 10 more fit and 11 do not.
    if (static_cast<int64_t>(piece.size()) > limit - asset.size) return !(tooLarge = true);
    digest.value().update(piece);
    if (base::Status wrote = sys::writeAll(partial.fd(), piece, target); !wrote.ok()) {
      fileStatus = wrote;
      return false;
    }
    asset.size += static_cast<int64_t>(piece.size());
    return true;
  };
  auto response = fetch::exchange({.url = offer.assetURL}, offer.source.http, onHead, onData);
  if (!response.ok()) return base::errorf("download failed: {}", response.status().message());
  // For an answer other than 200, onHead creates no file and leaves fileStatus as it was, so that
  // case falls through to the HTTP error below.
  if (!fileStatus.ok()) return fileStatus;
  if (tooLarge) return base::errorf("download larger than {} bytes", limit);
  if (response.value().status != 200) return base::errorf("download HTTP {}", response.value().status);
  if (!response.value().body.ok()) return response.value().body;
  asset.digest = digest.value().hexDigest();
  // digestFor has lowered the list's digest, so an exact comparison with the lowercase hex
  // computed here is enough.
  if (asset.digest != offer.digest)
    return base::errorf("checksum mismatch for {}: got {}, want {}", assetName(offer.assetURL), asset.digest, offer.digest);
  return asset;
}

std::string_view assetName(std::string_view url) {
  url = withoutQuery(url);
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is the name; an
  // address ending in a slash gives "".
  return url.substr(url.rfind('/') + 1);
}

base::Result<std::string> digestFor(std::string_view list, std::string_view asset) {
  for (std::string_view line : base::splitLines(list, base::LineEnd::kLFOrCRLF)) {
    // 66 is 64 hex digits, one blank and a name of one character. The first other character must
    // stand at index 64, so a longer digest, such as one of 128 digits, is skipped.
    if (line.size() < 66 || line.find_first_not_of("0123456789abcdefABCDEF") != 64) continue;
    std::string_view name = line.substr(64);
    size_t start = name.find_first_not_of(" \t");
    // Skips a line with no blank after the digest or nothing but blanks, so front() below has a
    // character to read.
    if (start == 0 || start == std::string_view::npos) continue;
    name.remove_prefix(start);
    if (name.front() == '*') name.remove_prefix(1);  // the binary-mode marker of sha256sum
    // Names must match whole, and the first matching line decides; a later duplicate is not looked
    // at.
    if (name != asset) continue;
    return base::lowerASCII(line.substr(0, 64));
  }
  return base::errorf("no entry for {}", asset);
}

std::string releaseTag(std::string_view url) {
  url = withoutQuery(url);
  size_t last = url.rfind('/');
  if (last == std::string_view::npos || last == 0) return "";
  // For ".../download/2.1/SUMS" this ends in "/2.1", which gives "2.1"; for
  // ".../latest/download/SUMS" the element is "download", which names no release.
  std::string_view dir = url.substr(0, last);
  std::string_view tag = dir.substr(dir.rfind('/') + 1);
  if (tag == "latest" || tag == "download" || tag.find(':') != std::string_view::npos) return "";
  return std::string(tag);
}

}  // namespace tools
