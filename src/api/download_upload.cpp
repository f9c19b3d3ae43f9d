/*
 * Decodes a posted payload, checks that the fields a job needs are there and hands them to
 * jobs::runJob, answering with a JSON error at the first step that fails.
 */
#include "api/download_upload.hpp"

#include "api/json.hpp"
#include "api/payload.hpp"

namespace api {
namespace {

void serveJob(jobs::JobServices& services, http::Response& res, http::Request& req) {
  auto decoded = readPayload(req);
  if (!decoded.ok()) return jsonErr(res, 400, "Invalid JSON");
  Payload& p = decoded.value();
  if (p.youtubeURL.empty() || p.uploadURL.empty() || p.uploadToken.empty())
    return jsonErr(res, 400, "Missing youtubeUrl, uploadUrl, or uploadToken");
  // The payload's strings are moved out here, so p must not be read after this call; jobID is not
  // checked above and may be empty.
  const jobs::JobResult done = jobs::runJob(
      {std::move(p.jobID), std::move(p.youtubeURL), std::move(p.uploadURL), std::move(p.uploadToken),
       std::string(req.get("Origin"))},
      services);
  if (!done.status.ok()) return jsonErr(res, done.status);
  jsonOK(res);
}

}  // namespace

http::Handler makeJobHandler(jobs::JobServices& services) {
  return [&services](http::Response& res, http::Request& req) { serveJob(services, res, req); };
}

}  // namespace api
