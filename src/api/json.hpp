// The JSON replies: one compact object, members in byte order of their keys, one newline, with
// the escapes that keep any bytes valid JSON. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <cstdint>
#include <variant>
#include <vector>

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

// The success reply {"ok":true}, status 200.
void jsonOK(http::Response& res);

}  // namespace api
