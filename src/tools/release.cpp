#include "tools/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/ascii.hpp"
#include "base/path.hpp"
#include "port/port.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/openpgp.hpp"

namespace tools {
namespace {

std::string_view withoutQuery(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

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
        tooLarge = piece.size() > limit - text.body.size();
        if (!tooLarge) text.body.append(piece);
        return !tooLarge;
      });
  if (!response.ok()) return response.status();
  if (status != 200) return base::errorf("download HTTP {}", status);
  if (tooLarge) return base::errorf("larger than {} bytes", limit);
  if (!response.value().body.ok()) return response.value().body;
  text.firstRedirect = response.value().firstRedirect;
  return text;
}

base::Result<FetchedAsset> fetchAsset(const ReleaseSource& source, const std::string& target, sys::PartialFile& partial) {
  auto digest = sys::Sha256::start();
  if (!digest.ok()) return digest.status();
  FetchedAsset asset;
  base::Status fileStatus;
  auto onHead = [&](int status) {
    if (status != 200) return false;
    fileStatus = partial.create(target);
    return fileStatus.ok();
  };
  bool tooLarge = false;
  auto onData = [&](std::string_view piece) {
    if (static_cast<int64_t>(piece.size()) > source.assetLimit - asset.size) return !(tooLarge = true);
    digest.value().update(piece);
    if (base::Status wrote = sys::writeAll(partial.fd(), piece, target); !wrote.ok()) {
      fileStatus = wrote;
      return false;
    }
    asset.size += static_cast<int64_t>(piece.size());
    return true;
  };
  auto response = fetch::exchange({.url = source.assetURL}, source.http, onHead, onData);
  if (!response.ok()) return base::errorf("download failed: {}", response.status().message());
  if (!fileStatus.ok()) return fileStatus;
  if (tooLarge) return base::errorf("download larger than {} bytes", source.assetLimit);
  if (response.value().status != 200) return base::errorf("download HTTP {}", response.value().status);
  if (!response.value().body.ok()) return response.value().body;
  asset.digest = digest.value().hexDigest();
  asset.firstRedirect = response.value().firstRedirect;
  return asset;
}

base::Result<uint32_t> verifyList(const ReleaseSource& source, const std::string& listURL, std::string_view list) {
  if (source.signingKey.empty()) return uint32_t{0};
  auto key = sys::openpgp::readPublicKey(source.signingKey);
  if (!key.ok()) return base::errorf("signing key: {}", key.status().message());
  const std::string sigURL = std::string(withoutQuery(listURL)) + ".sig";
  auto sig = fetchText(sigURL, source.http, kSignatureLimit);
  if (!sig.ok()) return base::errorf("signature {}: {}", sigURL, sig.status().message());
  auto verified = sys::openpgp::verifyDetached(key.value(), sig.value().body, list);
  if (!verified.ok()) return base::errorf("signature {}: {}", sigURL, verified.status().message());
  return verified.value();
}

base::Result<ReleaseList> fetchReleaseList(const ReleaseSource& source) {
  auto list = fetchText(source.checksumsURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", source.checksumsURL, list.status().message());
  ReleaseList release{std::move(list.value().body), list.value().firstRedirect, releaseTag(list.value().firstRedirect)};
  if (release.url.empty()) release.url = source.checksumsURL;
  // The signature of the very release the list came from, not of whatever is latest by now.
  auto signedAt = verifyList(source, release.url, release.body);
  if (!signedAt.ok()) return signedAt.status();
  release.signedAt = signedAt.value();
  return release;
}

std::string assetURLBeside(const ReleaseList& list, std::string_view asset) {
  std::string_view url = withoutQuery(list.url);
  return std::string(url.substr(0, url.rfind('/') + 1)) + std::string(asset);
}

base::Status checkDigest(std::string_view asset, const std::string& got, const std::string& want) {
  if (got != want) return base::errorf("checksum mismatch for {}: got {}, want {}", asset, got, want);
  return {};
}

base::Status verifyDigest(const ReleaseSource& source, const std::string& firstRedirect, const std::string& digest) {
  const std::string asset(assetName(source.assetURL));
  const std::string listURL = checksumsURLFor(source, firstRedirect);
  auto list = fetchText(listURL, source.http);
  if (!list.ok()) return base::errorf("checksum list {}: {}", listURL, list.status().message());
  // Where the list redirected (a "latest" list), its signature is the one of that release.
  const std::string& signedURL = list.value().firstRedirect.empty() ? listURL : list.value().firstRedirect;
  if (auto signedAt = verifyList(source, signedURL, list.value().body); !signedAt.ok()) return signedAt.status();
  auto want = digestFor(list.value().body, asset);
  if (!want.ok()) return base::errorf("checksum list {} has no entry for {}", listURL, asset);
  return checkDigest(asset, digest, want.value());
}

std::string_view assetName(std::string_view url) {
  url = withoutQuery(url);
  return url.substr(url.rfind('/') + 1);
}

std::string checksumsURLFor(const ReleaseSource& source, const std::string& firstRedirect) {
  std::string_view asset = assetName(source.assetURL);
  std::string_view path = withoutQuery(firstRedirect);
  if (!asset.empty() && assetName(path) == asset)
    return std::string(path.substr(0, path.size() - asset.size())) + std::string(assetName(source.checksumsURL));
  return source.checksumsURL;
}

base::Result<std::string> digestFor(std::string_view list, std::string_view asset) {
  while (!list.empty()) {
    size_t eol = list.find('\n');
    std::string_view line = list.substr(0, eol);
    list = eol == std::string_view::npos ? std::string_view() : list.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 66 || line.find_first_not_of("0123456789abcdefABCDEF") != 64) continue;
    std::string_view name = line.substr(64);
    size_t start = name.find_first_not_of(" \t");
    if (start == 0 || start == std::string_view::npos) continue;
    name.remove_prefix(start);
    if (name.front() == '*') name.remove_prefix(1);  // the binary-mode marker of sha256sum
    if (name != asset) continue;
    return base::lowerASCII(line.substr(0, 64));
  }
  return base::errorf("no entry for {}", asset);
}

std::string releaseTag(std::string_view url) {
  url = withoutQuery(url);
  size_t last = url.rfind('/');
  if (last == std::string_view::npos || last == 0) return "";
  std::string_view dir = url.substr(0, last);
  std::string_view tag = dir.substr(dir.rfind('/') + 1);
  if (tag == "latest" || tag == "download" || tag.find(':') != std::string_view::npos) return "";
  return std::string(tag);
}

}  // namespace tools
