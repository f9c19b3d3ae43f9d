#include "jobs/job_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <list>
#include <mutex>

#include "jobs/job_files.hpp"
#include "port/stop.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"

namespace jobs {

struct RunningJob::Entry {
  uint64_t number;
  std::string jobID;
  std::string uploadTokenDigest;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  port::StopSource stop;
  // Under the registry's mutex:
  JobPhase phase = JobPhase::kChecking;
  int strategy = 0;
  int64_t uploaded = 0, uploadTotal = 0;
  DownloadProgress download;
  JobOutcome outcome;
  std::chrono::steady_clock::time_point endedAt{};
  // The size of the job's files when last measured: a progress request of many a second reads
  // the directory at most every kMeasureEvery.
  int64_t downloaded = 0;
  std::chrono::steady_clock::time_point measuredAt{};
};

namespace {

constexpr std::chrono::milliseconds kMeasureEvery{100};

std::mutex registryMutex;
std::list<std::shared_ptr<RunningJob::Entry>> running;  // in the order the jobs began
std::list<std::shared_ptr<RunningJob::Entry>> ended;    // in the order they ended
size_t endedIDBytes = 0;                                  // of the ended ones' ids
uint64_t lastNumber = 0;

// Under registryMutex.
void forgetEnded(std::chrono::steady_clock::time_point now) {
  while (!ended.empty() && (now - ended.front()->endedAt >= kFinishedKept || ended.size() > kFinishedKeptMax ||
                            endedIDBytes > kFinishedKeptIDBytes)) {
    endedIDBytes -= ended.front()->jobID.size();
    ended.pop_front();
  }
}

int64_t sizeOfFiles(const std::string& jobID) {
  int64_t total = 0;
  for (const std::string& path : sys::matchPattern(jobFilesPattern(jobID))) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

}  // namespace

std::string_view phaseName(JobPhase phase) {
  switch (phase) {
    case JobPhase::kChecking: return "checking";
    case JobPhase::kWaiting: return "waiting";
    case JobPhase::kDownloading: return "downloading";
    case JobPhase::kConverting: return "converting";
    case JobPhase::kUploading: return "uploading";
    case JobPhase::kDone: return "done";
  }
  return "";
}

RunningJob::RunningJob(std::string jobID, std::string_view uploadToken) : entry_(std::make_shared<Entry>()) {
  entry_->jobID = std::move(jobID);
  entry_->uploadTokenDigest = sys::secretDigest(uploadToken);
  std::lock_guard<std::mutex> lock(registryMutex);
  entry_->number = ++lastNumber;
  running.push_back(entry_);
}

RunningJob::~RunningJob() {
  std::lock_guard<std::mutex> lock(registryMutex);
  running.remove(entry_);
  entry_->phase = JobPhase::kDone;
  entry_->endedAt = std::chrono::steady_clock::now();
  ended.push_back(entry_);
  endedIDBytes += entry_->jobID.size();
  forgetEnded(entry_->endedAt);
}

void RunningJob::finish(JobOutcome outcome) {
  std::lock_guard<std::mutex> lock(registryMutex);
  entry_->outcome = outcome;
}

void RunningJob::setPhase(JobPhase phase, int strategy) {
  std::lock_guard<std::mutex> lock(registryMutex);
  if (phase == JobPhase::kDownloading && (entry_->phase != phase || entry_->strategy != strategy)) entry_->download = {};
  entry_->phase = phase;
  entry_->strategy = strategy;
}

void RunningJob::setDownload(const DownloadProgress& progress) {
  std::lock_guard<std::mutex> lock(registryMutex);
  entry_->download = progress;
}

void RunningJob::setUpload(int64_t sent, int64_t total) {
  std::lock_guard<std::mutex> lock(registryMutex);
  entry_->uploaded = sent;
  entry_->uploadTotal = total;
}

port::StopToken RunningJob::stopToken() const { return entry_->stop.get_token(); }
bool RunningJob::cancelled() const { return entry_->stop.stop_requested(); }

std::vector<JobProgress> jobProgress(std::string_view jobID) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::shared_ptr<RunningJob::Entry>> stale;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    const auto now = Clock::now();
    for (const auto& e : running) {
      // The files are the job's only once it holds them: a job that waits for another with the
      // same files, or checks the tool, has none yet.
      bool own = e->phase == JobPhase::kDownloading || e->phase == JobPhase::kConverting ||
                 e->phase == JobPhase::kUploading;
      if (e->jobID == jobID && own && now - e->measuredAt >= kMeasureEvery) stale.push_back(e);
    }
  }
  std::vector<int64_t> sizes;
  for (const auto& e : stale) sizes.push_back(sizeOfFiles(e->jobID));  // outside the lock: it reads a directory
  std::vector<JobProgress> jobs;
  std::lock_guard<std::mutex> lock(registryMutex);
  const auto now = Clock::now();
  for (size_t i = 0; i < stale.size(); ++i) {
    stale[i]->downloaded = sizes[i];
    stale[i]->measuredAt = now;
  }
  for (const auto& e : running) {
    if (e->jobID != jobID) continue;
    const bool own = e->phase == JobPhase::kDownloading || e->phase == JobPhase::kConverting ||
                     e->phase == JobPhase::kUploading;
    jobs.push_back({e->number, e->jobID, e->phase, e->strategy, own ? e->downloaded : 0, e->uploaded, e->uploadTotal,
                    e->download, std::chrono::duration_cast<std::chrono::milliseconds>(now - e->start), {}});
  }
  forgetEnded(now);
  for (const auto& e : ended) {
    if (e->jobID != jobID) continue;
    jobs.push_back({e->number, e->jobID, JobPhase::kDone, 0, e->downloaded, e->uploaded, e->uploadTotal, e->download,
                    std::chrono::duration_cast<std::chrono::milliseconds>(e->endedAt - e->start), e->outcome});
  }
  std::sort(jobs.begin(), jobs.end(), [](const JobProgress& a, const JobProgress& b) { return a.number < b.number; });
  return jobs;
}

Cancelled cancelJobs(std::string_view jobID, std::string_view uploadToken) {
  Cancelled done;
  const std::string digest = sys::secretDigest(uploadToken);
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (const auto& e : running) {
      if (e->jobID != jobID) continue;
      if (!sys::equalDigests(digest, e->uploadTokenDigest)) {
        ++done.refused;
        continue;
      }
      // The job's stop callbacks run here: its child's group is signalled at once.
      e->stop.request_stop();
      ++done.cancelled;
    }
  }
  return done;
}

}  // namespace jobs
