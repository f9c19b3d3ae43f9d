// What a handler sees of one HTTP exchange: the request head with a body it reads on demand,
// and the response it builds. One exchange belongs to one thread; not shared.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/status.hpp"
#include "http/fields.hpp"

namespace http {

struct Request {
  std::string method;
  std::string target;  // as received: path and query, percent-encoded
  Fields header;
  // Reads the whole body; an empty body for a request that has none. Called at most once.
  std::function<base::Result<std::string>()> readBody;

  // The first value of header `name` (case-insensitive); empty when absent.
  std::string_view get(std::string_view name) const;
};

// A request target split at its first "?": the path, and the query up to any "#" (`hasQuery`
// where there was a "?", however empty the query).
struct TargetParts {
  std::string_view path, query;
  bool hasQuery = false;
};
TargetParts splitTarget(std::string_view target);

// A response under construction. Headers are frozen once the status or a body byte is written.
class Response {
 public:
  // Replaces any value of header `name`; no effect once the head is written.
  void set(std::string_view name, std::string_view value);
  // Sets the status, once; later calls and calls after a body write have no effect.
  void setStatus(int status);
  // Appends to the body, writing the head (status 200) first if needed.
  void write(std::string_view bytes);

  // Back to a new response; the storage is kept for the next request on the connection.
  void reset();

  // Whether a status or a body byte has been written: the answer has begun.
  bool answered() const { return headWritten_; }
  int status() const { return status_ == 0 ? 200 : status_; }
  const Fields& header() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  Fields header_;
  int status_ = 0;
  bool headWritten_ = false;
  std::string body_;
};

using Handler = std::function<void(Response&, Request&)>;

}  // namespace http
