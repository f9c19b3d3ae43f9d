// The tool directory: where the helper and its updater keep the tools they install (yt-dlp,
// deno), the settings they are fetched with, and the lock that their installs take turns by.
// By the build's choice it is the executable's own directory or a directory of the user's data.
// Thread-safe; reads the environment on every call.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "base/unique_fd.hpp"
#include "port/stop.hpp"
#include "tools/release.hpp"

namespace tools {

// The build's settings for the tools, which each executable fixes and hands in.
struct ToolSettings {
  ReleaseSource ytdlp;       // the one-file program, which the helper fetches when it finds none
  ReleaseSource ytdlpBuild;  // the directory build's zip, with the signed list: the updater's
  ReleaseSource ytdlpNightly;  // the same from yt-dlp's nightly builds, for repairs
  ReleaseSource deno;        // the zip and its "<zip>.sha256sum"
  bool perUserDir;           // the tool directory is the user's own, not the executable's
};

// The per-user directory the environment gives: $XDG_DATA_HOME/quilmo-rederev, else
// $HOME/.local/share/quilmo-rederev (on macOS $HOME/Library/Application Support/QUILMO
// Rederev); "" where neither variable holds an absolute path.
std::string perUserToolDir();

// With `perUser` (a setting of the build) the per-user directory, created 0700 when missing
// (the executable's directory where the environment gives none); otherwise the executable's
// directory.
std::string toolDir(bool perUser);

// Whether the tool directory `dir` may be used at all: tools are run from it and installed into
// it only while it is this user's (or root's) and writable by no one else (sys::checkOwnPath).
// A tool in it is run only where the same holds of the tool's own file.
base::Status checkToolDir(const std::string& dir);

// The programs' file names, in the tool directory or on PATH.
inline constexpr std::string_view kYtDlpName = "yt-dlp";
inline constexpr std::string_view kDenoName = "deno";
inline constexpr std::string_view kFFmpegName = "ffmpeg";
inline constexpr std::string_view kFFprobeName = "ffprobe";

// The programs that yt-dlp runs by name and that the tool directory may hold: deno, its
// JavaScript runtime, and the macOS download's own ffmpeg and ffprobe.
inline constexpr std::string_view kDirPrograms[] = {kDenoName, kFFmpegName, kFFprobeName};

// The folders of a tool run's PATH, in order: `dir` first where it may lead (absolute,
// checkToolDir passes, and each of kDirPrograms in it that can run passes checkOwnPath), then
// each absolute folder of the service's PATH that passes checkOwnPath, once each. A folder that
// fails is left out: yt-dlp runs what it finds there by name (deno, ffmpeg, its interpreter).
std::vector<std::string> toolPath(const std::string& dir);

// The first `name` that can run in a folder of toolPath(dir): what a tool run finds by that
// name; "" where it finds none.
std::string findOnToolPath(const std::string& dir, std::string_view name);

// Where a tool run finds ffmpeg and ffprobe: ffmpeg in the first folder of toolPath(dir) where
// it and the ffprobe beside it (if any) pass checkOwnPath, that ffprobe with it ("" where the
// folder has none); without an ffmpeg, the first ffprobe there that passes. "" for one found
// nowhere. The one answer to "is there an ffmpeg?", for the start-up line, /api/tools, a job's
// diagnosis and the folder yt-dlp is told to take them from.
struct MediaTools {
  std::string ffmpeg, ffprobe;
  // "ffmpeg", "ffprobe", both or none: the ones found nowhere.
  std::vector<std::string> missing() const;
};
MediaTools findMediaTools(const std::string& dir);

// What a tool run is handed besides its arguments.
struct ToolEnvironment {
  std::vector<std::string> variables;  // "NAME=value": PATH, the folders of toolPath joined by ":"
  std::string ffmpegLocation;          // the folder of findMediaTools' ffmpeg; "" where there is none
  MediaTools media{};                  // findMediaTools' answer, which the helper runs itself
};
ToolEnvironment toolEnvironment(const std::string& dir);

// How to get them on this system, for the line that says they are missing.
std::string_view mediaToolAdvice();

// How long a provisioning waits for another process's turn (a download takes minutes at most).
inline constexpr std::chrono::seconds kProvisioningWait{900};

// Holds the provisioning lock of the tool directory `dir` for its scope: this process's
// downloads take turns, and so do other processes (the updater) that hold it. Where the file
// system has no locks, only this process's turns are kept; every install is a rename of a
// verified file either way. A lock that cannot be had (held past `wait`, a stop request on
// `stop`, a lock file of another user's) is the status; nothing may be installed then.
class ProvisioningLock {
 public:
  explicit ProvisioningLock(const std::string& dir, std::chrono::milliseconds wait = kProvisioningWait,
                            port::StopToken stop = {});
  ~ProvisioningLock();
  ProvisioningLock(const ProvisioningLock&) = delete;
  ProvisioningLock& operator=(const ProvisioningLock&) = delete;

  [[nodiscard]] const base::Status& status() const { return status_; }

 private:
  base::UniqueFd dirLock_;
  base::Status status_;
  bool turn_ = false;  // this process's turn, held
};

}  // namespace tools
