// The download-and-upload endpoint: one request, one job (jobs::runJob), run on the request's
// own thread once its body is in. It decodes the request and answers with what the job yields.
#pragma once

#include "http/message.hpp"
#include "jobs/job.hpp"

namespace api {

// The job, from the body on, with the process's services (which outlive the handler); after
// screenOrigin, which answers the pre-flight and refuses a foreign origin before the body is
// read.
http::Handler makeJobHandler(jobs::JobServices& services);

}  // namespace api
