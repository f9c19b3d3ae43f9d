// The jobs running now, for the progress and cancel endpoints: each registered by its thread for
// its lifetime, moved through its phases, and cancellable from any thread; once ended, kept with
// its outcome for kFinishedKept; past kFinishedKeptMax of them, the oldest of the page with the
// most goes first. One JobRegistry for the process, made in main and handed in. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "jobs/outcome.hpp"
#include "port/stop.hpp"

namespace jobs {

enum class JobPhase { kChecking, kWaiting, kDownloading, kConverting, kUploading, kDone };
// "checking" (the tool), "waiting" (for another job with the same files), "downloading",
// "converting" (strategy 1's post-processing), "uploading", "done".
std::string_view phaseName(JobPhase phase);

// How long an ended job stays visible with its outcome, and how many are kept at most: far more
// than a page watches. An ended job's id (and page) longer than kKeptNameBytes is kept as its
// digest, so that what the ended jobs hold is bounded whatever a request sends, and a few jobs
// with long ids push out no other page's answer.
inline constexpr std::chrono::minutes kFinishedKept{5};
inline constexpr size_t kFinishedKeptMax = 1024;
inline constexpr size_t kKeptNameBytes = 256;

// A job downloading, converting or uploading that has made no progress for this long (no
// byte of its files written or of its upload sent, no record from yt-dlp) is ended: a site
// that trickles or an upload server that never answers holds no job, its files and the jobs
// behind it for as long as it likes. A wait for a turn or for the same files is no stall. The
// sweep that ends them runs every kStallSweepEvery.
inline constexpr std::chrono::minutes kStallBound{10};
inline constexpr std::chrono::seconds kStallSweepEvery{5};

// What yt-dlp tells of the download under way, each value where it knows it.
struct DownloadProgress {
  std::optional<int64_t> total;  // bytes; yt-dlp's estimate where totalEstimated
  bool totalEstimated = false;
  std::optional<int64_t> percent;  // 0 to 100
  std::optional<int64_t> speed;    // bytes a second
  std::optional<int64_t> eta;      // seconds
};

struct JobProgress {
  uint64_t number = 0;  // in the order the jobs began, from 1
  std::string jobID;
  JobPhase phase = JobPhase::kChecking;
  int strategy = 0;           // 1 or 2 while downloading, the latest one once done; 0 otherwise
  int64_t downloaded = 0;     // bytes of the job's files in the temporary directory; once done,
                              // as they were when the upload began (else as last measured)
  int64_t uploaded = 0, uploadTotal = 0;
  DownloadProgress download;             // of the latest strategy
  std::chrono::milliseconds elapsed{0};  // until now, or until it ended
  JobOutcome outcome;                    // once the phase is kDone
  std::optional<int64_t> encodedSeconds{};  // of audio the helper's own ffmpeg has encoded, where it tells
};

class JobRegistry;

// One job's entry, from construction to destruction.
class RunningJob {
 public:
  // `uploadToken` is what a cancel must show to end the job; only its digest is kept. `page` is
  // the origin of the page that sent the job ("" for none): each page's ended jobs are kept
  // apart from the others'. `filesPattern` (JobPaths::pattern) names the files whose sizes tell
  // what it downloaded; "" for none.
  RunningJob(JobRegistry& registry, std::string jobID, std::string_view uploadToken, std::string_view page = {},
             std::string filesPattern = {});
  ~RunningJob();
  RunningJob(const RunningJob&) = delete;
  RunningJob& operator=(const RunningJob&) = delete;

  // A strategy's download phase starts with no DownloadProgress.
  void setPhase(JobPhase phase, int strategy = 0);
  void setDownload(const DownloadProgress& progress);
  // The seconds of audio the helper's ffmpeg has encoded so far; a change is progress.
  void setEncoded(int64_t seconds);
  void setUpload(int64_t sent, int64_t total);
  // What the job came to; one that ends without saying failed as a download of cause kOther.
  void finish(JobOutcome outcome);
  // Requested by a cancel: every wait, child and transfer of the job that takes it ends.
  port::StopToken stopToken() const;
  bool cancelled() const;
  // Whether the stop came from JobRegistry::endStalled, not from a cancel.
  bool stalled() const;

  struct Entry;

 private:
  JobRegistry& registry_;
  std::shared_ptr<Entry> entry_;
};

struct Cancelled {
  size_t cancelled = 0;  // running jobs with the id and that token, now cancelled
  size_t refused = 0;    // running jobs with the id and another token, left running
};

class JobRegistry {
 public:
  // Times are read from `clock`: when a job began and ended, and when an ended one is forgotten.
  explicit JobRegistry(base::Clock clock = {}) : clock_(std::move(clock)) {}
  JobRegistry(const JobRegistry&) = delete;
  JobRegistry& operator=(const JobRegistry&) = delete;

  // The jobs with this id, running or ended within kFinishedKept, in the order they began; the
  // sizes of running jobs' files read now.
  std::vector<JobProgress> progress(std::string_view jobID);

  // Cancels every running job with this id that was sent with `uploadToken` (compared in
  // constant time): an id seen elsewhere (in `ps`, in the log) is not enough. Never waits for
  // a job.
  Cancelled cancel(std::string_view jobID, std::string_view uploadToken);

  // Stops, marked stalled, every running job that has made no progress for kStallBound by the
  // registry's clock; yields how many it stopped now. The sizes of downloading jobs' files are
  // read here, outside the lock.
  size_t endStalled();

  // Cancels every running job, whatever its token: the helper is ending. Yields how many.
  size_t cancelAll();
  // Waits until no job runs (each cancelled one has removed its files and ended its children),
  // at most `bound` of real time; whether none runs.
  bool waitForNone(std::chrono::milliseconds bound);

 private:
  friend class RunningJob;
  using EntryList = std::list<std::shared_ptr<RunningJob::Entry>>;
  void forgetEnded(std::chrono::steady_clock::time_point now);  // under mutex_
  void forget(EntryList::iterator ended);                       // under mutex_

  const base::Clock clock_;
  std::mutex mutex_;
  std::condition_variable noneRun_;  // told when a job ends
  EntryList running_;        // in the order the jobs began
  EntryList ended_;          // in the order they ended
  std::map<std::string, size_t, std::less<>> endedOfPage_;  // how many of ended_ each page has
  uint64_t lastNumber_ = 0;
};

}  // namespace jobs
