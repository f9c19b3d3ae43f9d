// The tool settings this executable was built with: where yt-dlp (stable and nightly) and deno
// are downloaded from, the key that signs yt-dlp's digest lists, and whether the tool directory
// is the user's own.
// The build defines them for each executable.
#pragma once

#include "signing_key.hpp"
#include "tools/tool_dir.hpp"

inline tools::ToolSettings builtToolSettings() {
  return {{QUILMO_YTDLP_URL, QUILMO_YTDLP_CHECKSUMS_URL, {}, tools::kAssetLimit, kYtDlpSigningKey},
          {QUILMO_YTDLP_BUILD_URL, QUILMO_YTDLP_CHECKSUMS_URL, {}, tools::kAssetLimit, kYtDlpSigningKey},
          {QUILMO_YTDLP_NIGHTLY_URL, QUILMO_YTDLP_NIGHTLY_CHECKSUMS_URL, {}, tools::kAssetLimit, kYtDlpSigningKey},
          {QUILMO_DENO_URL, QUILMO_DENO_URL ".sha256sum", {}},
          QUILMO_TOOL_DIR_PER_USER != 0};
}
