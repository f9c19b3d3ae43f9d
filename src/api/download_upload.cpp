#include "api/download_upload.hpp"

#include <unistd.h>

#include "api/cors.hpp"
#include "api/json.hpp"
#include "api/payload.hpp"
#include "base/scope_guard.hpp"
#include "media/audio.hpp"
#include "media/job_files.hpp"
#include "media/job_lock.hpp"
#include "media/tool_dir.hpp"
#include "media/upload.hpp"
#include "media/ytdlp.hpp"
#include "sys/log.hpp"

namespace api {
namespace {

void serveJob(const media::ToolSettings& tools, http::Response& res, http::Request& req) {
  auto body = req.readBody();
  auto decoded = body.ok() ? decodePayload(body.value()) : base::Result<Payload>(body.status());
  if (!decoded.ok()) return jsonErr(res, 400, "Invalid JSON");
  const Payload& p = decoded.value();
  if (p.YoutubeURL.empty() || p.UploadURL.empty() || p.UploadToken.empty())
    return jsonErr(res, 400, "Missing youtubeUrl, uploadUrl, or uploadToken");

  const std::string toolDir = media::toolDir(tools.perUserDir);
  auto tool = media::ensureYtDlpIn(toolDir, tools.ytdlp);
  if (!tool.ok()) return jsonErr(res, 500, "yt-dlp not available: " + tool.status().message());

  // Jobs whose ids name the same files take turns, until their audio file is removed.
  media::JobLock jobLock(media::jobBasePath(p.JobID));
  sys::logf("[{}] Downloading: {}", p.JobID, p.YoutubeURL);
  auto audio = media::downloadAudio(tool.value(), p.YoutubeURL, p.JobID, media::toolEnvironment(toolDir));
  if (!audio.ok()) {
    sys::logf("[{}] Download failed: {}", p.JobID, audio.status().message());
    return jsonErr(res, 500, "Download failed: " + audio.status().message());
  }
  const std::string& audioPath = audio.value().path;
  base::ScopeGuard removal([&] { ::unlink(audioPath.c_str()); });
  sys::logf("[{}] Downloaded: {} ({} bytes)", p.JobID, audioPath, audio.value().size);
  sys::logf("[{}] Uploading to {}", p.JobID, p.UploadURL);
  if (base::Status uploaded = media::uploadFile(audioPath, p.UploadURL, p.UploadToken); !uploaded.ok()) {
    sys::logf("[{}] Upload failed: {}", p.JobID, uploaded.message());
    return jsonErr(res, 500, "Upload failed: " + uploaded.message());
  }
  sys::logf("[{}] Done!", p.JobID);
  jsonOK(res);
}

}  // namespace

void screenJob(http::Response& res, http::Request& req) {
  if (setCORS(res, req)) return;
  std::string_view origin = req.get("Origin");
  if (!origin.empty() && !isAllowedOrigin(origin)) return jsonErr(res, 403, "Origin not allowed");
}

http::Handler makeDAUHandler(const media::ToolSettings& tools) {
  return [tools](http::Response& res, http::Request& req) { serveJob(tools, res, req); };
}

}  // namespace api
