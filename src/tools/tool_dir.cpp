#include "tools/tool_dir.hpp"

#include <cstdlib>
#include <condition_variable>
#include <mutex>

#include "base/path.hpp"
#include "port/port.hpp"
#include "port/stop.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"

namespace tools {
namespace {

// This process's turn, whose wait a stop request or the time limit ends.
std::mutex turnMutex;
std::condition_variable_any turnFreed;
bool turnTaken = false;  // under turnMutex

}  // namespace

ProvisioningLock::ProvisioningLock(const std::string& dir, std::chrono::milliseconds wait, port::StopToken stop) {
  {
    std::unique_lock<std::mutex> lock(turnMutex);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    if (!port::waitUnlessStopped(turnFreed, lock, stop, deadline, [] { return !turnTaken; })) {
      status_ = stop.stop_requested()
                    ? base::errorf("lock {}: cancelled", dir)
                    : base::errorf("lock {}: still held by this process after {} s", dir,
                                   std::chrono::duration_cast<std::chrono::seconds>(wait).count());
      return;
    }
    turnTaken = turn_ = true;
  }
  auto locked = sys::lockDirectory(dir, wait, stop);
  if (locked.ok()) dirLock_ = std::move(locked).value();
  else status_ = locked.status();
}

ProvisioningLock::~ProvisioningLock() {
  dirLock_.reset();
  if (!turn_) return;
  std::lock_guard<std::mutex> lock(turnMutex);
  turnTaken = false;
  turnFreed.notify_all();
}

std::string perUserToolDir() {
  std::string data = port::userDataDir();
  // Named as each system's applications name theirs.
  const std::string_view name = port::kOSName == "darwin" ? "QUILMO Rederev" : "quilmo-rederev";
  return data.empty() ? "" : base::joinPath({data, name});
}

std::string toolDir(bool perUser) {
  if (!perUser) return sys::exeDir();
  std::string dir = perUserToolDir();
  if (dir.empty()) return sys::exeDir();
  // A directory that cannot be made shows up as the failure to write into it.
  (void)sys::makePrivateDirs(dir);
  return dir;
}

base::Status checkToolDir(const std::string& dir) { return sys::checkOwnPath(dir.empty() ? "." : dir); }

std::vector<std::string> toolEnvironment(const std::string& dir) {
  if (dir.empty() || dir[0] != '/') return {};
  bool any = false;
  for (const char* name : kDirPrograms) {
    const std::string program = base::joinPath({dir, name});
    if (!sys::isExecutable(program)) continue;  // PATH's lookup passes over it too
    if (!sys::checkOwnPath(program).ok()) return {};
    any = true;
  }
  if (!any || !checkToolDir(dir).ok()) return {};
  const char* path = std::getenv("PATH");
  return {"PATH=" + base::joinPath({dir}) + (path && *path ? std::string(":") + path : "")};
}

std::vector<std::string> MediaTools::missing() const {
  std::vector<std::string> names;
  if (ffmpeg.empty()) names.emplace_back("ffmpeg");
  if (ffprobe.empty()) names.emplace_back("ffprobe");
  return names;
}

MediaTools findMediaTools(const std::string& dir) {
  const bool fromDir = !toolEnvironment(dir).empty();
  auto find = [&](const char* name) -> std::string {
    if (std::string own = base::joinPath({dir, name}); fromDir && sys::isExecutable(own)) return own;
    auto onPath = sys::lookPath(name);
    return onPath.ok() ? onPath.value() : "";
  };
  return {find("ffmpeg"), find("ffprobe")};
}

std::string_view mediaToolAdvice() {
  if (port::kOSName == std::string_view("darwin"))
    return "the helper's download brings both: run its install.sh again";
  return "install them with: sudo apt install ffmpeg";
}

}  // namespace tools
