// Start-up: the banner, the yt-dlp check, the two routes, then serving on the loopback port
// (and, where the helper has its certificate, on the TLS port beside it) until the process is
// ended from outside.
#include <csignal>

#include "api/download_upload.hpp"
#include "api/health.hpp"
#include "base/build_info.hpp"
#include "base/path.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "http/tls.hpp"
#include "media/tool_dir.hpp"
#include "media/ytdlp.hpp"
#include "port/port.hpp"
#include "sys/log.hpp"
#include "tool_settings.hpp"

namespace {

constexpr std::string_view kPort = QUILMO_PORT;
constexpr std::string_view kTLSPort = QUILMO_TLS_PORT;

// The TLS listener, with the key and certificate in the tool directory's tls/ folder; none,
// with the line that says why, when either is missing or unusable or the port cannot be had.
std::optional<http::Listener> tlsListener(const media::ToolSettings& tools) {
  const std::string address = fmt::format("127.0.0.1:{}", kTLSPort);
  const std::string dir = base::joinPath({media::toolDir(tools.perUserDir), "tls"});
  auto context = http::loadTLSContext(base::joinPath({dir, "localhost.crt"}), base::joinPath({dir, "localhost.key"}));
  if (!context.ok()) {
    sys::logf("TLS listener closed: {}", context.status().message());
    return std::nullopt;
  }
  auto fd = http::listenTCP(address);
  if (!fd.ok()) {
    sys::logf("TLS listener closed: {}", fd.status().message());
    return std::nullopt;
  }
  sys::logf("Listening for TLS on {}", address);
  return http::Listener{fd.value(), address, std::move(context).value()};
}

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

  const std::string address = fmt::format("127.0.0.1:{}", kPort);
  sys::logf("Listening on 127.0.0.1:{}", kPort);
  auto plain = http::listenTCP(address);
  if (!plain.ok()) sys::fatal(plain.status().message());
  std::vector<http::Listener> listeners{{plain.value(), address, nullptr}};
  if (auto tls = tlsListener(tools)) listeners.push_back(std::move(*tls));
  sys::fatal(http::serve(std::move(listeners), router).message());
}
