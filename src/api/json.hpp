// The JSON replies: one compact object, members in byte order of their keys, one newline, with
// the escapes that keep any bytes valid JSON. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>
#include <variant>
#include <vector>

#include "base/status.hpp"
#include "http/message.hpp"

namespace api {

// JSON text written as it is: an object or an array made by the functions here.
struct JSONText {
  std::string_view text;
};

struct JSONMember {
  std::string_view key;
  std::variant<bool, std::string_view, int64_t, JSONText> value;
};

// The object's text with its newline.
std::string jsonObject(std::vector<JSONMember> members);
// The object's text alone, to be a value inside another.
std::string jsonObjectText(std::vector<JSONMember> members);
// An array of texts made by jsonObjectText.
std::string jsonArray(const std::vector<std::string>& elements);

// `members` as a success reply (with "ok": true), status 200.
void jsonReply(http::Response& res, std::vector<JSONMember> members);

// Appends `text` as a JSON string: quotes, escapes, and U+FFFD for every byte at which no valid
// UTF-8 sequence begins.
void appendJSONString(std::string& out, std::string_view text);

// The error reply {"error":message,"ok":false} with `status`.
void jsonErr(http::Response& res, int status, std::string_view message);

// The HTTP status that answers a failure of kind `code`: 503 for no room now (a page tries
// again later), 400, 403 and 404 for their kinds, 500 for every other failure; 200 for kOk.
int httpStatus(base::StatusCode code);

// The error reply of a failing `status`: its message, with httpStatus of its code.
void jsonErr(http::Response& res, const base::Status& status);

// The success reply {"ok":true}, status 200.
void jsonOK(http::Response& res);

}  // namespace api
