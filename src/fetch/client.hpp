// The HTTP client: one outgoing exchange over libcurl, redirects followed here so that every
// request of it gets the same checks: http and https only, proxies from the environment
// (loopback never proxied), one time limit for the whole exchange, at most ten requests. Its
// sockets are close-on-exec, so no child process inherits a connection. Thread-safe: each call is independent.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "port/stop.hpp"

namespace fetch {

struct Options {
  std::chrono::milliseconds timeout = std::chrono::seconds(300);
  std::string caFile;  // certificates to trust instead of the system's store; for tests
  bool httpsOnly = false;  // every request of the exchange, redirects included, must be https
  // Told how much of the request body has been handed to the connection and its size, as it
  // goes and at least once a second while a request runs, stalled or not; false aborts the
  // exchange.
  std::function<bool(int64_t sent, int64_t total)> onProgress{};
  // A stop request ends the exchange at once, its sockets shut down; it fails with "cancelled".
  port::StopToken stop{};
};

// A request body of known size that can be read again from its start (307 and 308 repeat it).
struct Body {
  int64_t size = 0;
  std::function<void()> rewind;
  // Fills up to `len` bytes and yields how many; 0 only at the end. An error aborts the exchange.
  std::function<base::Result<size_t>(char* buf, size_t len)> read;
};

struct OutgoingRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers{};  // "Name: value", carried over to every redirected request
  // Credentials ("Name: value"): carried over a redirect only while scheme, host and port stay
  // those of `url`, as libcurl does with its own; a request to another origin goes without them.
  std::vector<std::string> originHeaders{};
  const Body* body = nullptr;
  // Once a request of the exchange is https, a redirect to http fails the exchange instead of
  // being followed.
  bool keepHTTPS = false;
};

struct FinalResponse {
  int status = 0;             // of the final response
  std::string firstRedirect;  // the target of the first redirect, if any
  base::Status body;          // whether the body was read to its end (or stopped on purpose)
};

// Told the final response's status once its head has arrived; yields whether to read its body.
using OnHead = std::function<bool(int status)>;
// Given each piece of the final response's body; false stops reading (not an error).
using OnData = std::function<bool(std::string_view piece)>;

// Runs the exchange. Fails with `Get "URL": reason` (or Post) when no final response head
// arrived; the URL is the one whose request failed.
base::Result<FinalResponse> exchange(const OutgoingRequest& request, const Options& options,
                                     const OnHead& onHead, const OnData& onData);

// Whether an exchange's failure (`Get "URL": REASON`, wrapped by its callers or not) was the
// network's, as libcurl's REASON tells: a name not resolved, no connection, a connection lost or
// timed out. A refused certificate, an answer and a cancel are not.
bool isNetworkFailure(std::string_view message);

// Checks that `url` parses as the client would parse it; any scheme parses (the exchange then
// refuses all but two).
base::Status parseURL(const std::string& url);

// Whether `host` (as in a URL, IPv6 in brackets) names this machine's loopback interface.
bool isLoopbackHost(std::string_view host);

}  // namespace fetch
