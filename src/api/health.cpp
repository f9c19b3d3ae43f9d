/*
 * Answers with a fixed JSON body, unless setCORS has already answered a pre-flight.
 */
#include "api/health.hpp"

#include "api/cors.hpp"
#include "api/json.hpp"
#include "base/build_info.hpp"
#include "port/port.hpp"

namespace api {

void healthHandler(http::Response& res, http::Request& req) {
  if (setCORS(res, req)) return;
  // Built on the first call and shared afterwards; C++ makes this initialization thread-safe.
  static const std::string body = jsonObject(
      {{"ok", true}, {"platform", port::kOSName}, {"service", base::kServiceName}, {"version", base::kVersion}});
  res.set("Content-Type", "application/json");
  res.write(body);
}

}  // namespace api
