// Start-up: the banner, the yt-dlp check, the five routes, then serving on the loopback port
// and on the TLS port beside it, with the user's own certificate, until the process is
// ended from outside. --version and --help answer and end; any other argument is ignored.
#include <sys/stat.h>

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string_view>
#include <thread>

#include <fmt/ranges.h>

#include "api/cors.hpp"
#include "api/download_upload.hpp"
#include "api/health.hpp"
#include "api/job_control.hpp"
#include "api/tools.hpp"
#include "base/build_info.hpp"
#include "base/path.hpp"
#include "http/listener.hpp"
#include "http/router.hpp"
#include "jobs/job.hpp"
#include "port/port.hpp"
#include "sys/files.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"
#include "tls/certificate.hpp"
#include "tls/tls.hpp"
#include "tls/trust.hpp"
#include "tools/built_settings.hpp"
#include "tools/provider.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"
#include "tools/ytdlp.hpp"

namespace {

constexpr std::string_view kPort = QUILMO_PORT;
constexpr std::string_view kTLSPort = QUILMO_TLS_PORT;

// What --help prints.
std::string helpText() {
  return fmt::format(
      "usage: {} [--version | --help]\n"
      "Serves pages of the QUILMO web application on 127.0.0.1:{} and, over TLS, 127.0.0.1:{}: fetches\n"
      "a video's audio with yt-dlp (as MP3 where ffmpeg is installed) and uploads it to the server the\n"
      "page names. Runs until it is ended by a signal; logs to standard error. See {}(1).\n",
      base::kServiceName, kPort, kTLSPort, base::kServiceName);
}

// The answer to --version or --help where an argument asks for one (the first that does), else
// nothing: the helper takes no options, and a service manager's stray argument must not stop it.
std::optional<std::string> infoAnswer(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version") return base::versionLine(base::kServiceName);
    if (arg == "--help") return helpText();
  }
  return std::nullopt;
}

base::Result<http::Listener> openTLS(const tls::Certificate& pair, const std::string& address) {
  auto context = tls::makeTLSContext(pair.cert.get(), pair.key.get());
  if (!context.ok()) return context.status();
  auto fd = http::listenTCP(address);
  if (!fd.ok()) return fd.status();
  return http::Listener{fd.value(), address, std::move(context).value()};
}

// The TLS listener, with the user's own key and certificate in the tool directory's tls/ folder
// (made there when missing, unusable or near their end: then two lines say so, and how to trust
// it); none, with the line that says why, when no pair can be had or the port is taken.
std::optional<http::Listener> tlsListener(const tools::ToolSettings& tools) {
  const std::string address = fmt::format("127.0.0.1:{}", kTLSPort);
  auto pair = tls::ensureCertificate(base::joinPath({tools::toolDir(tools.perUserDir), "tls"}));
  if (!pair.ok()) {
    sys::logf("TLS listener closed: {}", pair.status().message());
    return std::nullopt;
  }
  if (const tls::Certificate& made = pair.value(); made.made) {
    sys::logf("TLS certificate made: {}, SHA-256 fingerprint {}{}", made.certFile, made.fingerprintHex,
              made.replaced.empty() ? "" : fmt::format(" (the one there could not serve: {})", made.replaced));
    sys::logLine(tls::trustAdvice(made.certFile));
  }
  auto listener = openTLS(pair.value(), address);
  if (!listener.ok()) {
    sys::logf("TLS listener closed: {}", listener.status().message());
    return std::nullopt;
  }
  sys::logf("Listening for TLS on {}", address);
  return std::move(listener).value();
}

// Ends the jobs that have stalled, every kStallSweepEvery for the life of the process, on a
// thread of its own.
[[noreturn]] void sweepStalled(jobs::JobRegistry& registry) {
  for (;;) {
    std::this_thread::sleep_for(jobs::kStallSweepEvery);
    registry.endStalled();  // each job it ends logs its own failure
  }
}

// How long the jobs have to end, once the helper is asked to: a cancelled job ends its children
// within sys::kTerminateGrace and then removes its files.
constexpr std::chrono::seconds kStopGrace{10};

// The signals that end the helper. Blocked in every thread made once jobs can run (each inherits
// main's mask; children start with none blocked), so that only stopOnSignal takes them.
sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, sig);
  return set;
}

// Ends the helper at a stop signal as the signal would, but once its jobs have been cancelled and
// have ended (their children ended, their files removed), within kStopGrace.
[[noreturn]] void stopOnSignal(sigset_t set, jobs::JobRegistry& registry) {
  int sig = 0;
  while (::sigwait(&set, &sig) != 0) {
  }
  const size_t cancelled = registry.cancelAll();
  sys::logf("Ending on signal {}: {} running jobs cancelled", sig, cancelled);
  if (!registry.waitForNone(kStopGrace))
    sys::logf("Ending with jobs still running after {} s", kStopGrace.count());
  std::signal(sig, SIG_DFL);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::optional<std::string> answer = infoAnswer(argc, argv)) {
    base::Status printed = sys::writeAll(1, *answer, "standard output");
    if (!printed.ok()) sys::logLine(printed.message());
    return printed.ok() ? 0 : 1;
  }
  // A peer that goes away must fail a write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every connection holds a descriptor and connections are not capped: allow as many as may be.
  port::raiseDescriptorLimit();
  // Job files, downloads and what yt-dlp and ffmpeg write are the user's alone, however the
  // helper was started; modes the helper sets itself (0755 of a verified tool) are exact.
  ::umask(077);

  sys::keepLogFile(port::selfKeptLogFile(), sys::kLogFileMax);
  sys::logLine(base::banner());
  const tools::ToolSettings tools = builtToolSettings();
  if (base::Status usable = tools::checkToolDir(tools::toolDir(tools.perUserDir)); !usable.ok())
    sys::logf("WARNING: tool directory not used (no yt-dlp or deno from it, nothing installed there): {}", usable.message());
  auto tool = tools::ensureYtDlp(tools);
  if (!tool.ok()) sys::logf("WARNING: yt-dlp not available yet: {}", tool.status().message());
  else sys::logf("yt-dlp ready: {}", tool.value());
  if (std::vector<std::string> missing = tools::findMediaTools(tools::toolDir(tools.perUserDir)).missing();
      !missing.empty())
    sys::logf("WARNING: no {} found: jobs upload the site's own audio format, not MP3; {}",
              fmt::format("{}", fmt::join(missing, " or ")), tools::mediaToolAdvice());

  // From here a stop signal ends the jobs first. Before, there are none, and it ends the helper
  // at once, its start-up's downloads with it.
  const sigset_t stop = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  // What every job shares, for the life of the process.
  jobs::JobRegistry registry;
  jobs::DownloadTurns turns;
  tools::RepairStarter repairs(base::programPath(sys::exeDir(), tools::kUpdaterName));
  jobs::JobFiles files(jobs::tempDir(std::getenv("TMPDIR")));
  jobs::JobServices services{files, registry, turns, repairs, tools::toolProvider(tools)};
  std::thread(sweepStalled, std::ref(registry)).detach();
  std::thread(stopOnSignal, stop, std::ref(registry)).detach();

  http::Router router;
  router.handle("/health", api::healthHandler, http::Blocking::kNever);
  router.handleWithBody("/api/download-and-upload", api::screenOrigin, api::makeJobHandler(services));
  router.handle("/api/job", api::makeJobProgressHandler(registry, repairs), http::Blocking::kNever);
  router.handleWithBody("/api/job/cancel", api::screenOriginAndHost, api::makeCancelJobHandler(registry),
                        http::Blocking::kNever);
  router.handle("/api/tools", api::makeToolsHandler(services.tools, repairs), http::Blocking::kNever);
  router.handleOtherUsers(api::refuseOtherUser);

  const std::string address = fmt::format("127.0.0.1:{}", kPort);
  sys::logf("Listening on 127.0.0.1:{}", kPort);
  auto plain = http::listenTCP(address);
  if (!plain.ok()) sys::fatal(plain.status().message());
  std::vector<http::Listener> listeners{{plain.value(), address, nullptr}};
  if (auto tls = tlsListener(tools)) listeners.push_back(std::move(*tls));
  sys::fatal(http::serve(std::move(listeners), router).message());
}
