// The endpoints that watch and stop running jobs: GET /api/job?id=ID tells each job with that
// id (its phase, bytes downloaded and uploaded, time since it began; for one that ended in the
// last 5 minutes, its outcome and the reason it failed), POST /api/job/cancel with
// {"jobId": ID} ends them. Both run on the event loop and never wait for a job. Thread-safe.
#pragma once

#include "http/message.hpp"
#include "jobs/job_registry.hpp"
#include "tools/repair.hpp"

namespace api {

// screenOriginAndHost first; then the jobs of `registry` with the id of the query's "id"
// (percent-decoded), or 404; a failed job that started a repair, where `repairs`' repair stands.
http::Handler makeJobProgressHandler(jobs::JobRegistry& registry, const tools::RepairStarter& repairs);

// After screenOriginAndHost, with the body read: cancels every job of `registry` with the
// body's "jobId" that was sent with its "uploadToken"; 403 where only jobs with another token
// have the id, else 404.
http::Handler makeCancelJobHandler(jobs::JobRegistry& registry);

}  // namespace api
