// The download-and-upload endpoint: one request, one job (yt-dlp check, audio, upload), run on
// the request's own thread once its body is in. A few download at once, the others wait their
// turn; past kJobsAtOnce jobs under way, or kJobsWaiting waiting, one is refused with 503.
#pragma once

#include "http/message.hpp"
#include "tools/ytdlp.hpp"

namespace api {

// The job, from the body on, with the build's tool settings; after screenOrigin, which answers
// the pre-flight and refuses a foreign origin before the body is read. The job is registered
// for the progress and cancel endpoints while it runs.
http::Handler makeDAUHandler(const tools::ToolSettings& tools);

}  // namespace api
