#include "api/download_upload.hpp"

#include "api/json.hpp"
#include "api/payload.hpp"

namespace api {
namespace {

void serveJob(jobs::JobServices& services, http::Response& res, http::Request& req) {
  auto decoded = readPayload(req);
  if (!decoded.ok()) return jsonErr(res, 400, "Invalid JSON");
  Payload& p = decoded.value();
  if (p.YoutubeURL.empty() || p.UploadURL.empty() || p.UploadToken.empty())
    return jsonErr(res, 400, "Missing youtubeUrl, uploadUrl, or uploadToken");
  const jobs::JobResult done = jobs::runJob(
      {std::move(p.JobID), std::move(p.YoutubeURL), std::move(p.UploadURL), std::move(p.UploadToken),
       std::string(req.get("Origin"))},
      services);
  if (!done.status.ok()) return jsonErr(res, done.status);
  jsonOK(res);
}

}  // namespace

http::Handler makeDAUHandler(jobs::JobServices& services) {
  return [&services](http::Response& res, http::Request& req) { serveJob(services, res, req); };
}

}  // namespace api
