// Release assets fetched over HTTPS, proven and installed whole: a release's digest list is
// fetched and checked against its OpenPGP signature (where the project signs it) before anything
// else, then the asset it names is fetched under a temporary name beside its target while its
// SHA-256 digest is computed, and checked against the list's. The signature and the asset are
// taken from the list's own release where the latest list's redirect names it, else from the
// configured addresses. Thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"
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
// How long a new build's first run (`--version`) may take before it counts as not working. A
// Mac checks new code once, on its first run, which can take half a minute.
inline constexpr std::chrono::milliseconds kProofLimit = std::chrono::seconds(120);

// Where an asset and its digest list come from; a setting of the build. Both are addresses of
// the latest release ("…/releases/latest/download/NAME"), which redirect to the release's own
// ("…/releases/download/TAG/NAME") and from there to a content host whose addresses name nothing;
// a mirror or a proxy may redirect elsewhere, and a build may pin a release by its own addresses.
struct ReleaseSource {
  std::string assetURL;      // ends in the asset's file name
  std::string checksumsURL;  // "<sha256>  <asset>" lines; its last element names the list
  fetch::Options http;   // time limit (300 s), trust store, stop request
  int64_t assetLimit = kAssetLimit;
  // The OpenPGP public key (armored) whose detached signature LIST.sig, beside the list in its
  // release, must cover the list before any digest in it is believed; "" for a project that
  // signs nothing (deno), whose list is believed as https gives it.
  std::string signingKey = {};
  std::chrono::milliseconds proofLimit = kProofLimit;
};

// The source as it is fetched: one named with https is fetched over https alone, redirects and
// lists included; a plain http one is for test builds on loopback, which the build settings
// allow no other.
ReleaseSource secured(ReleaseSource source);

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

// A release's digest list, fetched once and, with the source's signing key, verified.
struct ReleaseList {
  std::string body;
  // The address its signature is beside: the list's own in its release where the configured
  // address first redirected there (see namedRelease), else the configured one.
  std::string url;
  std::string tag;  // the release as that redirect names it, "" when unknown; not signed
  uint32_t signedAt = 0;  // when its signature was made (Unix time); 0 for an unsigned list
};
// The source's latest list. Fails with "checksum list URL: …" (fetching), "signature URL: …"
// (fetching the signature, or why it does not verify), "signing key: …" (a key the build
// should never have taken).
base::Result<ReleaseList> fetchReleaseList(const ReleaseSource& source);

// What the latest release offers for the source's asset: its verified list, the digest that
// list gives the asset, and the asset's address: beside the list in its release where a redirect
// named that release, else the configured one.
struct Offer {
  ReleaseSource source;
  ReleaseList list;
  std::string digest;
  std::string assetURL;
};
// Fails as fetchReleaseList does, or with "checksum list URL has no entry for ASSET".
base::Result<Offer> fetchOffer(const ReleaseSource& source);

struct FetchedAsset {
  std::string digest;  // SHA-256 of the body, lowercase hex
  int64_t size = 0;
};
// GETs the offered asset into `partial`, created beside `target` once the answer is 200, and
// checks its digest against the offer's. Fails with "download failed: %v" (no answer), "download
// HTTP %d", "download larger than LIMIT bytes" (stopped there), the open failure, the copy's
// failure, or "checksum mismatch for ASSET: got GOT, want WANT".
base::Result<FetchedAsset> fetchOffered(const Offer& offer, const std::string& target, sys::PartialFile& partial);

// With the source's signing key, checks the detached signature LISTURL.sig of `list` and yields
// when it was made; 0 without a key. Fails with "signature URL: …" or "signing key: …".
base::Result<uint32_t> verifyList(const ReleaseSource& source, const std::string& listURL, std::string_view list);

// The hex digest given for `asset` in a "<sha256>  <name>" list, in lower case; fails with
// "no entry for ASSET" when the list has none.
base::Result<std::string> digestFor(std::string_view list, std::string_view asset);
// The name of the first entry of such a list whose digest is `digest` (hex, either case); "" for
// none.
std::string nameWithDigest(std::string_view list, std::string_view digest);

// The file name that ends `url` (query and fragment aside).
std::string_view assetName(std::string_view url);

// The tag of the release that `redirect` names, where the configured address of a file of the
// latest release, "PROJECT/releases/latest/download/NAME", first redirected: only an address of
// the release's own shape, "PROJECT/releases/download/TAG/NAME" with the same scheme, host and
// port, the same PROJECT and NAME, TAG one element, and neither has a query. "" for any other (a
// mirror's or a proxy's path, a content host's, another host's), and for a configured address
// of another shape: those name no release, and nothing is to be looked for beside them.
std::string namedRelease(std::string_view configured, std::string_view redirect);

}  // namespace tools
