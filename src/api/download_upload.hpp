// The download-and-upload endpoint: one request, one job (yt-dlp check, audio, upload), run on
// the request's own thread once its body is in. The handler keeps no state; any number may run at once.
#pragma once

#include "http/message.hpp"
#include "media/ytdlp.hpp"

namespace api {

// What is answered before the body is read: the pre-flight, and the refusal of a foreign origin
// (403). Never blocks.
void screenJob(http::Response& res, http::Request& req);
// The rest of the job, from the body on, with the build's tool settings; after screenJob.
http::Handler makeDAUHandler(const media::ToolSettings& tools);

}  // namespace api
