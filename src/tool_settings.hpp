// The tool settings this executable was built with: where yt-dlp and deno are downloaded from,
// and whether the tool directory is the user's own. The build defines them for each executable.
#pragma once

#include "media/ytdlp.hpp"

inline media::ToolSettings builtToolSettings() {
  return {{QUILMO_YTDLP_URL, QUILMO_YTDLP_CHECKSUMS_URL, {}},
          {QUILMO_DENO_URL, QUILMO_DENO_URL ".sha256sum", {}},
          QUILMO_TOOL_DIR_PER_USER != 0};
}
