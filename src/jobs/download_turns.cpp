#include "jobs/download_turns.hpp"
#include "port/stop.hpp"

namespace jobs {

DownloadTurns& downloadTurns() {
  static DownloadTurns turns(kDownloadsAtOnce, kJobsWaiting);
  return turns;
}

DownloadTicket::DownloadTicket(DownloadTurns& turns) : turns_(turns) {
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  state_ = turns_.waiting_ < turns_.waitingLimit_ ? State::kWaiting : State::kRefused;
  if (state_ == State::kWaiting) ++turns_.waiting_;
}

bool DownloadTicket::wait(port::StopToken stop) {
  std::unique_lock<std::mutex> lock(turns_.mutex_);
  if (state_ == State::kRunning) return true;
  if (state_ != State::kWaiting) return false;
  if (!port::waitUnlessStopped(turns_.freed_, lock, stop, [&] { return turns_.running_ < turns_.atOnce_; })) return false;
  --turns_.waiting_;
  ++turns_.running_;
  state_ = State::kRunning;
  return true;
}

void DownloadTicket::release() {
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  if (state_ == State::kWaiting) --turns_.waiting_;
  if (state_ == State::kRunning) --turns_.running_;
  if (state_ == State::kWaiting || state_ == State::kRunning) turns_.freed_.notify_all();
  if (state_ != State::kRefused) state_ = State::kReleased;
}

}  // namespace jobs
