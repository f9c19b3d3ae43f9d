// The job request record and the decoding of a request body into it. Thread-safe; decoding is
// pure.
#pragma once

#include <string>
#include <string_view>

#include "base/status.hpp"
#include "http/message.hpp"

namespace api {

struct Payload {
  std::string youtubeURL;
  std::string uploadURL;
  std::string uploadToken;
  std::string jobID;
};

// Decodes the first JSON value of `body`, which must be an object or null; what follows it is
// ignored. Keys match exactly first, then without regard to case; unknown keys are skipped. A
// null member leaves its field empty; a member of another type than text is an error.
base::Result<Payload> decodePayload(std::string_view body);

// The request's body, read and decoded; a body that cannot be read fails as one that cannot
// be decoded does.
base::Result<Payload> readPayload(http::Request& req);

}  // namespace api
