// deno, the JavaScript runtime that yt-dlp solves some sites' challenges with: the release zip
// for this platform, verified against the digest published beside it, its one program
// installed as DIR/deno, a record of both digests as DIR/deno.sha256, and whether a deno runs.
// Thread-safe; callers that install hold the tool directory's provisioning lock.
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

// How long `deno --version` may take before deno counts as broken.
inline constexpr std::chrono::milliseconds kDenoAnswerLimit{10000};
// Whether DIR/deno answers `--version` with status 0 within `limit`; "" when it does, else why
// not ("--version: exit status 1", "no answer to --version within 10000 ms").
std::string denoFault(const std::string& dir, std::chrono::milliseconds limit = kDenoAnswerLimit);
// The same of the deno a tool run finds (findOnToolPath): "no deno found", "DENO: --version:
// exit status 1", ….
std::string foundDenoFault(const std::string& dir, std::chrono::milliseconds limit = kDenoAnswerLimit);

}  // namespace tools
