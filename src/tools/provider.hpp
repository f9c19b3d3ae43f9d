// What a job asks of the tools: the tool directory, and the yt-dlp to run from it, found or
// fetched. main makes one from the build's settings; a test makes its own. Copyable;
// thread-safe as the functions it holds are.
#pragma once

#include <functional>
#include <string>

#include "base/status.hpp"
#include "port/stop.hpp"
#include "tools/tool_dir.hpp"

namespace tools {

struct ToolProvider {
  // The tool directory now (toolDir: made where missing).
  std::function<std::string()> dir;
  // The yt-dlp a job runs with the tool directory `dir`; a stop request on `stop` ends a fetch.
  std::function<base::Result<std::string>(const std::string& dir, port::StopToken stop)> ytdlp;
};

// toolDir and ensureYtDlpIn with the build's settings: the one-file program fetched where no
// yt-dlp is found.
ToolProvider toolProvider(const ToolSettings& settings);

}  // namespace tools
