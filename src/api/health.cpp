#include "api/health.hpp"

#include "base/build_info.hpp"
#include "api/cors.hpp"
#include "api/json.hpp"

namespace api {

void healthHandler(http::Response& res, http::Request& req) {
  if (setCORS(res, req)) return;
  static const std::string body = jsonObject(
      {{"ok", true}, {"platform", base::kOSName}, {"service", base::kServiceName}, {"version", base::kVersion}});
  res.set("Content-Type", "application/json");
  res.write(body);
}

}  // namespace api
