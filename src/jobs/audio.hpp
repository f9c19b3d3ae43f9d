// Audio acquisition: runs yt-dlp at most twice (MP3 through ffmpeg, then the native audio
// stream under the ".mp3" name) and yields the audio file in the temporary directory.
// Thread-safe; calls for the same job base path must be kept apart by the caller (JobLock).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.hpp"
#include "jobs/job_files.hpp"
#include "jobs/job_registry.hpp"
#include "tools/tool_dir.hpp"
#include "ytdlp/output.hpp"

namespace jobs {

struct Audio {
  std::string path;  // the job's audio path (JobPaths::audio)
  int64_t size = 0;  // its size when it was accepted
};

// Fetches the audio of `videoURL` with the tool into the job's `files`. yt-dlp reads no configuration file and prints
// its progress as records that the job (where given) shows; its warnings and the records are
// kept out of the error texts. The tool runs with `env`'s variables added to the environment
// and, where it names one, told by --ffmpeg-location where ffmpeg is: the tool directory's
// (toolEnvironment). It is checked again just before each run (tools::checkYtDlpRun), and the
// download fails with that check's text where it fails. With `job`, each strategy is its phase
// (strategy 1's post-processing kConverting), and a cancellation ends the run: the job's files
// are removed, and it fails with "cancelled". A live or upcoming stream is passed over by
// strategy 1, and strategy 2 is not tried. With `outputs`, what the runs printed.
base::Result<Audio> downloadAudio(const std::string& tool, const std::string& videoURL, const JobPaths& files,
                                  const tools::ToolEnvironment& env = {}, RunningJob* job = nullptr,
                                  ytdlp::RunOutputs* outputs = nullptr);

}  // namespace jobs
