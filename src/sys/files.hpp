// File-system helpers over POSIX: file status, name patterns, the executable's
// own directory. All functions are thread-safe.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"

namespace sys {

// "OP PATH: reason" for errno value `err`, as in "open /x/yt-dlp: permission denied".
base::Status pathError(std::string_view op, std::string_view path, int err);

struct FileStatus {
  bool isDirectory = false;
  int64_t size = 0;
  mode_t mode = 0;
};

// Status of `path`, following symbolic links.
base::Result<FileStatus> statFile(const std::string& path);

// Escapes `*`, `?`, `[` and `\` so that `text` matches only itself as a pattern.
std::string escapePattern(std::string_view text);

// The paths matching `pattern`, in ascending byte order within each directory. A malformed
// pattern, or a directory that cannot be read, gives no match.
std::vector<std::string> matchPattern(const std::string& pattern);

// The directory of `execPath` as reported at start, made absolute with `startDir` when relative.
// Gives "." when the path is empty, or relative while `startDir` is unknown (empty).
std::string exeDirOf(std::string_view execPath, std::string_view startDir);

// The directory of the running executable, symbolic links unresolved; "." when unknown.
std::string exeDir();

}  // namespace sys
