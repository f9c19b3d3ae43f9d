// Release assets fetched over HTTPS and installed whole: the body is written under a temporary
// name beside its target while its SHA-256 digest is computed, checked against the digest list
// that the release publishes (first checked against its OpenPGP signature where the project
// signs it), and renamed over the target only once verified. Thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "base/unique_fd.hpp"
#include "fetch/client.hpp"
#include "sys/partial_file.hpp"

namespace tools {

// The largest asset a release host may send: well above any real release (yt-dlp's is ~35 MB,
// deno's zip ~45 MB), far below what would fill the disk.
inline constexpr int64_t kAssetLimit = int64_t{512} << 20;
// The largest digest list: a real one is a few KiB.
inline constexpr size_t kChecksumListLimit = size_t{1} << 20;
// The largest detached signature: one is about 600 bytes.
inline constexpr size_t kSignatureLimit = size_t{64} << 10;

// Where an asset and its digest list come from; a setting of the build.
struct ReleaseSource {
  std::string assetURL;      // ends in the asset's file name
  std::string checksumsURL;  // "<sha256>  <asset>" lines; its last element names the list
  fetch::Options http;   // time limit (300 s) and trust store
  int64_t assetLimit = kAssetLimit;
  // The OpenPGP public key (armored) whose detached signature LIST.sig, beside the list in its
  // release, must cover the list before any digest in it is believed; "" for a project that
  // signs nothing (deno), whose list is believed as https gives it.
  std::string signingKey = {};
};

// What a tool directory holds of a tool, for the updater: the first 12 hex digits of the
// installed release's SHA-256 ("" for none), and whether it is the latest release unchanged.
struct InstalledRelease {
  std::string id;
  bool latest = false;
};

// A small text resource (a digest list), whole; one over `limit` bytes fails with "larger
// than LIMIT bytes" once that many have come.
struct FetchedText {
  std::string body;
  std::string firstRedirect;
};
base::Result<FetchedText> fetchText(const std::string& url, const fetch::Options& options,
                                    size_t limit = kChecksumListLimit);

struct FetchedAsset {
  std::string digest;         // SHA-256 of the body, lowercase hex
  std::string firstRedirect;  // where the asset's URL first redirected, if it did
  int64_t size = 0;
};

// GETs the source's asset into `partial`, created beside `target` once the answer is 200.
// Fails with "download failed: %v" (no answer), "download HTTP %d", "download larger than
// LIMIT bytes" (stopped there), the open failure, or the copy's failure.
base::Result<FetchedAsset> fetchAsset(const ReleaseSource& source, const std::string& target, sys::PartialFile& partial);

// A release's digest list, fetched once and, with the source's signing key, verified.
struct ReleaseList {
  std::string body;
  std::string url;  // the list's own URL in its release, where "latest" redirected
  std::string tag;  // the release, "" when unknown
  uint32_t signedAt = 0;  // when its signature was made (Unix time); 0 for an unsigned list
};
// The source's latest list. Fails with "checksum list URL: …" (fetching), "signature URL: …"
// (fetching the signature, or why it does not verify), "signing key: …" (a key the build
// should never have taken).
base::Result<ReleaseList> fetchReleaseList(const ReleaseSource& source);
// The URL of `asset` in the list's release: beside the list.
std::string assetURLBeside(const ReleaseList& list, std::string_view asset);

// "checksum mismatch for ASSET: got GOT, want WANT" unless the two are equal.
base::Status checkDigest(std::string_view asset, const std::string& got, const std::string& want);

// With the source's signing key, checks the detached signature LISTURL.sig of `list` and yields
// when it was made; 0 without a key. Fails with "signature URL: …" or "signing key: …".
base::Result<uint32_t> verifyList(const ReleaseSource& source, const std::string& listURL, std::string_view list);

// Checks `digest` against the list of the asset's own release (see checksumsURLFor), that list
// first against its signature where the source has a signing key.
base::Status verifyDigest(const ReleaseSource& source, const std::string& firstRedirect, const std::string& digest);

// The digest list's URL for an asset: beside the asset in the release that the first redirect
// named, when that redirect ends in the asset's name; otherwise the configured list.
std::string checksumsURLFor(const ReleaseSource& source, const std::string& firstRedirect);

// The hex digest given for `asset` in a "<sha256>  <name>" list, in lower case; fails with
// "no entry for ASSET" when the list has none.
base::Result<std::string> digestFor(std::string_view list, std::string_view asset);

// The file name that ends `url` (query and fragment aside).
std::string_view assetName(std::string_view url);

// The release a download URL names: the element before the asset's name (GitHub's
// ".../download/TAG/ASSET"), or "" where that is "latest", "download" or the host.
std::string releaseTag(std::string_view url);

}  // namespace tools
