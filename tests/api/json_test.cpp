/*
 * Pins the JSON replies as whole strings, so member order, escapes, spacing and the closing line
 * feed are part of what is checked. The api functions write into an http::Response made in memory,
 * and the tests read back its status, content type and body with no socket between. Error replies
 * are made in two ways: from a number and a message, or from a base::Status whose code chooses the
 * number.
 */
#include "api/json.hpp"

#include <gtest/gtest.h>

#include "api/health.hpp"
#include "helpers.hpp"

namespace {

TEST(JSON, ErrorRepliesEscapeEveryByte) {
  struct Case {
    const char* name;
    // A std::string and not a C string, because the control-byte case holds a NUL: it is built
    // with its length, 3, and would otherwise end before that byte.
    std::string message;
    std::string body;
  } cases[] = {
      {"plain", "Invalid JSON", R"({"error":"Invalid JSON","ok":false})"},
      {"html and quotes", "a<b & \"c\"\n", R"({"error":"a\u003cb \u0026 \"c\"\n","ok":false})"},
      {"greater-than", ">", R"({"error":"\u003e","ok":false})"},
      {"short escapes", "\\\b\t\f\r", R"({"error":"\\\b\t\f\r","ok":false})"},
      {"other controls", std::string("\x01\x1b\x00", 3), R"({"error":"\u0001\u001b\u0000","ok":false})"},
      {"slash and DEL unchanged", "/\x7f", "{\"error\":\"/\x7f\",\"ok\":false}"},
      {"byte 255", "x\xffy", R"({"error":"x\ufffdy","ok":false})"},
      {"line and paragraph separators", "\xe2\x80\xa8\xe2\x80\xa9", R"({"error":"\u2028\u2029","ok":false})"},
      {"valid UTF-8 unchanged", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\xef\xbf\xbd", "{\"error\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xb5\xef\xbf\xbd\",\"ok\":false}"},
      {"truncated sequence", "\xe2\x82", R"({"error":"\ufffd\ufffd","ok":false})"},
      {"overlong", "\xc0\xaf", R"({"error":"\ufffd\ufffd","ok":false})"},
      {"surrogate", "\xed\xa0\x80", R"({"error":"\ufffd\ufffd\ufffd","ok":false})"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"({"error":"\ufffd\ufffd\ufffd\ufffd","ok":false})"},
      {"lone continuation", "\x80", R"({"error":"\ufffd","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    api::jsonErr(res, 400, c.message);
    EXPECT_EQ(res.status(), 400);
    EXPECT_EQ(std::string(res.header()["Content-Type"]), "application/json");
    EXPECT_EQ(res.body(), c.body + "\n");
  }
}

TEST(JSON, MembersInByteOrder) {
  // Capitals sort before small letters by byte value, so Z (0x5a) leads error (0x65...) although
  // it is given third.
  EXPECT_EQ(api::jsonObject({{"version", "1"}, {"ok", true}, {"Z", false}, {"error", "e"}}),
            "{\"Z\":false,\"error\":\"e\",\"ok\":true,\"version\":\"1\"}\n");
}

TEST(JSON, NumbersAndNestedValues) {
  // jsonObjectText ends without a line feed, unlike jsonObject above, so its result can be nested.
  const std::string inner = api::jsonArray({api::jsonObjectText({{"n", int64_t{-42}}, {"a", "x"}}), api::jsonObjectText({})});
  EXPECT_EQ(inner, "[{\"a\":\"x\",\"n\":-42},{}]");
  EXPECT_EQ(api::jsonArray({}), "[]");
  http::Response reply;
  // JSONText goes in as it stands; a plain string would have its quotes escaped. The number is
  // 2^53 + 1, which a double cannot hold, so a detour through one would change the last digit. The
  // "ok" member is added by jsonReply.
  api::jsonReply(reply, {{"jobs", api::JSONText{inner}}, {"big", int64_t{9007199254740993}}});
  EXPECT_EQ(reply.status(), 200);
  EXPECT_EQ(reply.body(), "{\"big\":9007199254740993,\"jobs\":[{\"a\":\"x\",\"n\":-42},{}],\"ok\":true}\n");
  EXPECT_EQ(std::string(reply.header()["Content-Type"]), "application/json");
}

TEST(JSON, SuccessAndHealthReplies) {
  http::Response ok;
  api::jsonOK(ok);
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.body(), "{\"ok\":true}\n");

  http::Request req;
  req.method = "GET";
  http::Response health;
  api::healthHandler(health, req);
  EXPECT_EQ(health.body(), testing_support::kExpectedHealth);
  EXPECT_EQ(std::string(health.header()["Content-Type"]), "application/json");

  req.method = "OPTIONS";
  http::Response preflight;
  api::healthHandler(preflight, req);
  EXPECT_EQ(preflight.status(), 204);
  EXPECT_EQ(preflight.body(), "");
}

TEST(JSON, AFailuresKindChoosesItsAnswer) {
  struct Case {
    // Made from a message alone, a Status has the code kUnknown, which answers 500 like the other
    // codes without a number of their own.
    base::Status status;
    int http;
  } cases[] = {
      {base::resourceExhaustedError("Too many jobs under way"), 503},
      {base::cancelledError("Download failed: cancelled"), 500},
      {base::deadlineExceededError("Upload failed: stalled"), 500},
      {base::unavailableError("yt-dlp not available: x"), 500},
      {base::Status("Download failed: x"), 500},
      {base::Status(base::StatusCode::kInvalidArgument, "Invalid JSON"), 400},
      {base::Status(base::StatusCode::kPermissionDenied, "p"), 403},
      {base::Status(base::StatusCode::kNotFound, "No such job"), 404},
      {base::Status(base::StatusCode::kInternal, "i"), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status.message());
    http::Response res;
    api::jsonErr(res, c.status);
    EXPECT_EQ(res.status(), c.http);
    // The message is pasted in unescaped, so a new row's message must hold nothing that jsonErr
    // would escape, such as a quote, a backslash or an ampersand.
    EXPECT_EQ(res.body(), R"({"error":")" + c.status.message() + R"(","ok":false})" "\n");
  }
  EXPECT_EQ(api::httpStatus(base::StatusCode::kOk), 200);
}

}  // namespace
