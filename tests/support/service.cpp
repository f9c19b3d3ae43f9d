/*
 * Runs the service binary as a child whose output flows through one pipe into an in-memory log.
 * The constructor forks and starts a reader thread; that thread appends under the mutex and wakes
 * the waits, which search the log for the lines that mark progress. Tests wait for the listening
 * state, send requests over fresh connections, and read the exit status or let the destructor kill
 * the child.
 */
#include "service.hpp"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "client.hpp"

extern char** environ;

namespace testing_support {

ServiceProcess::ServiceProcess(const std::string& binary, const std::vector<std::string>& env,
                               const std::vector<std::string>& args) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string var = *e;
    bool replaced = false;
    // The names are compared with their "=", so an entry "PATH=/x" replaces "PATH=/bin" but leaves
    // "PATHEXT=1" alone.
    for (const std::string& o : env)
      if (var.substr(0, var.find('=') + 1) == o.substr(0, o.find('=') + 1)) replaced = true;
    if (!replaced) vars.push_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  // The pointers lead into the strings of vars, which must not change from here until execve. Both
  // arrays are built before the fork, so the child allocates nothing.
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) return;
  std::vector<std::string> words{binary};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    // The service must not outlive a test that is killed (a time-out, a sanitizer's abort).
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    // A parent that died between fork and prctl would send no death signal any more; the changed
    // parent pid shows that case.
    if (::getppid() != parent) ::_exit(127);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execve(binary.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  logFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      // Read outside the lock, so that log() and the waits go on while the service is silent. The
      // read yields 0 once the last write end of the pipe is closed.
      ssize_t n = ::read(logFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      log_.append(buf, static_cast<size_t>(n));
      grew_.notify_all();
    }
  });
}

ServiceProcess::~ServiceProcess() {
  // After waitExit has reaped the child its pid may belong to another process, so it must not be
  // signalled.
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // The child must be dead before the join, as its open pipe end keeps the reader in read; the
  // descriptor is closed only when nobody reads it.
  reader_.join();
  ::close(logFd_);
}

std::string ServiceProcess::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

bool ServiceProcess::waitForLog(const std::string& text, int ms) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The whole log is searched before the first wait too, so text that came earlier counts at once.
  return grew_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return log_.find(text) != std::string::npos; });
}

bool ServiceProcess::waitListening(int ms) const {
  if (!waitForLog("Listening on 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\n", ms)) return false;
  // Start-up ends with the TLS listener's line, open or closed.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // This wait has its own `ms`, so the two together can take twice that, and the connection
    // attempts below come on top.
    if (!grew_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
          return log_.find("Listening for TLS on ") != std::string::npos ||
                 log_.find("TLS listener closed: ") != std::string::npos;
        }))
      return false;
  }
  // The line comes just before the listener opens.
  for (int i = 0; i < 400; ++i) {
    int fd = connectTo(kServicePort);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Polls every 5 ms, ms / 5 times, so an `ms` under 5 never looks. A death by signal yields 128
// plus its number, 137 for SIGKILL.
int ServiceProcess::waitExit(int ms) {
  for (int i = 0; i < ms / 5; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return -1;
}

std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) {
  // The service's own Host, unless the test names another.
  bool host = false;
  for (const std::string& h : headers) host = host || (h.size() >= 5 && strncasecmp(h.c_str(), "Host:", 5) == 0);
  std::string raw = method + " " + path + " HTTP/1.1\r\n" + (host ? "" : "Host: 127.0.0.1:" QUILMO_TEST_PORT_TEXT "\r\n") +
                    "Connection: close\r\n";
  for (const std::string& h : headers) raw += h + "\r\n";
  // Sent for an empty body too, as "Content-Length: 0".
  raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  return exchangeRaw(kServicePort, raw);
}

}  // namespace testing_support
