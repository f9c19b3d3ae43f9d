// The tools endpoint: GET /api/tools tells a page which yt-dlp jobs run (its channel, release
// and when it was installed), whether deno and ffmpeg are there, and where a repair of yt-dlp
// stands; no path and no secret. Answers on the event loop from a few file statuses. Thread-safe.
#pragma once

#include "http/message.hpp"
#include "tools/tool_dir.hpp"

namespace api {

// screenOriginAndHost first; then the tools as the build's settings place them.
http::Handler makeToolsHandler(const tools::ToolSettings& tools);

}  // namespace api
