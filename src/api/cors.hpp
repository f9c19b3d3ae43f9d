// The cross-origin policy: which page origins may read the service's answers, and the headers
// and pre-flight answer that every endpoint gives. Stateless; thread-safe.
#pragma once

#include <string_view>

#include "base/build_info.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace api {

// Whether `origin` is a page of `domain` or a subdomain (any scheme, any port), or an http page
// on localhost or 127.0.0.1.
bool isAllowedOrigin(std::string_view origin, std::string_view domain = base::kWebDomain);

// Sets the cross-origin headers; answers a pre-flight (OPTIONS) with 204 and yields true.
bool setCORS(http::Response& res, const http::Request& req);

// What a job's endpoints answer before anything else: setCORS (the pre-flight answered), then
// 403 "Origin not allowed" for a non-empty Origin that is not allowed. Never blocks.
void screenOrigin(http::Response& res, http::Request& req);

// The answer to every request from a process of another user (Router::handleOtherUsers):
// setCORS (the pre-flight answered), then 403 with http::kOtherUserText, which an allowed page
// can read. Never blocks.
void refuseOtherUser(http::Response& res, http::Request& req);

// Whether a Host header names the helper by a loopback name: "127.0.0.1" or "localhost", with
// or without a port. A page on a name that resolves to 127.0.0.1 sends its own name.
bool isLoopbackHost(std::string_view host);

// screenOrigin, then 403 "Host not allowed" unless isLoopbackHost: for the endpoints that watch,
// stop and describe jobs and tools, which a page on a rebound name could otherwise read as its
// own origin's.
void screenOriginAndHost(http::Response& res, http::Request& req);

}  // namespace api
