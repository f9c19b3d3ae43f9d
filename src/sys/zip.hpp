// Reading the one program out of a zip archive, as releases ship single executables. Every
// other shape of archive is refused, so that nothing but that program is ever written.
// Thread-safe: calls share nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/status.hpp"

namespace sys {

// Takes each piece of an entry's contents in order; a failure stops the extraction.
using ZipSink = std::function<base::Status(std::string_view piece)>;

// Hands the contents of the entry `name` of the archive open on `zipFd` to `sink` and yields
// their size, once their CRC-32 and size match the archive's record. Refused: an archive with
// any other entry, an entry that is a link or a directory, one larger than `maxSize`, an
// encrypted one, one stored other than plain or deflated, and zip64 archives.
base::Result<int64_t> extractOnlyEntry(int zipFd, std::string_view name, int64_t maxSize, const ZipSink& sink);

}  // namespace sys
