// The Host header's syntax (RFC 9112 section 3.2, RFC 3986 section 3.2): host [":" port]. Pure
// functions; thread-safe.
#pragma once

#include <string_view>

namespace http {

// Whether `value` is a valid authority for Host: a reg-name (IPv4 addresses among them) or a
// bracketed IP literal, optionally followed by ":" and digits. The empty value is valid.
bool isValidHost(std::string_view value);

}  // namespace http
