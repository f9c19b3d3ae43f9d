// The endpoints that watch and stop running jobs: GET /api/job?id=ID tells each job with that
// id (its phase, bytes downloaded and uploaded, time since it began; for one that ended in the
// last 5 minutes, its outcome and the reason it failed), POST /api/job/cancel with
// {"jobId": ID} ends them. Both run on the event loop and never wait for a job. Thread-safe.
#pragma once

#include "http/message.hpp"

namespace api {

// screenOriginAndHost first; then the jobs with the id of the query's "id" (percent-decoded), or 404.
void jobProgressHandler(http::Response& res, http::Request& req);

// After screenOriginAndHost, with the body read: cancels every job with the body's "jobId" that
// was sent with its "uploadToken"; 403 where only jobs with another token have the id, else 404.
void cancelJobHandler(http::Response& res, http::Request& req);

}  // namespace api
