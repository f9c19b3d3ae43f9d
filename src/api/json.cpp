#include "api/json.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace api {

void appendJSONString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        // These three are valid in JSON as they are; escaped, they cannot form a tag or an entity
        // if the text lands in HTML.
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += base::hexEncode(&c, 1);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const base::UTF8Char ch = base::decodeUTF8(text.substr(i));
    // Steps on by one byte, not by a sequence, so two bad bytes give two replacement characters
    // and a valid character after them is kept.
    if (ch.length == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // JSON allows these two line separators in a string, but older JavaScript ends a line at them.
    if (ch.code == 0x2028) out += "\\u2028";
    else if (ch.code == 0x2029) out += "\\u2029";
    else out.append(text.substr(i, ch.length));
    i += ch.length;
  }
  out.push_back('"');
}

std::string jsonObjectText(std::vector<JSONMember> members) {
  std::sort(members.begin(), members.end(),
            [](const JSONMember& a, const JSONMember& b) { return a.key < b.key; });
  std::string out = "{";
  for (const JSONMember& m : members) {
    // More than the opening brace means a member is already there.
    if (out.size() > 1) out.push_back(',');
    appendJSONString(out, m.key);
    out.push_back(':');
    // The last branch takes what is left to be a string view; a new alternative in the variant
    // needs its own branch before it, or std::get throws.
    if (const bool* b = std::get_if<bool>(&m.value)) out += *b ? "true" : "false";
    else if (const int64_t* n = std::get_if<int64_t>(&m.value)) out += std::to_string(*n);
    else if (const JSONText* t = std::get_if<JSONText>(&m.value)) out += t->text;
    else appendJSONString(out, std::get<std::string_view>(m.value));
  }
  out.push_back('}');
  return out;
}

std::string jsonObject(std::vector<JSONMember> members) { return jsonObjectText(std::move(members)) + "\n"; }

std::string jsonArray(const std::vector<std::string>& elements) {
  std::string out = "[";
  for (const std::string& e : elements) {
    if (out.size() > 1) out.push_back(',');
    out += e;
  }
  out.push_back(']');
  return out;
}

void jsonReply(http::Response& res, std::vector<JSONMember> members) {
  // Added here, so callers must not pass an "ok" of their own: duplicates are not removed.
  members.push_back({"ok", true});
  res.set("Content-Type", "application/json");
  res.write(jsonObject(std::move(members)));
}

void jsonErr(http::Response& res, int status, std::string_view message) {
  res.set("Content-Type", "application/json");
  res.setStatus(status);
  res.write(jsonObject({{"error", message}, {"ok", false}}));
}

int httpStatus(base::StatusCode code) {
  switch (code) {
    case base::StatusCode::kOk: return 200;
    case base::StatusCode::kInvalidArgument: return 400;
    case base::StatusCode::kPermissionDenied: return 403;
    case base::StatusCode::kNotFound: return 404;
    case base::StatusCode::kResourceExhausted: return 503;
    default: return 500;
  }
}

void jsonErr(http::Response& res, const base::Status& status) {
  jsonErr(res, httpStatus(status.code()), status.message());
}

void jsonOK(http::Response& res) { jsonReply(res, {}); }

}  // namespace api
