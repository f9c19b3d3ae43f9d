#include "jobs/job_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>

#include "port/stop.hpp"
#include "sys/crypto.hpp"
#include "sys/files.hpp"

namespace jobs {

struct RunningJob::Entry {
  uint64_t number;
  std::string jobID;  // once ended, as keptName makes it
  // The glob(3) pattern of its files, read outside the lock by a copy of the pointer taken under
  // it; let go once the job has ended, as it is as long as the id.
  std::shared_ptr<const std::string> filesPattern;
  bool idDigested = false;
  std::string page;  // as keptName makes it
  std::string uploadTokenDigest;
  std::chrono::steady_clock::time_point start;
  port::StopSource stop;
  // Under the registry's mutex:
  JobPhase phase = JobPhase::kChecking;
  int strategy = 0;
  int lastStrategy = 0;  // the latest that downloaded, which the ended job tells
  int64_t uploaded = 0, uploadTotal = 0;
  DownloadProgress download;
  std::optional<int64_t> encodedSeconds;
  JobOutcome outcome;
  std::chrono::steady_clock::time_point endedAt{};
  // The size of the job's files when last measured: a progress request of many a second reads
  // the directory at most every kMeasureEvery.
  int64_t downloaded = 0;
  std::chrono::steady_clock::time_point measuredAt{};
  // Stalls: when the job last made progress, the size of its files as endStalled last read it
  // in this phase (-1: not yet), and whether endStalled stopped it.
  std::chrono::steady_clock::time_point movedAt{};
  int64_t stallSize = -1;
  std::atomic<bool> stalled{false};
};

namespace {

constexpr std::chrono::milliseconds kMeasureEvery{100};

int64_t sizeOfFiles(const std::shared_ptr<const std::string>& pattern) {
  int64_t total = 0;
  if (!pattern || pattern->empty()) return total;
  for (const std::string& path : sys::matchPattern(*pattern)) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

// The job's files are its own only once it holds them: a job that waits for another with the
// same files, or checks the tool, has none yet.
bool holdsFiles(JobPhase phase) {
  return phase == JobPhase::kDownloading || phase == JobPhase::kConverting || phase == JobPhase::kUploading;
}

// An ended job's id or page as it is kept: itself, or its digest where it is long.
std::string keptName(std::string_view name) {
  return name.size() > kKeptNameBytes ? sys::secretDigest(name) : std::string(name);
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

void JobRegistry::forget(EntryList::iterator ended) {
  if (auto page = endedOfPage_.find((*ended)->page); page != endedOfPage_.end() && --page->second == 0)
    endedOfPage_.erase(page);
  ended_.erase(ended);
}

void JobRegistry::forgetEnded(std::chrono::steady_clock::time_point now) {
  while (!ended_.empty() && now - ended_.front()->endedAt >= kFinishedKept) forget(ended_.begin());
  // One page's flood pushes out its own entries, not another page's answer: the oldest entry of
  // the page that has the most goes, of the busiest pages the one whose entry is oldest.
  while (ended_.size() > kFinishedKeptMax) {
    size_t most = 0;
    for (const auto& [page, count] : endedOfPage_) most = std::max(most, count);
    auto oldest = std::find_if(ended_.begin(), ended_.end(), [&](const auto& e) { return endedOfPage_[e->page] == most; });
    forget(oldest);
  }
}

RunningJob::RunningJob(JobRegistry& registry, std::string jobID, std::string_view uploadToken, std::string_view page,
                       std::string filesPattern)
    : registry_(registry), entry_(std::make_shared<Entry>()) {
  entry_->jobID = std::move(jobID);
  entry_->filesPattern = std::make_shared<const std::string>(std::move(filesPattern));
  entry_->page = keptName(page);
  entry_->uploadTokenDigest = sys::secretDigest(uploadToken);
  entry_->start = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  entry_->number = ++registry_.lastNumber_;
  registry_.running_.push_back(entry_);
}

RunningJob::~RunningJob() {
  const auto now = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  registry_.running_.remove(entry_);
  entry_->phase = JobPhase::kDone;
  entry_->endedAt = now;
  entry_->idDigested = entry_->jobID.size() > kKeptNameBytes;
  entry_->jobID = keptName(entry_->jobID);
  entry_->filesPattern.reset();
  registry_.ended_.push_back(entry_);
  ++registry_.endedOfPage_[entry_->page];
  registry_.forgetEnded(now);
  registry_.noneRun_.notify_all();
}

void RunningJob::finish(JobOutcome outcome) {
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  entry_->outcome = outcome;
}

void RunningJob::setPhase(JobPhase phase, int strategy) {
  // What the download came to, measured once it is whole: the ended job tells it, its files gone.
  const int64_t downloaded = phase == JobPhase::kUploading ? sizeOfFiles(entry_->filesPattern) : 0;
  const auto now = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  if (phase == JobPhase::kDownloading && (entry_->phase != phase || entry_->strategy != strategy)) {
    entry_->download = {};
    entry_->encodedSeconds.reset();
  }
  if (phase == JobPhase::kUploading) {
    entry_->downloaded = downloaded;
    entry_->measuredAt = now;
  }
  entry_->phase = phase;
  entry_->strategy = strategy;
  entry_->movedAt = now;  // a phase's time without progress counts from its start
  entry_->stallSize = -1;
  if (strategy != 0) entry_->lastStrategy = strategy;
}

void RunningJob::setDownload(const DownloadProgress& progress) {
  const auto now = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  entry_->download = progress;
  entry_->movedAt = now;
}

void RunningJob::setEncoded(int64_t seconds) {
  const auto now = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  if (entry_->encodedSeconds != seconds) entry_->movedAt = now;
  entry_->encodedSeconds = seconds;
}

void RunningJob::setUpload(int64_t sent, int64_t total) {
  const auto now = registry_.clock_.steady();
  std::lock_guard<std::mutex> lock(registry_.mutex_);
  // Told at least once a second whether or not a byte went: only a byte sent is progress.
  if (sent != entry_->uploaded) entry_->movedAt = now;
  entry_->uploaded = sent;
  entry_->uploadTotal = total;
}

port::StopToken RunningJob::stopToken() const { return entry_->stop.get_token(); }
bool RunningJob::cancelled() const { return entry_->stop.stop_requested(); }
bool RunningJob::stalled() const { return entry_->stalled.load(); }

std::vector<JobProgress> JobRegistry::progress(std::string_view jobID) {
  std::vector<std::shared_ptr<RunningJob::Entry>> stale;
  std::vector<std::shared_ptr<const std::string>> patterns;  // copied under the lock
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = clock_.steady();
    for (const auto& e : running_) {
      if (e->jobID != jobID || !holdsFiles(e->phase) || now - e->measuredAt < kMeasureEvery) continue;
      stale.push_back(e);
      patterns.push_back(e->filesPattern);
    }
  }
  std::vector<int64_t> sizes;
  // Outside the lock, as it reads a directory.
  for (const auto& pattern : patterns) sizes.push_back(sizeOfFiles(pattern));
  std::vector<JobProgress> jobs;
  const auto now = clock_.steady();
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < stale.size(); ++i) {
    stale[i]->downloaded = sizes[i];
    stale[i]->measuredAt = now;
  }
  for (const auto& e : running_) {
    if (e->jobID != jobID) continue;
    jobs.push_back({e->number, e->jobID, e->phase, e->strategy, holdsFiles(e->phase) ? e->downloaded : 0, e->uploaded,
                    e->uploadTotal, e->download, std::chrono::duration_cast<std::chrono::milliseconds>(now - e->start),
                    {}, e->encodedSeconds});
  }
  forgetEnded(now);
  const bool digested = jobID.size() > kKeptNameBytes;
  const std::string kept = keptName(jobID);
  for (const auto& e : ended_) {
    if (e->idDigested != digested || e->jobID != kept || (digested && kept.empty())) continue;
    jobs.push_back({e->number, std::string(jobID), JobPhase::kDone, e->lastStrategy, e->downloaded, e->uploaded, e->uploadTotal, e->download,
                    std::chrono::duration_cast<std::chrono::milliseconds>(e->endedAt - e->start), e->outcome});
  }
  std::sort(jobs.begin(), jobs.end(), [](const JobProgress& a, const JobProgress& b) { return a.number < b.number; });
  return jobs;
}

// Each running job with the id is judged by its own token, so one call can both cancel and refuse.
// Stop callbacks run while `mutex_` is held: one that called a registry method or a RunningJob
// setter would deadlock.
Cancelled JobRegistry::cancel(std::string_view jobID, std::string_view uploadToken) {
  Cancelled done;
  const std::string digest = sys::secretDigest(uploadToken);
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : running_) {
    if (e->jobID != jobID) continue;
    if (!sys::equalDigests(digest, e->uploadTokenDigest)) {
      ++done.refused;
      continue;
    }
    // The job's stop callbacks run here: its child's group is signalled at once.
    e->stop.request_stop();
    // Counts the job again if it was cancelled before and is still running.
    ++done.cancelled;
  }
  return done;
}

size_t JobRegistry::cancelAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& e : running_) e->stop.request_stop();
  return running_.size();
}

bool JobRegistry::waitForNone(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return noneRun_.wait_for(lock, bound, [&] { return running_.empty(); });
}

size_t JobRegistry::endStalled() {
  // A download's bytes are its files' growth; yt-dlp's records and the upload's bytes are told.
  struct Measured {
    std::shared_ptr<RunningJob::Entry> entry;
    JobPhase phase;
    std::shared_ptr<const std::string> pattern;  // copied under the lock
    int64_t size = 0;
  };
  std::vector<Measured> measured;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& e : running_)
      if (e->phase == JobPhase::kDownloading || e->phase == JobPhase::kConverting) measured.push_back({e, e->phase, e->filesPattern});
  }
  for (Measured& m : measured) m.size = sizeOfFiles(m.pattern);  // outside the lock: it reads a directory
  const auto now = clock_.steady();
  size_t stopped = 0;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Measured& m : measured) {
    if (m.entry->phase != m.phase) continue;  // its new phase counts from its start
    if (m.entry->stallSize >= 0 && m.entry->stallSize != m.size) m.entry->movedAt = now;
    m.entry->stallSize = m.size;
  }
  for (const auto& e : running_) {
    if (!holdsFiles(e->phase) || e->stop.stop_requested() || now - e->movedAt < kStallBound) continue;
    e->stalled = true;  // before the stop, which the job's thread may see at once
    e->stop.request_stop();
    ++stopped;
  }
  return stopped;
}

}  // namespace jobs
