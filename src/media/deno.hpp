// deno, the JavaScript runtime that yt-dlp solves some sites' challenges with: the release zip
// for this platform, verified against the digest published beside it, its one program
// installed as DIR/deno, and a record of both digests as DIR/deno.sha256. Thread-safe; callers
// that install hold the tool directory's provisioning lock.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.hpp"
#include "media/release.hpp"
#include "media/ytdlp.hpp"

namespace media {

// The zip (assetURL) and its "<zip>.sha256sum" (checksumsURL); a setting of the build.
using DenoSource = ReleaseSource;

// A deno program is about 100 MiB; an entry far beyond it is no deno.
inline constexpr int64_t kMaxDenoSize = int64_t{512} << 20;

// The record's digests: of the zip the installed deno came from, and of the program itself.
struct DenoRecord {
  std::string zipDigest, denoDigest;
};
// DIR/deno.sha256, in sha256sum's format; fails where it is missing or incomplete.
base::Result<DenoRecord> readDenoRecord(const std::string& dir, const DenoSource& source);

// Downloads and verifies the zip, extracts its one entry "deno" (refusing any other shape),
// installs it 0755 as DIR/deno and writes the record; yields DIR/deno.
base::Result<Installed> installDeno(const std::string& dir, const DenoSource& source);

}  // namespace media
