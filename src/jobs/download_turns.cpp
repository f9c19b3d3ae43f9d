/*
 * Moves each job's ticket through its states and keeps the shared counts in step, all under the
 * one mutex of DownloadTurns. A ticket goes from waiting to running to released; one not counted
 * at construction needs enter() before wait(). release() frees the turn and wakes the waiters,
 * while the place among the jobs under way lasts until destruction.
 */
#include "jobs/download_turns.hpp"
#include "port/stop.hpp"

namespace jobs {

DownloadTicket::DownloadTicket(DownloadTurns& turns, Counted counted) : turns_(turns) {
  if (counted == Counted::kOnceItHoldsItsFiles) {
    admission_ = Admission::kAdmitted;
    state_ = State::kNotCounted;
    return;
  }
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  // With both limits reached, kTooManyJobs is the one reported.
  admission_ = turns_.jobs_ >= turns_.jobsLimit_         ? Admission::kTooManyJobs
               : turns_.waiting_ >= turns_.waitingLimit_ ? Admission::kTooManyWaiting
                                                         : Admission::kAdmitted;
  state_ = admitted() ? State::kWaiting : State::kRefused;
  if (!admitted()) return;
  ++turns_.waiting_;
  ++turns_.jobs_;
  underWay_ = true;
}

DownloadTicket::~DownloadTicket() {
  // Comes before the lock below, as release() takes the same non-recursive mutex.
  release();
  if (!underWay_) return;
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  --turns_.jobs_;
}

bool DownloadTicket::enter() {
  std::lock_guard<std::mutex> lock(turns_.mutex_);
  // An already counted ticket passes without being counted twice.
  if (state_ != State::kNotCounted) return state_ != State::kRefused;
  if (turns_.jobs_ >= turns_.jobsLimit_) {
    admission_ = Admission::kTooManyJobs;
    state_ = State::kRefused;
    return false;
  }
  ++turns_.waiting_;
  ++turns_.jobs_;
  underWay_ = true;
  state_ = State::kWaiting;
  return true;
}

bool DownloadTicket::wait(port::StopToken stop) {
  std::unique_lock<std::mutex> lock(turns_.mutex_);
  if (state_ == State::kRunning) return true;
  if (state_ != State::kWaiting) return false;
  // After a stop the ticket still counts as waiting, until release().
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
  if (state_ != State::kRefused && state_ != State::kNotCounted) state_ = State::kReleased;
}

}  // namespace jobs
