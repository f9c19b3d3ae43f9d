// Times as text, in UTC: for log lines and messages ("2026-08-19 10:00:00 UTC") and for JSON
// ("2026-08-19T10:00:00Z", RFC 3339). Pure functions; thread-safe.
#pragma once

#include <ctime>
#include <string>

namespace base {

std::string utcText(std::time_t t);
std::string rfc3339UTC(std::time_t t);

}  // namespace base
