// The tools endpoint: GET /api/tools tells a page which yt-dlp jobs run (its channel, release
// and when it was installed), whether deno and ffmpeg are there, and where a repair of yt-dlp
// stands; no path and no secret. Answers on the event loop from a few file statuses. Thread-safe.
#pragma once

#include "http/message.hpp"
#include "tools/provider.hpp"
#include "tools/repair.hpp"

namespace api {

// screenOriginAndHost first; then the tools in the provider's tool directory, and `repairs`'
// latest repair.
http::Handler makeToolsHandler(const tools::ToolProvider& tools, const tools::RepairStarter& repairs);

}  // namespace api
