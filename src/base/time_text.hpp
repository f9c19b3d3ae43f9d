// Times as text, in UTC: for log lines and messages ("2026-08-19 10:00:00 UTC"), for JSON
// ("2026-08-19T10:00:00Z", RFC 3339) and for HTTP's Date ("Wed, 19 Aug 2026 10:00:00 GMT").
// Pure functions; thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace base {

std::string utcText(std::time_t t);
std::string rfc3339UTC(std::time_t t);
std::string rfc3339UTC(std::chrono::system_clock::time_point t);
// RFC 9110's IMF-fixdate: the day and month names are the C locale's, which the service keeps.
std::string httpDate(std::time_t t);

}  // namespace base
