// The build's settings for the tools, fixed when each executable is built: where yt-dlp and
// deno are downloaded from, and whether the tool directory is the user's own.
#include "media/deno.hpp"
#include "media/tool_dir.hpp"
#include "media/ytdlp.hpp"

namespace media {

const YtDlpSource& defaultYtDlpSource() {
  static const YtDlpSource source{QUILMO_YTDLP_URL, QUILMO_YTDLP_CHECKSUMS_URL, {}};
  return source;
}

const DenoSource& defaultDenoSource() {
  static const DenoSource source{QUILMO_DENO_URL, QUILMO_DENO_URL ".sha256sum", {}};
  return source;
}

bool toolDirIsPerUser() { return QUILMO_TOOL_DIR_PER_USER; }

}  // namespace media
