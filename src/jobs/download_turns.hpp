// Downloads take turns: at most a few run at once, later jobs wait for a turn, and past a limit
// of waiting jobs a job is not admitted at all. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include "port/stop.hpp"

namespace jobs {

// Four downloads fill a home connection and keep ffmpeg's conversions from starving the
// machine's cores; 64 waiting jobs are more than a page sends at once, and bound the threads
// and connections that waiting jobs hold.
inline constexpr size_t kDownloadsAtOnce = 4;
inline constexpr size_t kJobsWaiting = 64;

class DownloadTurns {
 public:
  DownloadTurns(size_t atOnce, size_t waiting) : atOnce_(atOnce), waitingLimit_(waiting) {}

 private:
  friend class DownloadTicket;
  std::mutex mutex_;
  std::condition_variable_any freed_;
  const size_t atOnce_, waitingLimit_;
  size_t running_ = 0, waiting_ = 0;  // under mutex_
};

// The process's turns: kDownloadsAtOnce and kJobsWaiting.
DownloadTurns& downloadTurns();

// A job's place: admitted (or not) at construction, counted among the waiting until its turn,
// and its turn or place given back at destruction or release().
class DownloadTicket {
 public:
  explicit DownloadTicket(DownloadTurns& turns = downloadTurns());
  ~DownloadTicket() { release(); }
  DownloadTicket(const DownloadTicket&) = delete;
  DownloadTicket& operator=(const DownloadTicket&) = delete;

  // False when kJobsWaiting jobs were waiting already: the job must not run.
  bool admitted() const { return state_ != State::kRefused; }
  // Waits for a turn; false when a stop request on `stop` ended the wait first.
  bool wait(port::StopToken stop = {});
  void release();

 private:
  enum class State { kRefused, kWaiting, kRunning, kReleased };
  DownloadTurns& turns_;
  State state_;
};

}  // namespace jobs
