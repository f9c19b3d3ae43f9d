// Start-up: the banner, the yt-dlp check, the two routes, then serving on the loopback port
// until the process is ended from outside.
#include <csignal>

#include "base/build_info.hpp"
#include "api/download_upload.hpp"
#include "api/health.hpp"
#include "http/router.hpp"
#include "http/listener.hpp"
#include "media/ytdlp.hpp"
#include "port/port.hpp"
#include "sys/log.hpp"
#include "tool_settings.hpp"

namespace {

constexpr std::string_view kPort = "58734";
constexpr std::string_view kListenAddress = "127.0.0.1:58734";

}  // namespace

int main() {
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor and connections are not capped: allow as many as may be.
  port::raiseDescriptorLimit();

  sys::logLine(base::banner());
  const media::ToolSettings tools = builtToolSettings();
  auto tool = media::ensureYtDlp(tools);
  if (!tool.ok()) sys::logf("WARNING: yt-dlp not available yet: {}", tool.status().message());
  else sys::logf("yt-dlp ready: {}", tool.value());

  http::Router router;
  router.handle("/health", api::healthHandler, http::Blocking::kNever);
  router.handle("/api/download-and-upload", api::makeDAUHandler(tools), http::Blocking::kExceptOptions);

  sys::logf("Listening on 127.0.0.1:{}", kPort);
  auto listener = http::listenTCP(kListenAddress);
  if (!listener.ok()) sys::fatal(listener.status().message());
  sys::fatal(http::serve(listener.value(), std::string(kListenAddress), router).message());
}
