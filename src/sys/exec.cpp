#include "sys/exec.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "base/path.hpp"
#include "base/scope_guard.hpp"
#include "base/unique_fd.hpp"
#include "port/port.hpp"
#include "port/stop.hpp"

extern char** environ;

namespace sys {
namespace {

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

}  // namespace

base::Status exitStatus(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return base::errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalName(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return base::Status(std::move(text));
  }
  return base::errorf("exit status {}", status);
}

bool isExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0) return true;
  if (errno == ENOSYS || errno == EPERM) return (st.st_mode & 0111) != 0;
  return false;
}

std::vector<std::string> searchPath() {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  std::vector<std::string> dirs;
  for (size_t start = 0; !path.empty() && start <= path.size();) {
    size_t colon = std::min(path.find(':', start), path.size());
    std::string_view dir = path.substr(start, colon - start);
    start = colon + 1;
    dirs.emplace_back(dir.empty() ? "." : dir);
  }
  return dirs;
}

base::Result<std::string> programToRun(const std::string& name) {
  return name.find('/') != std::string::npos ? base::Result<std::string>(name) : lookPath(name);
}

base::Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    return base::errorf("exec: \"{}\": executable file not found in $PATH", name);
  }
  for (const std::string& dir : searchPath()) {
    std::string candidate = base::joinPath({dir, name});
    if (!isExecutable(candidate)) continue;
    if (candidate.front() != '/') {
      return base::errorf("exec: \"{}\": cannot run executable found relative to current directory",
                          name);
    }
    return candidate;
  }
  return base::errorf("exec: \"{}\": executable file not found in $PATH", name);
}

namespace {

// The service's environment with `changes` ("NAME=value") in place of the variables they name.
std::vector<char*> childEnvironment(const std::vector<std::string>& changes) {
  std::vector<char*> env;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('=') + 1);
    bool replaced = !name.empty() && std::any_of(changes.begin(), changes.end(), [&](const std::string& change) {
      return change.compare(0, name.size(), name) == 0;
    });
    if (!replaced) env.push_back(*e);  // an entry without "=" is passed on as it is
  }
  for (const std::string& change : changes) env.push_back(const_cast<char*>(change.c_str()));
  env.push_back(nullptr);
  return env;
}

}  // namespace

void KeptOutput::add(std::string_view piece) {
  if (head_.size() < kKeptHeadBytes) {
    const size_t n = std::min(piece.size(), kKeptHeadBytes - head_.size());
    head_.append(piece.substr(0, n));
    piece.remove_prefix(n);
  }
  if (piece.empty()) return;
  tail_.append(piece);
  if (tail_.size() >= 2 * kKeptTailBytes) trimTail();  // trimmed in bulk, not at every piece
}

std::string KeptOutput::take() {
  trimTail();
  if (leftOut_ == 0) return head_ + tail_;  // all of it, as written
  // No half line where a line's end lies within the kept bytes.
  if (const size_t end = head_.rfind('\n'); end != std::string::npos && end + 1 < head_.size()) {
    leftOut_ += head_.size() - end - 1;
    head_.resize(end + 1);
  }
  if (const size_t end = tail_.find('\n'); !tailAtLineStart_ && end != std::string::npos && end + 1 < tail_.size()) {
    leftOut_ += end + 1;
    tail_.erase(0, end + 1);
  }
  std::string out = std::move(head_);
  if (!out.empty() && out.back() != '\n') out.push_back('\n');
  out += fmt::format("[... {} bytes of output left out ...]\n", leftOut_);
  out += tail_;
  return out;
}

void KeptOutput::trimTail() {
  if (tail_.size() <= kKeptTailBytes) return;
  const size_t cut = tail_.size() - kKeptTailBytes;
  tailAtLineStart_ = tail_[cut - 1] == '\n';
  leftOut_ += cut;
  tail_.erase(0, cut);
}

// The child gets no descriptor beyond its three: libraries leave theirs inheritable (libcurl's
// internal socket pairs among them), and a child would hold another job's connection until it ends.
base::Result<pid_t> spawnChild(const std::string& program, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, ChildFds fds, bool ownGroup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  base::ScopeGuard freeActions([&] { posix_spawn_file_actions_destroy(&actions); });
  if (fds.in < 0) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, fds.in, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds.out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds.err, STDERR_FILENO);

  // The service ignores SIGPIPE; the child starts with the default action.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  base::ScopeGuard freeAttr([&] { posix_spawnattr_destroy(&attr); });
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // Nor does it inherit what the spawning thread blocks (the service's stop signals).
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);  // its own group, which a cancellation ends whole
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  port::inheritOnlyNamedDescriptors(&actions, &flags);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  std::vector<char*> envp = env.empty() ? std::vector<char*>() : childEnvironment(env);
  if (int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env.empty() ? environ : envp.data());
      rc != 0)
    return base::errorf("fork/exec {}: {}", program, base::errnoText(rc));
  return pid;
}

namespace {

void keep(KeptOutput& output, const OutputSink& onOutput, const char* buf, ssize_t n) {
  const std::string_view piece(buf, static_cast<size_t>(n));
  if (onOutput) onOutput(piece);
  output.add(piece);
}

// Keeps what arrives on `fd` until its end.
void readAll(int fd, KeptOutput& output, const OutputSink& onOutput) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) keep(output, onOutput, buf, n);
    else if (n == 0 || errno != EINTR) return;
  }
}

// What a stop request does to a run's process group: the polite signal.
struct TerminateGroup {
  pid_t group;
  void operator()() const { ::kill(-group, SIGTERM); }
};

// readAll for a run that may be stopped: once stopped (and the group sent SIGTERM), the group
// gets SIGKILL when it has not ended within the grace time.
void readAllUntilEnded(int fd, KeptOutput& output, const port::StopToken& stop, pid_t group,
                       const OutputSink& onOutput) {
  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> cancelledAt;
  bool killed = false;
  char buf[16384];
  for (;;) {
    if (!cancelledAt && stop.stop_requested()) cancelledAt = Clock::now();
    if (cancelledAt && !killed && Clock::now() - *cancelledAt >= kTerminateGrace) {
      ::kill(-group, SIGKILL);
      killed = true;
    }
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 50);
    if (ready < 0 && errno != EINTR) return;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) keep(output, onOutput, buf, n);
    else if (n == 0 || errno != EINTR) return;
  }
}

}  // namespace

RunResult runCombined(const std::vector<std::string>& argv, const std::vector<std::string>& env, port::StopToken stop,
                      const OutputSink& onOutput) {
  const bool stoppable = stop.stop_possible();
  RunResult result;
  auto program = programToRun(argv.at(0));
  if (!program.ok()) {
    result.status = program.status();
    return result;
  }
  int fds[2];
  if (!port::openPipe(fds)) {
    result.status = base::errorf("fork/exec {}: {}", program.value(), base::errnoText(errno));
    return result;
  }
  base::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  auto pid = spawnChild(program.value(), argv, env, {-1, writeEnd.get(), writeEnd.get()}, stoppable);
  writeEnd.reset();
  if (!pid.ok()) {
    result.status = pid.status();
    return result;
  }

  // The child is reaped on every way out; its pipe is closed first, so that a child still
  // writing ends (broken pipe) instead of blocking the wait. The stop callback goes before the
  // reap (its removal waits for a call under way), so that no reused id is ever signalled; it
  // runs at once where the stop was requested already.
  int status = 0;
  std::optional<port::StopCallback<TerminateGroup>> onStop;
  if (stoppable) onStop.emplace(stop, TerminateGroup{pid.value()});
  base::ScopeGuard reap([&] {
    onStop.reset();
    readEnd.reset();
    while (::waitpid(pid.value(), &status, 0) < 0 && errno == EINTR) {
    }
  });
  KeptOutput output;
  if (stoppable) readAllUntilEnded(readEnd.get(), output, stop, pid.value(), onOutput);
  else readAll(readEnd.get(), output, onOutput);
  reap.runNow();
  result.output = output.take();
  result.status = exitStatus(status);
  return result;
}

}  // namespace sys
