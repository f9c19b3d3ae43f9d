// The updater: brings the tool directory's yt-dlp and deno to their latest releases, verified,
// under the same provisioning lock as the helper's own downloads. One line per tool; exit
// status 0 when both are current, 1 otherwise, 2 for a usage error.
#include <csignal>

#include "media/tool_dir.hpp"
#include "media/update.hpp"
#include "sys/log.hpp"
#include "tool_settings.hpp"

int main(int argc, char**) {
  const media::ToolSettings tools = builtToolSettings();
  if (argc > 1) {
    sys::logLine("usage: quilmo-rederev-update (no arguments): updates yt-dlp and deno in " +
                 media::toolDir(tools.perUserDir));
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string dir = media::toolDir(tools.perUserDir);
  media::ProvisioningLock lock(dir);
  if (!lock.status().ok()) {
    sys::logf("yt-dlp and deno: not updated: {}", lock.status().message());
    return 1;
  }
  bool current = true;
  auto report = [&](std::string_view tool, const base::Result<std::string>& done) {
    if (done.ok()) return sys::logf("{}: {}", tool, done.value());
    sys::logf("{}: not updated: {}", tool, done.status().message());
    current = false;
  };
  report("yt-dlp", media::updateYtDlp(dir, tools.ytdlpBuild));
  report("deno", media::updateDeno(dir, tools.deno));
  return current ? 0 : 1;
}
