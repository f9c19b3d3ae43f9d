/*
 * Gets a release asset by way of its digest list, with trust passed from step to step. fetchOffer
 * secures the source, has fetchReleaseList fetch and verify the list, and picks the asset's digest
 * and address from it; fetchOffered then streams that asset to disk and compares digests.
 * namedRelease decides whether list, signature and asset can be tied to one tagged release or stay
 * at the configured addresses. The list must be verified before digestFor reads it, since the
 * asset is believed on that digest alone.
 */
#include "tools/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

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

// A URL's scheme, host and port (the scheme's own where none is given), and its path.
struct Place {
  std::string scheme, host, port;
  // A view into the URL given to placeOf, which must outlive the Place; the other fields are
  // copies.
  std::string_view path;
};
std::optional<Place> placeOf(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Place place{base::lowerASCII(url.substr(0, sep)), "", "", ""};
  std::string_view rest = url.substr(sep + 3);
  const size_t slash = std::min(rest.find('/'), rest.size());
  std::string_view authority = rest.substr(0, slash);
  place.path = rest.substr(slash);
  // Credentials in an address are no release host's.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  const size_t colon = authority.rfind(':');
  // A colon inside the brackets of an IPv6 address starts no port: "[::1]" has none, as a "]"
  // follows its last colon, while "[::1]:8443" has port 8443.
  const bool hasPort = colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos;
  place.host = base::lowerASCII(authority.substr(0, hasPort ? colon : authority.size()));
  place.port = hasPort ? std::string(authority.substr(colon + 1)) : "";
  if (place.port.empty()) place.port = place.scheme == "https" ? "443" : place.scheme == "http" ? "80" : "";
  return place;
}

// A "<sha256>  <name>" line of a digest list; nullopt for any other.
struct Entry {
  std::string_view digest, name;
};
std::optional<Entry> entryOf(std::string_view line) {
  // The first character that is no hex digit must be at index 64, so the digest has exactly 64
  // digits; 66 leaves room for one blank and a name of one character.
  if (line.size() < 66 || line.find_first_not_of("0123456789abcdefABCDEF") != 64) return std::nullopt;
  std::string_view name = line.substr(64);
  size_t start = name.find_first_not_of(" \t");
  // Position 0 means that no blank follows the digest, npos that nothing but blanks does.
  if (start == 0 || start == std::string_view::npos) return std::nullopt;
  name.remove_prefix(start);
  if (name.front() == '*') name.remove_prefix(1);  // the binary-mode marker of sha256sum
  return Entry{line.substr(0, 64), name};
}

}  // namespace

std::string namedRelease(std::string_view configured, std::string_view redirect) {
  constexpr std::string_view kLatest = "/releases/latest/download/", kRelease = "/releases/download/";
  auto from = placeOf(configured), to = placeOf(redirect);
  if (!from || !to || from->scheme != to->scheme || from->host != to->host || from->port != to->port) return "";
  if (configured.find_first_of("?#") != std::string_view::npos ||
      redirect.find_first_of("?#") != std::string_view::npos)
    return "";
  const size_t latest = from->path.rfind(kLatest);
  if (latest == std::string_view::npos) return "";
  const std::string_view project = from->path.substr(0, latest), name = from->path.substr(latest + kLatest.size());
  if (name.empty() || name.find('/') != std::string_view::npos) return "";
  // PROJECT/releases/download/TAG/NAME, TAG one element of its own.
  std::string_view path = to->path;
  if (!path.starts_with(project) || !path.substr(project.size()).starts_with(kRelease)) return "";
  path.remove_prefix(project.size() + kRelease.size());
  // The size test refuses a path without a tag and keeps the index in range: "v1/sums" has 7
  // characters, "sums" 4, so the slash is expected at index 2 and the tag is the first 2
  // characters.
  if (path.size() <= name.size() + 1 || !path.ends_with(name) || path[path.size() - name.size() - 1] != '/') return "";
  const std::string_view tag = path.substr(0, path.size() - name.size() - 1);
  // "." and ".." are steps in a path, not names of a release.
  if (tag.find('/') != std::string_view::npos || tag == "." || tag == "..") return "";
  return std::string(tag);
}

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
        // and 8 bytes held, a piece of 2 is taken and one of 3 ends the transfer.
        tooLarge = piece.size() > limit - text.body.size();
        if (!tooLarge) text.body.append(piece);
        return !tooLarge;
      });
  if (!response.ok()) return response.status();
  // The reasons for which the callbacks stop the transfer are tested before the body's own status,
  // so that the caller learns the specific cause.
  if (status != 200) return base::errorf("download HTTP {}", status);
  if (tooLarge) return base::errorf("larger than {} bytes", limit);
  if (!response.value().body.ok()) return response.value().body;
  text.firstRedirect = response.value().firstRedirect;
  return text;
}

ReleaseSource secured(ReleaseSource source) {
  // Only ever switches the restriction on: a source that already demands https keeps it whatever
  // its asset address is.
  if (base::startsWithNoCase(source.assetURL, "https://")) source.http.httpsOnly = true;
  return source;
}

base::Result<uint32_t> verifyList(const ReleaseSource& source, const std::string& listURL, std::string_view list) {
  if (source.signingKey.empty()) return uint32_t{0};
  // The key is parsed before the signature is fetched, so an unusable key fails without a request.
  auto key = sys::openpgp::readPublicKey(source.signingKey);
  if (!key.ok()) return base::errorf("signing key: {}", key.status().message());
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
  // Only a redirect to the release's own address names it; a mirror's or a proxy's names files
  // by their path alone, with nothing of the release's beside them: then the configured
  // addresses stand, the list's and the asset's.
  release.tag = namedRelease(source.checksumsURL, list.value().firstRedirect);
  // The query is cut off because verifyList appends ".sig" to this address; a redirect that named
  // a tag has none.
  release.url = release.tag.empty() ? std::string(withoutQuery(source.checksumsURL)) : list.value().firstRedirect;
  // The signature of the very release the list came from, not of whatever is latest by now.
  auto signedAt = verifyList(source, release.url, release.body);
  if (!signedAt.ok()) return signedAt.status();
  release.signedAt = signedAt.value();
  return release;
}

base::Result<Offer> fetchOffer(const ReleaseSource& configured) {
  ReleaseSource source = secured(configured);
  auto list = fetchReleaseList(source);
  if (!list.ok()) return list.status();
  // A view into source.assetURL, valid only until source is moved into the Offer at the end.
  const std::string_view asset = assetName(source.assetURL);
  auto want = digestFor(list.value().body, asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", list.value().url, asset);
  // A tagged list's asset is its neighbour, at the release the list was resolved to.
  std::string assetURL =
      list.value().tag.empty() ? source.assetURL : base::directoryOf(list.value().url) + "/" + std::string(asset);
  return Offer{std::move(source), std::move(list).value(), std::move(want).value(), std::move(assetURL)};
}

// Success means that the whole body is in the partial file and matches the offer. After a failure
// the file may hold incomplete or unproven bytes, so the caller may put it in place only on
// success.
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
    // Tested before hashing and writing, so no byte beyond the limit reaches the disk; the
    // assignment yields true, and its negation stops the transfer.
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
  // A failed create or write also ends the transfer, so its error is reported ahead of the HTTP
  // status and the body's status.
  if (!fileStatus.ok()) return fileStatus;
  if (tooLarge) return base::errorf("download larger than {} bytes", limit);
  if (response.value().status != 200) return base::errorf("download HTTP {}", response.value().status);
  if (!response.value().body.ok()) return response.value().body;
  asset.digest = digest.value().hexDigest();
  // Plain comparison is enough because digestFor gives the wanted digest in lower case, as
  // hexDigest does.
  if (asset.digest != offer.digest)
    return base::errorf("checksum mismatch for {}: got {}, want {}", assetName(offer.assetURL), asset.digest, offer.digest);
  return asset;
}

std::string_view assetName(std::string_view url) { return base::baseName(withoutQuery(url)); }

// Names must match exactly, case included, and the first of several entries for a name wins. Lines
// of any other form are skipped, so a list may hold other text.
base::Result<std::string> digestFor(std::string_view list, std::string_view asset) {
  for (std::string_view line : base::splitLines(list, base::LineEnd::kLFOrCRLF)) {
    auto entry = entryOf(line);
    if (entry && entry->name == asset) return base::lowerASCII(entry->digest);
  }
  return base::errorf("no entry for {}", asset);
}

// Looks up the other way round; a shortened or empty digest finds nothing, as entries hold 64
// digits.
std::string nameWithDigest(std::string_view list, std::string_view digest) {
  for (std::string_view line : base::splitLines(list, base::LineEnd::kLFOrCRLF)) {
    auto entry = entryOf(line);
    if (entry && base::equalsNoCase(entry->digest, digest)) return std::string(entry->name);
  }
  return "";
}

}  // namespace tools
