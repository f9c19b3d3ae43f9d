// What a job's audio takes with the MP3 made while it downloads, beside the post-processor's
// way and the two stages alone: pipeline ROUNDS YTDLP UPLOAD_URL NAME=URL... times, for each
// NAME's media address (a throttled loopback server, see bench/pipeline.sh), ROUNDS rounds of
//   pipeline   jobs::downloadAudio with an ffmpeg of the helper's, then the upload;
//   old        the same with none (yt-dlp's -x post-processor, --ffmpeg-location), then the upload;
//   download   yt-dlp with strategy 2's arguments, nothing encoded;
//   encode     ffmpeg with the encoder's arguments on that download's file;
// the variants' order turned each round so that a disturbance falls on all. It prints the
// medians, the ratios and the goals, and the peak resident memory of this process and of the
// sum of its descendants (yt-dlp, ffmpeg) during the pipeline, sampled from /proc every 20 ms.
// Loopback only; everything it makes lies in a temporary directory it removes.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/scope_guard.hpp"
#include "jobs/audio.hpp"
#include "jobs/job_files.hpp"
#include "jobs/mp3_stream.hpp"
#include "jobs/upload.hpp"
#include "sys/exec.hpp"
#include "sys/files.hpp"
#include "tools/tool_dir.hpp"
#include "ytdlp/arguments.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string workDir;  // removed on every way out, fail's included

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pipeline: %s\n", what.c_str());
  if (!workDir.empty()) std::filesystem::remove_all(workDir);
  std::exit(1);
}

// Resident kB of `pid` (statm's second field), 0 where it has gone.
long residentKiB(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The processes below `root`, from each process's parent in /proc/PID/stat.
std::vector<pid_t> descendants(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  DIR* proc = opendir("/proc");
  if (!proc) return {};
  const auto closeDir = base::ScopeGuard([&] { closedir(proc); });
  for (int n = 0; n < 1'000'000; ++n) {
    dirent* entry = readdir(proc);
    if (!entry) break;
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');  // the name may hold spaces and parentheses
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size() && i < 100'000; ++i) {
    auto [from, to] = children.equal_range(found[i]);
    for (auto it = from; it != to; ++it) found.push_back(it->second);
  }
  found.erase(found.begin());
  return found;
}

// Samples this process's and its descendants' resident memory until stopped.
class MemorySampler {
 public:
  MemorySampler()
      : thread_([this] {
          while (!stop_) {
            self_ = std::max(self_.load(), residentKiB(getpid()));
            long sum = 0;
            for (pid_t pid : descendants(getpid())) sum += residentKiB(pid);
            children_ = std::max(children_.load(), sum);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~MemorySampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long selfKiB() const { return self_; }
  long childrenKiB() const { return children_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> self_{0}, children_{0};
  std::thread thread_;
};

struct Times {
  double pipeline = 0, pipelineUpload = 0, old = 0, oldUpload = 0, download = 0, encode = 0;
  long selfKiB = 0, childrenKiB = 0;
  double mp3Seconds = 0, oldMP3Seconds = 0;
};

struct Setup {
  std::string ytdlp, uploadURL, work;
  tools::ToolEnvironment env;
};

// One job's audio, then its upload: the seconds of each, and the MP3's length.
void timeJob(const Setup& s, const std::string& url, const tools::ToolEnvironment& env, const std::string& id,
             double& job, double& upload, double& mp3Seconds, Times* memory) {
  jobs::JobFiles files(s.work);
  const jobs::JobPaths paths = files.paths(id);
  const auto clean = base::ScopeGuard([&] { paths.removeFiles(); });
  std::optional<MemorySampler> sampler;
  if (memory) sampler.emplace();
  const Clock::time_point start = Clock::now();
  auto audio = jobs::downloadAudio(s.ytdlp, url, paths, env);
  if (sampler) {
    sampler->finish();
    memory->selfKiB = sampler->selfKiB();
    memory->childrenKiB = sampler->childrenKiB();
  }
  if (!audio.ok()) fail(id + ": " + std::string(audio.status().message()));
  const Clock::time_point uploadStart = Clock::now();
  if (base::Status sent = jobs::uploadFile(audio.value().path, s.uploadURL, "bench"); !sent.ok())
    fail(id + " upload: " + std::string(sent.message()));
  upload = secondsSince(uploadStart);
  job = secondsSince(start);
  mp3Seconds = jobs::mediaSeconds(s.env.media.ffprobe, audio.value().path).value_or(0);
}

// yt-dlp as strategy 2 runs it, then ffmpeg as the pipeline's encoder on its file.
void timeStages(const Setup& s, const std::string& url, Times& t) {
  jobs::JobFiles files(s.work);
  const jobs::JobPaths paths = files.paths("alone");
  const auto clean = base::ScopeGuard([&] { paths.removeFiles(); });
  const ytdlp::RunSettings settings{s.env.ffmpegLocation, ytdlp::progressMark(), ytdlp::outputTemplate(paths.base)};
  std::vector<std::string> argv{s.ytdlp};
  for (std::string& arg : ytdlp::runArguments(ytdlp::Strategy::kNativeAudio, settings, url)) argv.push_back(arg);
  Clock::time_point start = Clock::now();
  sys::RunResult run = sys::runCombined(argv, s.env.variables);
  t.download = secondsSince(start);
  if (!run.status.ok()) fail("download alone: " + run.output);
  const std::vector<std::string> got = sys::matchPattern(paths.pattern);
  if (got.size() != 1) fail("download alone: " + std::to_string(got.size()) + " files");
  start = Clock::now();
  run = sys::runCombined(jobs::encoderArguments(s.env.media.ffmpeg, got.front(), paths.base + "~.mp3", false),
                         s.env.variables);
  t.encode = secondsSince(start);
  if (!run.status.ok()) fail("encode alone: " + run.output);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) fail("usage: pipeline ROUNDS YTDLP UPLOAD_URL NAME=URL...");
  const int rounds = std::max(1, std::atoi(argv[1]));
  Setup s{argv[2], argv[3], "", {}};
  std::string work = (std::filesystem::temp_directory_path() / "quilmo-pipeline-XXXXXX").string();
  if (!mkdtemp(work.data())) fail("no temporary directory");
  s.work = workDir = work;
  const auto removeWork = base::ScopeGuard([&] { std::filesystem::remove_all(work); });
  // An empty tool directory: ffmpeg and ffprobe from PATH, as a helper with none of its own.
  const std::string toolDir = work + "/tools";
  std::filesystem::create_directory(toolDir);
  std::filesystem::permissions(toolDir, std::filesystem::perms::owner_all);
  s.env = tools::toolEnvironment(toolDir);
  if (s.env.media.ffmpeg.empty() || s.env.media.ffprobe.empty()) fail("no ffmpeg and ffprobe on PATH");
  tools::ToolEnvironment old = s.env;
  old.media = {};  // yt-dlp's own post-processor, told the folder by --ffmpeg-location

  std::printf("median of %d rounds, the variants' order turned each round; seconds; job = audio + upload\n", rounds);
  std::printf("%-16s %9s %7s %9s %7s %9s %7s %8s %8s %8s %10s %8s %10s %10s\n", "case", "pipeline", "upload",
              "old s1", "upload", "download", "encode", "mp3 s", "p/old", "goal", "p/bound", "goal", "self MiB",
              "child MiB");
  for (int c = 4; c < argc; ++c) {
    const std::string named = argv[c];
    const size_t eq = named.find('=');
    if (eq == std::string::npos) fail("not NAME=URL: " + named);
    const std::string name = named.substr(0, eq), url = named.substr(eq + 1);
    std::vector<Times> all(rounds);
    for (int r = 0; r < rounds; ++r) {
      Times& t = all[r];
      for (int k = 0; k < 3; ++k) {
        switch ((r + k) % 3) {
          case 0: timeJob(s, url, s.env, "pipeline", t.pipeline, t.pipelineUpload, t.mp3Seconds, &t); break;
          case 1: timeJob(s, url, old, "old", t.old, t.oldUpload, t.oldMP3Seconds, nullptr); break;
          default: timeStages(s, url, t); break;
        }
      }
      std::fprintf(stderr, "%s round %d: pipeline %.2f (upload %.3f), old %.2f, download %.2f, encode %.2f\n",
                   name.c_str(), r + 1, t.pipeline, t.pipelineUpload, t.old, t.download, t.encode);
    }
    auto med = [&](double Times::*field) {
      std::vector<double> v;
      for (const Times& t : all) v.push_back(t.*field);
      return median(v);
    };
    long self = 0, children = 0;
    for (const Times& t : all) self = std::max(self, t.selfKiB), children = std::max(children, t.childrenKiB);
    const double pipeline = med(&Times::pipeline), upload = med(&Times::pipelineUpload), oldJob = med(&Times::old);
    const double download = med(&Times::download), encode = med(&Times::encode);
    const double toOld = pipeline / oldJob, toBound = pipeline / (std::max(download, encode) + 1 + upload);
    std::printf("%-16s %9.2f %7.3f %9.2f %7.3f %9.2f %7.2f %8.1f %8.2f %8s %10.2f %8s %10.1f %10.1f\n",
                name.c_str(), pipeline, upload, oldJob, med(&Times::oldUpload), download, encode,
                med(&Times::mp3Seconds), toOld, toOld <= 0.75 ? "met" : "MISSED", toBound,
                toBound <= 1 ? "met" : "MISSED", self / 1024.0, children / 1024.0);
    std::fflush(stdout);
  }
  return 0;
}
