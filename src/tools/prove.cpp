/*
 * Runs a program once with --version while a timer thread waits beside it, and reduces the outcome
 * to a line of output and the time taken. The caller's stop request and the time limit both reach
 * the run through one stop source, and a separate flag records that the limit was what expired.
 * The thread is joined before any result is judged.
 */
#include "tools/prove.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "sys/exec.hpp"

namespace tools {

base::Result<Proof> proveProgram(const std::string& program, std::chrono::milliseconds limit, port::StopToken stop) {
  using Clock = std::chrono::steady_clock;
  port::StopSource run;
  auto forwardStop = [&run] { run.request_stop(); };
  port::StopCallback<decltype(forwardStop)> forward(stop, forwardStop);
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false, late = false;
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also covers a run that ended before this thread began to wait: done is already
    // true and no notification is needed.
    if (!ended.wait_for(lock, limit, [&] { return done; })) {
      late = true;
      run.request_stop();
    }
  });
  const auto start = Clock::now();
  sys::RunResult result = sys::runCombined({program, "--version"}, {}, run.get_token());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  ended.notify_one();
  timer.join();
  // Tested before the run's status, so that a timeout gets its own message. The join above lets
  // late be read without the mutex.
  if (late) return base::errorf("no answer to --version within {} ms", limit.count());
  if (!result.status.ok()) return base::errorf("--version: {}", result.status.message());
  // Output without a newline is kept whole, as find then gives npos; "2.1\r\nmore" becomes "2.1".
  std::string version = result.output.substr(0, result.output.find('\n'));
  if (!version.empty() && version.back() == '\r') version.pop_back();
  if (version.size() > 80) version.resize(80);
  return Proof{std::move(version), took};
}

base::Result<Proof> proveNewBuild(const std::string& program, std::chrono::milliseconds limit, port::StopToken stop) {
  auto proof = proveProgram(program, limit, std::move(stop));
  if (!proof.ok()) return base::errorf("the new build does not run: {}", proof.status().message());
  return proof;
}

std::string proofLine(std::string_view name, const Proof& proof) {
  return fmt::format("{} answered --version in {} ms: {}", name, proof.took.count(), proof.version);
}

}  // namespace tools
