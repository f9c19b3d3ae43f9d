// Audio upload: one multipart/form-data POST of the file with the upload token header, the body
// streamed from disk with its exact length. Thread-safe: each call is independent.
#pragma once

#include <string>

#include "base/status.hpp"
#include "fetch/client.hpp"

namespace jobs {

// Posts the file at `audioPath` to `uploadURL`; success on a final 2xx status.
base::Status uploadFile(const std::string& audioPath, const std::string& uploadURL,
                       const std::string& uploadToken, const fetch::Options& options = {});

}  // namespace jobs
