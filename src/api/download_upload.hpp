// The download-and-upload endpoint: one request, one job (yt-dlp check, audio, upload), run on
// the request's own thread. The handler keeps no state; any number may run at once.
#pragma once

#include "http/message.hpp"
#include "media/ytdlp.hpp"

namespace api {

// The handler, with the build's tool settings.
http::Handler makeDAUHandler(const media::ToolSettings& tools);

}  // namespace api
