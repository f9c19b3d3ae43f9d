// Downloads take turns: at most a few run at once, later jobs wait for a turn, and past a limit
// of waiting jobs, or of jobs under way in any phase, a job is not admitted at all; a job that
// waits for another with the same files counts in neither until it holds them. One
// DownloadTurns for the process, made in main and handed in. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include "port/stop.hpp"

namespace jobs {

// Four downloads fill a home connection and keep ffmpeg's conversions from starving the
// machine's cores; 64 waiting jobs are more than a page sends at once, and bound the threads
// and connections that waiting jobs hold. 128 jobs under way, uploads and jobs whose page has
// gone included, bound the threads and descriptors of all of them: each holds one thread and,
// while it uploads, a few descriptors (its audio file, the upload's connection, the lock of
// its files).
inline constexpr size_t kDownloadsAtOnce = 4;
inline constexpr size_t kJobsWaiting = 64;
inline constexpr size_t kJobsAtOnce = 128;

class DownloadTurns {
 public:
  DownloadTurns(size_t atOnce = kDownloadsAtOnce, size_t waiting = kJobsWaiting, size_t jobs = kJobsAtOnce)
      : atOnce_(atOnce), waitingLimit_(waiting), jobsLimit_(jobs) {}

  // The limits in force: downloads at once, jobs waiting, jobs under way.
  size_t downloadsAtOnce() const { return atOnce_; }
  size_t waitingLimit() const { return waitingLimit_; }
  size_t jobsLimit() const { return jobsLimit_; }

 private:
  friend class DownloadTicket;
  std::mutex mutex_;
  std::condition_variable_any freed_;
  const size_t atOnce_, waitingLimit_, jobsLimit_;
  size_t running_ = 0, waiting_ = 0, jobs_ = 0;  // under mutex_
};

// A job's place: admitted (or not) at construction, counted among the waiting until its turn,
// its turn or waiting place given back at release() or destruction, and its place among the
// jobs under way held until destruction.
class DownloadTicket {
 public:
  enum class Admission { kAdmitted, kTooManyWaiting, kTooManyJobs };
  // kNow: the job holds its files (JobLock) and is counted from construction. kOnceItHoldsItsFiles:
  // it waits behind another job with the same files and is counted only from enter(), so that
  // jobs in one line fill no place of others.
  enum class Counted { kNow, kOnceItHoldsItsFiles };

  explicit DownloadTicket(DownloadTurns& turns, Counted counted = Counted::kNow);
  ~DownloadTicket();
  DownloadTicket(const DownloadTicket&) = delete;
  DownloadTicket& operator=(const DownloadTicket&) = delete;

  // Refused when kJobsAtOnce jobs were under way, or kJobsWaiting waiting, already: the job
  // must not run.
  Admission admission() const { return admission_; }
  bool admitted() const { return admission_ == Admission::kAdmitted; }
  // Counts a kOnceItHoldsItsFiles ticket among the waiting and the jobs under way, past the
  // limit of waiting jobs: it takes the place of the job it followed, which has ended (a job
  // holds its files longer than its ticket), and waiting jobs are never more than those under
  // way. False, the ticket refused (kTooManyJobs), where kJobsAtOnce are under way all the same.
  [[nodiscard]] bool enter();
  // Waits for a turn; false when a stop request on `stop` ended the wait first.
  bool wait(port::StopToken stop = {});
  void release();

 private:
  enum class State { kRefused, kNotCounted, kWaiting, kRunning, kReleased };
  DownloadTurns& turns_;
  Admission admission_;
  State state_;
  bool underWay_ = false;  // counted among the jobs under way
};

}  // namespace jobs
