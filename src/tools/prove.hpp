// A new build's first run: `PROGRAM --version`, bounded in time, before the build is switched in,
// so that one that cannot start here is never put in place of one that can. On a Mac this first
// run is also the one the system checks the new code on, which the next job is then spared.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "port/stop.hpp"

namespace tools {

struct Proof {
  std::string version;  // the first line of the answer, at most 80 bytes
  std::chrono::milliseconds took{};
};

// Runs `program --version`. Fails with "--version: exit status 1" (or how the run failed) or
// "no answer to --version within N ms", the program's process group ended.
base::Result<Proof> proveProgram(const std::string& program, std::chrono::milliseconds limit, port::StopToken stop = {});

// The proof of a build about to be switched in: fails with "the new build does not run: WHY".
base::Result<Proof> proveNewBuild(const std::string& program, std::chrono::milliseconds limit, port::StopToken stop);

// A build switched in: where it is, its first run and the size of the asset it came from.
struct Switched {
  std::string path;
  Proof proof;
  int64_t assetSize = 0;
};
// The first run's line, for the log: "NAME answered --version in N ms: VERSION".
std::string proofLine(std::string_view name, const Proof& proof);

}  // namespace tools
