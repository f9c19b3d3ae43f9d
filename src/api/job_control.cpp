/*
 * Reports on the jobs a registry finds under an id, and cancels them, answering in JSON. A
 * progress request passes the origin and host screen, has its id taken from the query and gets one
 * object for each matching job. A cancel request carries the id and an upload token in its body,
 * and the registry's tally of cancelled and refused jobs picks the answer. The handlers hold
 * references only, so the registry and the repair starter must outlive them.
 */
#include "api/job_control.hpp"

#include <optional>

#include "api/cors.hpp"
#include "api/json.hpp"
#include "api/payload.hpp"
#include "base/ascii.hpp"
#include "jobs/job_registry.hpp"
#include "tools/repair.hpp"

namespace api {
namespace {

// The value of `name` in the target's query, percent-decoded: nullopt when absent, an error
// when its encoding is malformed.
std::optional<base::Result<std::string>> queryValue(std::string_view target, std::string_view name) {
  std::string_view query = http::splitTarget(target).query;
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    // Drops the pair with its '&'; the last pair has none, so min keeps the cut within the query.
    // Of "x=1&id=a" the first pass removes 4 of 8 characters, the second the remaining 4.
    query.remove_prefix(std::min(pair.size() + 1, query.size()));
    // A bare name without '=' is passed over, so "?id" ends in "Missing id", as "?id=" does
    // through its empty value.
    if (pair.substr(0, pair.find('=')) != name || pair.find('=') == std::string_view::npos) continue;
    return base::percentDecode(pair.substr(name.size() + 1));
  }
  return std::nullopt;
}

std::string progressText(const jobs::JobProgress& job, const tools::RepairStarter& repairs) {
  std::vector<JSONMember> members{{"downloadedBytes", job.downloaded},
                                  {"elapsedMs", static_cast<int64_t>(job.elapsed.count())},
                                  {"job", static_cast<int64_t>(job.number)},
                                  {"jobId", std::string_view(job.jobID)},
                                  {"phase", jobs::phaseName(job.phase)},
                                  {"strategy", int64_t{job.strategy}},
                                  {"uploadTotal", job.uploadTotal},
                                  {"uploadedBytes", job.uploaded}};
  // What yt-dlp tells of its download, while it downloads or converts and where it knows it.
  if (job.phase == jobs::JobPhase::kDownloading || job.phase == jobs::JobPhase::kConverting) {
    const jobs::DownloadProgress& d = job.download;
    if (d.total) {
      members.push_back({"downloadTotal", *d.total});
      // Sent only when true and only beside a total, so its absence means an exact total or none.
      if (d.totalEstimated) members.push_back({"downloadTotalEstimated", true});
    }
    if (d.percent) members.push_back({"percent", *d.percent});
    if (d.speed) members.push_back({"speed", *d.speed});
    if (d.eta) members.push_back({"etaSeconds", *d.eta});
    if (job.encodedSeconds) members.push_back({"encodedSeconds", *job.encodedSeconds});
  }
  if (job.phase == jobs::JobPhase::kDone) {
    // An ended job tells how it ended; one whose reason starts a repair, where the repair stands.
    members.push_back({"outcome", std::string_view(job.outcome.ok() ? "ok" : "failed")});
    if (!job.outcome.ok()) {
      members.push_back({"reason", jobs::reasonName(job.outcome)});
      // The phase is read at the time of the request, so the same ended job may show another one
      // on the next poll.
      if (jobs::startsRepair(job.outcome)) members.push_back({"repair", tools::repairPhaseName(repairs.state().phase)});
    }
  }
  return jsonObjectText(std::move(members));
}

void serveProgress(jobs::JobRegistry& registry, const tools::RepairStarter& repairs, http::Response& res,
                   http::Request& req) {
  screenOriginAndHost(res, req);
  if (res.answered()) return;
  auto id = queryValue(req.target, "id");
  // The order matters: id is an optional around a Result, so absence is tested before ok(), and
  // ok() before value(). Malformed percent-encoding falls through to "Invalid id".
  if (!id || (id->ok() && id->value().empty())) return jsonErr(res, 400, "Missing id");
  if (!id->ok()) return jsonErr(res, 400, "Invalid id");
  std::vector<std::string> jobs;
  for (const jobs::JobProgress& job : registry.progress(id->value())) jobs.push_back(progressText(job, repairs));
  if (jobs.empty()) return jsonErr(res, 404, "No such job");
  const std::string list = jsonArray(jobs);
  jsonReply(res, {{"jobs", JSONText{list}}});
}

void serveCancel(jobs::JobRegistry& registry, http::Response& res, http::Request& req) {
  auto decoded = readPayload(req);
  if (!decoded.ok()) return jsonErr(res, 400, "Invalid JSON");
  if (decoded.value().jobID.empty()) return jsonErr(res, 400, "Missing jobId");
  const jobs::Cancelled done = registry.cancel(decoded.value().jobID, decoded.value().uploadToken);
  // One cancelled job is enough for success: 1 cancelled and 1 refused answers ok, 0 and 1 gives
  // 403, 0 and 0 gives 404.
  if (done.cancelled == 0 && done.refused > 0) return jsonErr(res, 403, "Upload token does not match");
  if (done.cancelled == 0) return jsonErr(res, 404, "No such job");
  jsonOK(res);
}

}  // namespace

http::Handler makeJobProgressHandler(jobs::JobRegistry& registry, const tools::RepairStarter& repairs) {
  return [&registry, &repairs](http::Response& res, http::Request& req) { serveProgress(registry, repairs, res, req); };
}

http::Handler makeCancelJobHandler(jobs::JobRegistry& registry) {
  return [&registry](http::Response& res, http::Request& req) { serveCancel(registry, res, req); };
}

}  // namespace api
