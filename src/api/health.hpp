// The health endpoint: tells a page that the service runs, its name, version and platform.
// Stateless; thread-safe.
#pragma once

#include "http/message.hpp"

namespace api {

void healthHandler(http::Response& res, http::Request& req);

}  // namespace api
