// Unpacking a release's zip archive into a folder of its own with libarchive (the system's,
// loaded on first use). Only regular files and folders are written, each inside the folder, with
// modes 0755 or 0644; anything else refuses the whole archive. Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.hpp"

namespace sys {

// What one archive may hold: far above a release's (yt-dlp's directory build has about a
// thousand files and 80 MiB), far below what would fill a disk or a directory.
struct ArchiveLimits {
  int entries = 5000;  // the archive's entries and the folders their names make, together
  int64_t bytes = int64_t{512} << 20;
  size_t depth = 32;   // folders an entry's name may nest (yt-dlp's build has 8 at most)
};

// Unpacks the zip open on `zipFd` as the folder `target`, which must not exist: written under
// TARGET.unpack-PID-N (first removing what processes that no longer run left under that
// prefix), flushed, and renamed to `target` only once whole; on failure nothing is left.
// Yields the names of the entries written, in the archive's order. Refused, with "zip: …":
// absolute names, names with "..", links, devices and other special files, set-id modes,
// encrypted entries, an entry named twice, more entries (folders included), more bytes or a
// deeper nesting than `limits`, and any archive libarchive cannot read to its end.
base::Result<std::vector<std::string>> unpackZip(int zipFd, const std::string& target, const ArchiveLimits& limits = {});

}  // namespace sys
