// The tool directory: where the helper and its updater keep the tools they install (yt-dlp,
// deno). By the build's choice it is the executable's own directory or a directory of the
// user's data. Thread-safe; reads the environment on every call.
#pragma once

#include <string>
#include <vector>

namespace media {

// The per-user directory the environment gives: $XDG_DATA_HOME/quilmo-rederev, else
// $HOME/.local/share/quilmo-rederev (on macOS $HOME/Library/Application Support/QUILMO
// Rederev); "" where neither variable holds an absolute path.
std::string perUserToolDir();

// With `perUser` (a setting of the build) the per-user directory, created 0700 when missing
// (the executable's directory where the environment gives none); otherwise the executable's
// directory.
std::string toolDir(bool perUser);

// What a tool run adds to its environment: with a deno in `dir`, PATH led by `dir`, so that
// yt-dlp finds that JavaScript runtime; nothing otherwise.
std::vector<std::string> toolEnvironment(const std::string& dir);

}  // namespace media
