/*
 * Checks how a request body becomes the four text fields of a Payload, or the single failure
 * "Invalid JSON". Decoding is lenient about the case of keys, unknown keys, null and whatever
 * follows the first value. It is strict about the top-level value, which must be an object or
 * null, and about a known field, which must be text or null.
 */
#include "api/payload.hpp"

#include <gtest/gtest.h>

namespace {

TEST(DecodePayload, Table) {
  struct Case {
    const char* name;
    std::string body;
    bool ok;
    // In the order youtubeURL, uploadURL, uploadToken, jobID, so {"", "u", "", ""} expects the
    // upload address alone. Failing rows leave it empty, and it is not compared there.
    api::Payload want;
  } cases[] = {
      {"all keys", R"({"youtubeUrl":"v","uploadUrl":"u","uploadToken":"t","jobId":"j"})", true, {"v", "u", "t", "j"}},
      {"field names", R"({"YoutubeURL":"v","UploadURL":"u","UploadToken":"t","JobID":"j"})", true, {"v", "u", "t", "j"}},
      {"capitals", R"({"YOUTUBEURL":"v","UPLOADURL":"u","UPLOADTOKEN":"t","JOBID":"j"})", true, {"v", "u", "t", "j"}},
      {"a later key for the same field wins", R"({"jobId":"exact","JOBID":"folded"})", true, {"", "", "", "folded"}},
      {"extra keys of any type", R"({"x":[1,{"y":null}],"z":{"a":[]},"n":1.5,"jobId":"j"})", true, {"", "", "", "j"}},
      {"trailing text ignored", R"({"jobId":"j"} and then <garbage>)", true, {"", "", "", "j"}},
      {"second value ignored", R"({"jobId":"a"}{"jobId":"b"})", true, {"", "", "", "a"}},
      {"null", "null", true, {}},
      {"null field", R"({"jobId":null,"uploadUrl":"u"})", true, {"", "u", "", ""}},
      {"escapes decoded", R"({"jobId":"a\"b\u00e9"})", true, {"", "", "", "a\"b\xc3\xa9"}},
      {"white space around", " \n\t{ \"jobId\" : \"j\" } ", true, {"", "", "", "j"}},
      {"empty", "", false, {}},
      {"white space only", "  \n ", false, {}},
      {"array", "[]", false, {}},
      {"text", R"("x")", false, {}},
      {"number", "1", false, {}},
      {"true", "true", false, {}},
      {"ends inside the value", R"({"jobId":"j")", false, {}},
      {"not JSON", "hello", false, {}},
      {"number field", R"({"youtubeUrl":"v","uploadUrl":"u","uploadToken":"t","jobId":5})", false, {}},
      {"bool field", R"({"uploadToken":true})", false, {}},
      {"object field", R"({"uploadUrl":{}})", false, {}},
      {"array field", R"({"youtubeUrl":["v"]})", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = api::decodePayload(c.body);
    // An ASSERT, because going on after a mismatch could call value() on a failure, which ends the
    // process. It also leaves the later rows unrun.
    ASSERT_EQ(got.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(got.status().message(), "Invalid JSON");
      continue;
    }
    EXPECT_EQ(got.value().youtubeURL, c.want.youtubeURL);
    EXPECT_EQ(got.value().uploadURL, c.want.uploadURL);
    EXPECT_EQ(got.value().uploadToken, c.want.uploadToken);
    EXPECT_EQ(got.value().jobID, c.want.jobID);
  }
}

TEST(DecodePayload, DeepNestingUnderAnUnknownKey) {
  // 100000 arrays, one inside another: a parser that recursed once a level could run out of stack
  // here. The jobId after them shows that the end of the skipped value was found and reading went
  // on.
  std::string body = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"jobId\":\"j\"}";
  auto got = api::decodePayload(body);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value().jobID, "j");
}

}  // namespace
