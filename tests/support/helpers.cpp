/*
 * Implements the tests' scoped fixtures and file helpers with system calls and the standard
 * library. Each scoped class changes one thing in its constructor and undoes it in its destructor,
 * so nested ones of a kind must end in reverse order. The environment, the working directory and
 * standard error belong to the whole process, so a change is seen by all its threads.
 */
#include "helpers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>
#include <sstream>

namespace testing_support {

TempDir::TempDir() {
  const char* tmp = std::getenv("TEST_TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quilmo-test-XXXXXX";
  char* made = ::mkdtemp(pattern.data());
  path_ = made ? made : "";
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken away rights on the directory, without which its contents could not be
  // removed. Errors go to ec, since a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
  std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content, int mode) {
  // The unnamed stream is closed at the end of this statement, so the content is written out
  // before the mode changes.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  ::chmod(path.c_str(), static_cast<mode_t>(mode));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a link whose target is missing still counts as existing.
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
  if (const char* old = std::getenv(name)) {
    had_ = true;
    // Copied before the change below, which may make getenv's pointer invalid.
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
  // Keeps the real standard error open under another number, for the destructor to put back.
  saved_ = ::dup(STDERR_FILENO);
  int fd = ::open(dir_.file("log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
}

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
  // getline drops the line break and one is added back, so a last line without a break gains one.
  for (std::string line; std::getline(in, line);) out += std::regex_replace(line, stamp, "", std::regex_constants::format_first_only) + "\n";
  return out;
}

std::string maskRunTimes(const std::string& log) {
  static const std::regex took("answered --version in [0-9]+ ms");
  return std::regex_replace(log, took, "answered --version in N ms");
}

std::string fixturesDir() { return QUILMO_FIXTURES_DIR; }

}  // namespace testing_support
