// Audio acquisition: runs yt-dlp at most twice (MP3 through ffmpeg, then the native audio
// stream under the ".mp3" name) and yields the audio file in the temporary directory.
// Thread-safe; calls for the same job base path must be kept apart by the caller (JobLock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "jobs/job_registry.hpp"

namespace jobs {

struct Audio {
  std::string path;  // the job's ".mp3" path
  int64_t size = 0;  // its size when it was accepted
};

// Fetches the audio of `videoURL` with the tool. The tool runs with `env` ("NAME=value") added
// to the environment: the tool directory's (toolEnvironment). With `job`, each strategy is its
// phase, and a cancellation ends the run: the job's files are removed, and it fails with
// "cancelled". With `output`, the combined output of each run is appended to it, for telling
// why the download failed.
base::Result<Audio> downloadAudio(const std::string& tool, const std::string& videoURL, const std::string& jobID,
                                  const std::vector<std::string>& env = {}, RunningJob* job = nullptr,
                                  std::string* output = nullptr);

}  // namespace jobs
