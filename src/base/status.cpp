/*
 * Words system errors, pathError by way of errnoText, and ends the process when a failed Result is
 * asked for its value.
 */
#include "base/status.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/ascii.hpp"

namespace base {

void failedValueAccess(const Status& status) {
  const std::string line = "Result::value() called on an error: " + status.message() + "\n";
  (void)::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  // "Permission denied" becomes "permission denied", to read on after pathError's colon.
  if (!text.empty()) text[0] = toLower(text[0]);
  return text;
}

Status pathError(std::string_view op, std::string_view path, int err) {
  return errorf("{} {}: {}", op, path, errnoText(err));
}

}  // namespace base
