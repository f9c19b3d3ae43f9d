#include "api/json.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace api {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t utf8Length(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto tail = [&](size_t i, unsigned lo, unsigned hi) {
    return i < s.size() && byte(i) >= lo && byte(i) <= hi;
  };
  unsigned c = byte(0);
  if (c >= 0xC2 && c <= 0xDF) return tail(1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return tail(1, lo, hi) && tail(2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return tail(1, lo, hi) && tail(2, 0x80, 0xBF) && tail(3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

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
    size_t n = utf8Length(text.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    std::string_view seq = text.substr(i, n);
    if (seq == "\xE2\x80\xA8") out += "\\u2028";
    else if (seq == "\xE2\x80\xA9") out += "\\u2029";
    else out.append(seq);
    i += n;
  }
  out.push_back('"');
}

std::string jsonObjectText(std::vector<JSONMember> members) {
  std::sort(members.begin(), members.end(),
            [](const JSONMember& a, const JSONMember& b) { return a.key < b.key; });
  std::string out = "{";
  for (const JSONMember& m : members) {
    if (out.size() > 1) out.push_back(',');
    appendJSONString(out, m.key);
    out.push_back(':');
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
  members.push_back({"ok", true});
  res.set("Content-Type", "application/json");
  res.write(jsonObject(std::move(members)));
}

void jsonErr(http::Response& res, int status, std::string_view message) {
  res.set("Content-Type", "application/json");
  res.setStatus(status);
  res.write(jsonObject({{"error", message}, {"ok", false}}));
}

void jsonOK(http::Response& res) { jsonReply(res, {}); }

}  // namespace api
