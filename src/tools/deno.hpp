// deno, the JavaScript runtime that yt-dlp solves some sites' challenges with: the release zip
// for this platform, verified against the digest published beside it, its one program
// installed as DIR/deno, and a record of both digests as DIR/deno.sha256. Thread-safe; callers
// that install hold the tool directory's provisioning lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/status.hpp"
#include "tools/prove.hpp"
#include "tools/release.hpp"

namespace tools {

// A deno program is about 100 MiB; an entry far beyond it is no deno.
inline constexpr int64_t kMaxDenoSize = int64_t{512} << 20;

// The record's digests: of the zip the installed deno came from, and of the program itself.
struct DenoRecord {
  std::string zipDigest, denoDigest;
};
// DIR/deno.sha256, in sha256sum's format; fails where it is missing or incomplete.
base::Result<DenoRecord> readDenoRecord(const std::string& dir, const ReleaseSource& source);

// The installed program's digest, and whether the record says it came unchanged from the zip
// whose digest is `zipDigest`.
InstalledRelease installedDeno(const std::string& dir, const ReleaseSource& source, const std::string& zipDigest);

// Unpacks the verified zip open on `zipFd` (its digest `zipDigest`), which must hold exactly
// one entry, the program "deno"; proves it, installs it 0755 as DIR/deno and writes the record;
// yields DIR/deno.
base::Result<Switched> installDeno(const std::string& dir, const ReleaseSource& source, int zipFd,
                                      const std::string& zipDigest);

// The deno a tool run finds (DIR/deno where toolEnvironment leads PATH with DIR, else the first
// on PATH), run with `--version` within `limit`: "" when it answers, else why not ("no deno
// found", "DENO: --version: exit status 1", "DENO: no answer to --version within 10000 ms").
std::string foundDenoFault(const std::string& dir, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tools
