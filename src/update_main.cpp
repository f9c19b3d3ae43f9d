// The updater: brings the tool directory's yt-dlp and deno to their latest releases, verified,
// under the same provisioning lock as the helper's own downloads. One line per tool. Daily (no
// arguments): exit status 0 when both are current, 1 otherwise. With --repair (the helper runs
// it when a job's yt-dlp looks outdated): a newer stable yt-dlp, else the latest nightly build,
// and deno again where it does not answer; exit status 0 when something new is in place, 1 when
// nothing could be. With --repair-deno (a job's yt-dlp found no working JavaScript runtime):
// deno alone, installed again. 2 for a usage error. --version and --help print and exit 0.
#include <csignal>
#include <cstring>

#include "base/build_info.hpp"
#include "base/path.hpp"
#include "sys/exec.hpp"
#include "sys/io.hpp"
#include "sys/log.hpp"
#include "tools/built_settings.hpp"
#include "tools/deno.hpp"
#include "tools/repair.hpp"
#include "tools/tool_dir.hpp"
#include "tools/update.hpp"

namespace {

// What --help prints; it makes nothing, not even the tool directory.
std::string helpText() {
  return fmt::format(
      "usage: {} [--repair | --repair-deno | --version | --help]\n"
      "Brings the helper's yt-dlp and deno to their latest releases, verified, in its tool directory;\n"
      "exit status 0 when both are current. --repair: a newer stable yt-dlp, else the latest nightly\n"
      "build, and deno again where it does not answer; --repair-deno: deno alone, installed again.\n"
      "See {}(1).\n",
      tools::kUpdaterName, tools::kUpdaterName);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    const std::string answer = std::strcmp(argv[1], "--version") == 0 ? base::versionLine(tools::kUpdaterName)
                                                                       : helpText();
    base::Status printed = sys::writeAll(1, answer, "standard output");
    if (!printed.ok()) sys::logLine(printed.message());
    return printed.ok() ? 0 : 1;
  }
  const tools::ToolSettings tools = builtToolSettings();
  const bool repairDeno = argc == 2 && std::strcmp(argv[1], "--repair-deno") == 0;
  const bool repair = repairDeno || (argc == 2 && std::strcmp(argv[1], "--repair") == 0);
  if (argc > 2 || (argc == 2 && !repair)) {
    sys::logLine("usage: quilmo-rederev-update [--repair | --repair-deno]: updates yt-dlp and deno in " +
                 tools::toolDir(tools.perUserDir));
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::string dir = tools::toolDir(tools.perUserDir);
  if (base::Status usable = tools::checkToolDir(dir); !usable.ok()) {
    sys::logf("yt-dlp and deno: not updated: tool directory not used: {}", usable.message());
    return 1;
  }
  tools::ProvisioningLock lock(dir);
  if (!lock.status().ok()) {
    sys::logf("yt-dlp and deno: not updated: {}", lock.status().message());
    return 1;
  }
  const tools::UpdateMode mode = repair ? tools::UpdateMode::kRepair : tools::UpdateMode::kDaily;
  bool current = true, changed = false;
  auto report = [&](std::string_view tool, const tools::UpdateResult& done) {
    if (!done.ok()) {
      sys::logf("{}: not updated: {}", tool, done.text);
      current = false;
      return;
    }
    sys::logf("{}: {}", tool, done.text);
    changed = changed || done.outcome == tools::UpdateOutcome::kInstalled;
  };
  if (repairDeno) {
    report(tools::kDenoName, tools::updateDeno(dir, tools.deno, true));
    return changed ? 0 : 1;
  }
  report(tools::kYtDlpName, tools::updateYtDlp(dir, {tools.ytdlpBuild, tools.ytdlpNightly}, mode));
  bool reinstall = false;
  if (repair && sys::isExecutable(base::joinPath({dir, tools::kDenoName}))) {
    if (std::string fault = tools::denoFault(dir); !fault.empty()) {
      sys::logf("deno: {}: installing it again", fault);
      reinstall = true;
    }
  }
  report(tools::kDenoName, tools::updateDeno(dir, tools.deno, reinstall));
  return (repair ? changed : current) ? 0 : 1;
}
