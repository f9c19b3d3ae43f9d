// What /api/tools tells of ffmpeg: the ffmpeg a job's yt-dlp would run, by the same rule as the
// job's diagnosis and the start-up line (tools::findMediaTools).
#include "api/tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"

namespace {

using testing_support::TempDir;

std::string ffmpegMember(const std::string& body) {
  const size_t at = body.find("\"ffmpeg\":");
  return at == std::string::npos ? body : body.substr(at, body.find('}', at) + 1 - at);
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
    testing_support::ScopedEnv path("PATH", bin.path().c_str());
    tools::RepairStarter repairs("/nonexistent/quilmo-rederev-update");
    const tools::ToolProvider provider{[&] { return toolDir.path(); }, {}};
    const http::Handler handler = api::makeToolsHandler(provider, repairs);
    http::Request req;
    req.method = "GET";
    req.target = "/api/tools";
    req.header.set("Host", "127.0.0.1:58734");
    http::Response res;
    handler(res, req);
    EXPECT_EQ(res.status(), 200);
    EXPECT_EQ(ffmpegMember(res.body()), c.ffmpeg);
    EXPECT_EQ(tools::findMediaTools(toolDir.path()).ffmpeg.empty(), c.ffmpeg.find("false") != std::string::npos);
  }
}

}  // namespace
