/*
 * Decides which folders a tool run may take programs from, and makes installs into the tool
 * directory take turns. The lookups all start from toolPath's list, so a folder left out there is
 * out of reach for them too. Answers are not cached: a later call looks at the file system again
 * and may differ. The lock has two layers, first a turn within this process, then the directory's
 * lock against other processes.
 */
#include "tools/tool_dir.hpp"

#include <algorithm>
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
// One flag for the whole process, so locks on two different directories also wait for each other.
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
      // turn_ is still false here, so the destructor leaves the present holder's turn alone.
      return;
    }
    // Set before the directory lock is tried: if that fails, the destructor still hands the turn
    // on, but until then this object keeps it.
    turnTaken = turn_ = true;
  }
  // Gets the whole of `wait` again, not the rest of the deadline: with 900 s, both waits together
  // can last about 1800 s.
  auto locked = sys::lockDirectory(dir, wait, stop);
  if (locked.ok()) dirLock_ = std::move(locked).value();
  else status_ = locked.status();
}

ProvisioningLock::~ProvisioningLock() {
  // Released before the turn, so that the next thread here does not meet this object's own
  // directory lock.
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

std::vector<std::string> toolPath(const std::string& dir) {
  std::vector<std::string> folders, seen;
  auto add = [&](const std::string& folder) {
    const std::string clean = base::cleanPath(folder);
    // Compared in cleaned form but kept as spelled: the first spelling of a folder stays.
    if (std::find(seen.begin(), seen.end(), clean) != seen.end()) return;
    seen.push_back(clean);
    folders.push_back(folder);
  };
  if (!dir.empty() && dir[0] == '/') {
    bool leads = checkToolDir(dir).ok();
    // One failing program drops the whole folder, because a lookup by name through PATH cannot
    // skip a single file in it.
    for (std::string_view name : kDirPrograms) {
      const std::string program = base::joinPath({dir, name});
      // One that cannot run is passed over by yt-dlp's lookup too.
      if (leads && sys::isExecutable(program) && !sys::checkOwnPath(program).ok()) leads = false;
    }
    if (leads) add(base::joinPath({dir}));
    // Left out, it is not let back in by the service's PATH either.
    else seen.push_back(base::cleanPath(dir));
  }
  for (const std::string& folder : sys::searchPath()) {
    if (folder.front() != '/' || !sys::checkOwnPath(folder).ok()) continue;
    add(folder);
  }
  return folders;
}

std::string findOnToolPath(const std::string& dir, std::string_view name) {
  for (const std::string& folder : toolPath(dir))
    if (std::string program = base::joinPath({folder, name}); sys::isExecutable(program)) return program;
  return "";
}

std::vector<std::string> MediaTools::missing() const {
  std::vector<std::string> names;
  if (ffmpeg.empty()) names.emplace_back(kFFmpegName);
  if (ffprobe.empty()) names.emplace_back(kFFprobeName);
  return names;
}

MediaTools findMediaTools(const std::string& dir) {
  const std::vector<std::string> folders = toolPath(dir);
  // yt-dlp told to take ffmpeg from a folder runs that folder's ffprobe as well.
  for (const std::string& folder : folders) {
    const std::string ffmpeg = base::joinPath({folder, kFFmpegName});
    const std::string ffprobe = base::joinPath({folder, kFFprobeName});
    if (!sys::isExecutable(ffmpeg) || !sys::checkOwnPath(ffmpeg).ok()) continue;
    // Ends the search even if a later folder has both: with ffmpeg alone in the first folder,
    // ffprobe stays "" and missing() names it.
    if (!sys::isExecutable(ffprobe)) return {ffmpeg, ""};
    if (sys::checkOwnPath(ffprobe).ok()) return {ffmpeg, ffprobe};
  }
  // Reached only when no folder gave a usable ffmpeg.
  for (const std::string& folder : folders)
    if (std::string ffprobe = base::joinPath({folder, kFFprobeName});
        sys::isExecutable(ffprobe) && sys::checkOwnPath(ffprobe).ok())
      return {"", ffprobe};
  return {};
}

ToolEnvironment toolEnvironment(const std::string& dir) {
  std::string path;
  // The colon goes only between folders, since an empty PATH entry would mean the current
  // directory.
  for (const std::string& folder : toolPath(dir)) path += (path.empty() ? "" : ":") + folder;
  MediaTools media = findMediaTools(dir);
  // Read before media is moved from below.
  const std::string location = media.ffmpeg.empty() ? "" : base::directoryOf(media.ffmpeg);
  return {{"PATH=" + path}, location, std::move(media)};
}

std::string_view mediaToolAdvice() {
  if (port::kOSName == std::string_view("darwin"))
    return "the helper's download brings both: run its install.sh again";
  return "install them with: sudo apt install ffmpeg";
}

}  // namespace tools
