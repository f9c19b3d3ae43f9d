/*
 * Gives tests scoped changes to process-wide state, small file helpers, log clean-up and a memory
 * measurement. The scoped classes save the old state in the constructor and put it back in the
 * destructor, so nested ones undo in reverse order. LogCapture builds on the rest: its log lies in
 * a TempDir, is read with readFile() and is stripped of times by stripLogTimes(). peakGrowthKiB()
 * forks a child to run the body and gets the figure back as text through a pipe.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <sstream>

namespace testing_support {

TempDir::TempDir() {
  // An empty TEST_TMPDIR counts as unset.
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilmo-test-XXXXXX";
  // mkdtemp() replaces the X's in place, so it needs a writable buffer.
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away the directory's own permissions, which would stop the removal. The
  // error_code forms report failure without throwing out of the destructor.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  // The temporary stream is flushed and closed at the end of this statement, before the mode is
  // set. chmod() ignores the umask, so the file gets exactly `mode`.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened reads as "", just like an empty one.
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat() does not follow links, so a dangling symlink exists here.
  return ::lstat(path.c_str(), &st) == 0;
}

unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before setenv() can overwrite it; `had_` tells a variable set to ""
  // from one not set.
  if (const char* old = std::getenv(name)) {
    had_ = true;
    old_ = old;
  }
  if (value) ::setenv(name, value, 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedCwd::ScopedCwd(const std::string& dir) {
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) ADD_FAILURE() << "getcwd: " << std::strerror(errno);
  old_ = buf;
  if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir << ": " << std::strerror(errno);
}

ScopedCwd::~ScopedCwd() {
  if (::chdir(old_.c_str()) != 0) ADD_FAILURE() << "chdir " << old_ << ": " << std::strerror(errno);
}

LogCapture::LogCapture() {
  saved_ = ::dup(STDERR_FILENO);
  // With O_APPEND each write lands at the file's current end, also from child processes that
  // inherit standard error.
  int fd = ::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

// Standard error is put back before `dir_`, a member, is destroyed and its log file removed.
LogCapture::~LogCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

std::string LogCapture::text() const { return readFile(dir_.file("log")); }

std::string LogCapture::messages() const { return stripLogTimes(text()); }

std::string stripLogTimes(const std::string& log) {
  static const std::regex stamp("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ");
  std::string out;
  std::istringstream in(log);
  // Works line by line, so a last line without a newline gains one. "2024/01/02 03:04:05 ready"
  // becomes "ready"; a line without the stamp stays as it is.
  for (std::string line; std::getline(in, line);) out += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only) + "\n";
  return out;
}

std::string maskRunTimes(const std::string& log) {
  static const std::regex took("answered --version in [0-9]+ ms");
  return std::regex_replace(log, took, "answered --version in N ms");
}

std::string fixturesDir() { return QUILMO_FIXTURES_DIR; }

namespace {

long peakKiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
  // For example, 10485760 bytes give 10240 KiB.
  return static_cast<long>(usage.ru_maxrss / 1024);  // bytes there
#else
  return static_cast<long>(usage.ru_maxrss);
#endif
}

}  // namespace

// The __SANITIZE macros and __has_feature are different compilers' ways to tell. The latter sits
// in a nested #if because a compiler lacking it could not parse the expression.
bool peakMemoryMeasurable() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(QUILMO_UNDER_EMULATOR)
  return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return false;
#else
  return true;
#endif
#else
  return true;
#endif
}

long peakGrowthKiB(const std::function<void()>& body, int limitSeconds) {
  if (!peakMemoryMeasurable()) {
    body();
    return 0;
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    ::close(fds[0]);
    // The peak never falls, so only the rise counts: 5000 before and 9000 after send "4000".
    const long before = peakKiB();
    body();
    const std::string grew = std::to_string(peakKiB() - before);
    (void)!::write(fds[1], grew.data(), grew.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string text;
  char buf[64];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
  // Ends at end of file, at the deadline or at 32 characters. End of file can come only because
  // the parent closed its own write end above.
  for (bool open = true; open && text.size() < 32;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fds[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) break;
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) text.append(buf, static_cast<size_t>(n));
    else if (n == 0 || errno != EINTR) open = false;
  }
  ::close(fds[0]);
  // No growth still sends "0", so empty text means that no figure came.
  const bool ended = !text.empty();
  if (!ended) ::kill(pid, SIGKILL);  // still running (or dead without a word): ended by its pid
  int status = 0;
  // Reaps the child in either case, so that no zombie stays behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    ADD_FAILURE() << "the measured child did not end well within " << limitSeconds << " s";
    return -1;
  }
  return std::atol(text.c_str());
}

}  // namespace testing_support
