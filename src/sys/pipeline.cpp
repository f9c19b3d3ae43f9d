/*
 * Runs two child programs side by side, saving what the producer writes to a kept file and passing
 * it on to the consumer. One poll loop on the calling thread moves the data: each piece is written
 * to the kept file, held in `pending` and fed to the consumer before the next is read, while
 * messages, progress and errors are drained alongside. A stop request sends SIGTERM to both
 * process groups, and SIGKILL follows after a grace time. Both children are reaped after the loop,
 * and only then are their wait statuses turned into the result.
 */
#include "sys/pipeline.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "port/port.hpp"

namespace sys {
namespace {

constexpr size_t kReadBytes = 64 * 1024;

struct Pipe {
  base::UniqueFd read, write;
};

base::Result<Pipe> makePipe() {
  int fds[2];
  if (!port::openPipe(fds)) return base::errorf("pipe: {}", base::errnoText(errno));
  return Pipe{base::UniqueFd(fds[0]), base::UniqueFd(fds[1])};
}

// Sees signals pending for this thread or for the whole process. A failed query counts as not
// pending, so writeQuietly does not enter a sigwait that might never return.
bool pipeSignalPending() {
  sigset_t pending;
  sigemptyset(&pending);
  return ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

// A write to a consumer that has gone yields EPIPE here, not the process's end: SIGPIPE is held
// back on this thread around the write, and the one it raised taken off again (only where it is
// pending now and was not before: an ignored one is never pending, and another's stays).
ssize_t writeQuietly(int fd, const char* data, size_t size) {
  sigset_t pipeOnly, before;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &before);
  const bool pendingBefore = pipeSignalPending();
  ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !pendingBefore && pipeSignalPending()) {
    int taken = 0;
    ::sigwait(&pipeOnly, &taken);
  }
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // The signal calls above may have changed errno, and the caller tells EAGAIN and EINTR from a
  // real failure by it.
  errno = saved;
  return n;
}

// For the kept file only. A write that takes nothing counts as failure, as retrying it could loop
// forever.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What a stop request does to both process groups: the polite signal.
struct TerminateGroups {
  // Signalled as negative ids, which makes kill address the whole group, so that processes the two
  // programs started in it are reached too.
  pid_t producer, consumer;
  void operator()() const {
    ::kill(-producer, SIGTERM);
    ::kill(-consumer, SIGTERM);
  }
};

}  // namespace

PipelineResult runPipeline(const PipelinePlan& plan) {
  PipelineResult result;
  // A failure before both programs run is reported as the status of both.
  auto fail = [&](base::Status why) {
    result.producerStatus = why;
    result.consumerStatus = std::move(why);
    return result;
  };
  // Both programs are looked up before the kept file is opened, since opening truncates it: a
  // missing program leaves an earlier file as it was.
  auto producer = programToRun(plan.producer.at(0));
  if (!producer.ok()) return fail(producer.status());
  auto consumer = programToRun(plan.consumer.at(0));
  if (!consumer.ok()) return fail(consumer.status());

  base::UniqueFd kept(::open(plan.keptPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!kept.valid()) return fail(base::errorf("create the kept file: {}", base::errnoText(errno)));
  auto media = makePipe(), messages = makePipe(), feed = makePipe(), progress = makePipe(), errors = makePipe();
  for (auto* p : {&media, &messages, &feed, &progress, &errors})
    if (!p->ok()) return fail(p->status());

  // The consumer first: a producer never writes into a pipe that no one will read.
  auto consumerPid =
      spawnChild(consumer.value(), plan.consumer, {},
                 {feed.value().read.get(), progress.value().write.get(), errors.value().write.get()}, true);
  // The parent's copies of the child's ends must go, or the reads below would never see end of
  // file when the consumer exits.
  feed.value().read.reset();
  progress.value().write.reset();
  errors.value().write.reset();
  if (!consumerPid.ok()) return fail(consumerPid.status());
  int consumerWait = 0, producerWait = 0;
  std::optional<pid_t> producerPid;
  std::optional<port::StopCallback<TerminateGroups>> onStop;
  // Both reaped on every way out, their pipes closed first so that neither blocks on a write;
  // the stop callback goes before the reap, so that no reused id is ever signalled.
  base::ScopeGuard reap([&] {
    onStop.reset();
    media.value().read.reset();
    messages.value().read.reset();
    feed.value().write.reset();
    progress.value().read.reset();
    errors.value().read.reset();
    if (producerPid)
      while (::waitpid(*producerPid, &producerWait, 0) < 0 && errno == EINTR) {
      }
    while (::waitpid(consumerPid.value(), &consumerWait, 0) < 0 && errno == EINTR) {
    }
  });
  auto started = spawnChild(producer.value(), plan.producer, plan.producerEnv,
                            {-1, media.value().write.get(), messages.value().write.get()}, true);
  media.value().write.reset();
  messages.value().write.reset();
  // `producerPid` is still empty here, so the guard waits for the consumer alone, which SIGKILL
  // keeps from delaying that wait.
  if (!started.ok()) {
    ::kill(-consumerPid.value(), SIGKILL);
    reap.runNow();
    result.producerStatus = started.status();
    result.consumerStatus = exitStatus(consumerWait);
    return result;
  }
  producerPid = started.value();
  onStop.emplace(plan.stop, TerminateGroups{*producerPid, consumerPid.value()});
  ::fcntl(feed.value().write.get(), F_SETFL, ::fcntl(feed.value().write.get(), F_GETFL) | O_NONBLOCK);

  KeptOutput producerOutput, consumerOutput;
  std::string pending;  // read from the producer, not yet taken by the consumer
  size_t pendingAt = 0;
  bool inputRefused = false;
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> stoppedAt;
  bool killed = false;
  char buf[kReadBytes];
  auto endFeed = [&] {
    feed.value().write.reset();
    pending.clear();
    pendingAt = 0;
  };
  // Once is enough, and the loop then goes on draining until the pipes close. The ids are still
  // valid, as neither child is reaped before the loop ends.
  auto stopBoth = [&] {
    if (killed) return;
    ::kill(-*producerPid, SIGKILL);
    ::kill(-consumerPid.value(), SIGKILL);
    killed = true;
  };
  for (;;) {
    // The stop callback has already sent SIGTERM; the loop only notes the time from which the
    // grace period counts.
    if (!stoppedAt && plan.stop.stop_requested()) stoppedAt = Clock::now();
    if (stoppedAt && Clock::now() - *stoppedAt >= kTerminateGrace) stopBoth();
    pollfd p[5];
    int count = 0;
    auto want = [&](base::UniqueFd& fd, short events) {
      if (fd.valid()) p[count++] = {fd.get(), events, 0};
    };
    // The producer is read only when nothing waits for the consumer. This bounds memory to one
    // piece of at most 64 KiB, and a slow consumer holds the producer back through the full pipe.
    if (pending.empty()) want(media.value().read, POLLIN);
    want(messages.value().read, POLLIN);
    want(progress.value().read, POLLIN);
    want(errors.value().read, POLLIN);
    if (!pending.empty()) want(feed.value().write, POLLOUT);
    if (count == 0) break;
    // The 50 ms limit brings the loop back to the stop and grace checks even when no pipe has
    // anything to say.
    int ready = ::poll(p, static_cast<nfds_t>(count), 50);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    for (int i = 0; i < count; ++i) {
      if (p[i].revents == 0) continue;
      const int fd = p[i].fd;
      if (fd == feed.value().write.get()) {
        // The descriptor is non-blocking, so a write may take only part: if 4096 of 65536 bytes
        // go, `pendingAt` becomes 4096 and the next round offers the remaining 61440.
        ssize_t n = writeQuietly(fd, pending.data() + pendingAt, pending.size() - pendingAt);
        if (n > 0) {
          pendingAt += static_cast<size_t>(n);
          if (pendingAt == pending.size()) {
            pending.clear();
            pendingAt = 0;
            if (!media.value().read.valid()) endFeed();
          }
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
          inputRefused = true;  // the consumer has closed its input; the producer runs on
          endFeed();
        }
        continue;
      }
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      const std::string_view piece(buf, n > 0 ? static_cast<size_t>(n) : 0);
      if (fd == media.value().read.get()) {
        if (n <= 0) {
          media.value().read.reset();
          // Closing the feed is how the consumer learns that its input is complete.
          if (pending.empty()) endFeed();
          if (plan.onProducerEnd) plan.onProducerEnd();
          continue;
        }
        // Written before the consumer is offered the piece, so the kept file goes on growing even
        // after the consumer has closed its input.
        if (!writeAll(kept.get(), piece)) {
          result.keptStatus = base::errorf("write the kept file: {}", base::errnoText(errno));
          ::kill(-*producerPid, SIGTERM);
          ::kill(-consumerPid.value(), SIGTERM);
          // A stop already under way keeps its earlier time, so this failure does not lengthen the
          // grace period.
          stoppedAt = stoppedAt.value_or(Clock::now());
          media.value().read.reset();
          endFeed();
          continue;
        }
        // Counts bytes saved to the kept file, whether or not the consumer took them.
        result.passed += n;
        // `pending` is empty whenever media is polled, so assigning overwrites nothing unsent.
        if (feed.value().write.valid()) pending.assign(piece);
        else inputRefused = true;
        continue;
      }
      // A reference, so that the reset below closes the pipe itself and the address comparisons
      // tell which of the three it is.
      base::UniqueFd& from = fd == messages.value().read.get() ? messages.value().read
                             : fd == progress.value().read.get() ? progress.value().read
                                                                 : errors.value().read;
      if (n <= 0) {
        from.reset();
        continue;
      }
      if (&from == &messages.value().read) {
        if (plan.onProducerOutput) plan.onProducerOutput(piece);
        producerOutput.add(piece);
      } else if (&from == &progress.value().read) {
        if (plan.onConsumerOutput) plan.onConsumerOutput(piece);
      } else {
        consumerOutput.add(piece);
      }
    }
  }
  // Must come before exitStatus, as it fills in both wait values.
  reap.runNow();
  result.producerOutput = producerOutput.take();
  result.consumerOutput = consumerOutput.take();
  result.producerStatus = exitStatus(producerWait);
  result.consumerStatus = exitStatus(consumerWait);
  // Says that no write was refused, not that the consumer read everything left in the pipe.
  result.consumerTookAll = !inputRefused;
  return result;
}

}  // namespace sys
