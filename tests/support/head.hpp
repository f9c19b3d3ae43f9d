// Raw HTTP heads as the tests' own servers and clients read them. Pure functions.
#pragma once

#include <string>

namespace testing_support {

// The first value of field `name` (case-insensitive) in a head whose first line is a request or
// status line; "" when absent.
std::string headerValue(const std::string& head, const std::string& name);

// The method and target of a request head.
struct RequestLine {
  std::string method, target;
};
RequestLine requestLine(const std::string& head);

}  // namespace testing_support
