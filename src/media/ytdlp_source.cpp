// The release download this build fetches yt-dlp from, fixed when the executable is built.
#include "media/ytdlp.hpp"

namespace media {

const YtDlpSource& defaultYtDlpSource() {
  static const YtDlpSource source{QUILMO_YTDLP_URL, QUILMO_YTDLP_CHECKSUMS_URL, {}};
  return source;
}

}  // namespace media
