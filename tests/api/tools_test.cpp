// What /api/tools tells of ffmpeg and deno: the ffmpeg a job's yt-dlp would run, by the same
// rule as the job's diagnosis and the start-up line (tools::findMediaTools), and the tool
// directory's deno.
#include "api/tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "helpers.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"

namespace {

using testing_support::TempDir;

std::string ffmpegMember(const std::string& body) {
  const size_t at = body.find("\"ffmpeg\":");
  return at == std::string::npos ? body : body.substr(at, body.find('}', at) + 1 - at);
}

// GET /api/tools's answer, the tool directory `dir` and nothing on PATH but `bin`.
std::string toolsAnswer(const std::string& dir, const std::string& bin) {
  testing_support::ScopedEnv path("PATH", bin.c_str());
  tools::RepairStarter repairs("/nonexistent/quilmo-rederev-update");
  const tools::ToolProvider provider{[&] { return dir; }, {}};
  const http::Handler handler = api::makeToolsHandler(provider, repairs);
  http::Request req;
  req.method = "GET";
  req.target = "/api/tools";
  req.header.set("Host", "127.0.0.1:58734");
  http::Response res;
  handler(res, req);
  EXPECT_EQ(res.status(), 200);
  return res.body();
}

// Each told present exactly where the tool directory holds it, one beside the other or alone.
TEST(ToolsEndpoint, DenoAndFFmpegAsTheToolDirectoryHoldsThem) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, mode_t>> files;  // made in the tool directory
    std::string told;                                   // the answer's start
  } cases[] = {
      {"both", {{"deno", 0755}, {"ffmpeg", 0755}, {"ffprobe", 0755}},
       R"({"deno":{"present":true},"ffmpeg":{"present":true},"ok":true,)"},
      {"neither", {}, R"({"deno":{"present":false},"ffmpeg":{"present":false},"ok":true,)"},
      {"ffmpeg alone", {{"ffmpeg", 0755}, {"ffprobe", 0755}},
       R"({"deno":{"present":false},"ffmpeg":{"present":true},"ok":true,)"},
      {"deno alone", {{"deno", 0755}}, R"({"deno":{"present":true},"ffmpeg":{"present":false},"ok":true,)"},
      {"a deno and an ffmpeg that cannot run", {{"deno", 0644}, {"ffmpeg", 0644}},
       R"({"deno":{"present":false},"ffmpeg":{"present":false},"ok":true,)"},
      {"ffprobe alone", {{"ffprobe", 0755}}, R"({"deno":{"present":false},"ffmpeg":{"present":false},"ok":true,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir toolDir, bin;
    for (const auto& [name, mode] : c.files) testing_support::writeFile(toolDir.file(name), "#!/bin/sh\n", mode);
    const std::string body = toolsAnswer(toolDir.path(), bin.path());
    EXPECT_EQ(body.substr(0, c.told.size()), c.told) << body;
  }
}

TEST(ToolsEndpoint, FFmpegWhereAJobFindsIt) {
  struct Case {
    const char* name;
    bool inToolDir, onPath;
    mode_t toolDirMode;
    std::string ffmpeg;
  } cases[] = {
      {"in the tool directory", true, false, 0700, R"("ffmpeg":{"present":true})"},
      {"on PATH", false, true, 0700, R"("ffmpeg":{"present":true})"},
      // A tool directory others could write is never on a job's PATH.
      {"in a tool directory others can write", true, false, 0770, R"("ffmpeg":{"present":false})"},
      {"nowhere", false, false, 0700, R"("ffmpeg":{"present":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir toolDir, bin;
    if (c.inToolDir) testing_support::writeFile(toolDir.file("ffmpeg"), "#!/bin/sh\n", 0755);
    if (c.onPath) testing_support::writeFile(bin.file("ffmpeg"), "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chmod(toolDir.path().c_str(), c.toolDirMode), 0);
    EXPECT_EQ(ffmpegMember(toolsAnswer(toolDir.path(), bin.path())), c.ffmpeg);
    testing_support::ScopedEnv path("PATH", bin.path().c_str());
    EXPECT_EQ(tools::findMediaTools(toolDir.path()).ffmpeg.empty(), c.ffmpeg.find("false") != std::string::npos);
  }
}

}  // namespace
