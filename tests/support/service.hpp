// The built service run as a child process for end-to-end tests, its log collected from
// standard error. Ended by its own pid (SIGKILL) on destruction. For one test thread.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The ports the test builds of the service listen on and the tests' release host serves on, as
// the build sets them (QUILMO_TEST_PORT, QUILMO_TEST_TLS_PORT and QUILMO_TEST_RELEASE_PORT); the
// ..._TEXT forms are literals, to be joined with others.
inline constexpr int kServicePort = QUILMO_TEST_PORT;
inline constexpr int kServiceTLSPort = QUILMO_TEST_TLS_PORT;
inline constexpr int kReleasePort = QUILMO_TEST_RELEASE_PORT;
#define QUILMO_TEST_LITERAL_(x) #x
#define QUILMO_TEST_LITERAL(x) QUILMO_TEST_LITERAL_(x)
#define QUILMO_TEST_PORT_TEXT QUILMO_TEST_LITERAL(QUILMO_TEST_PORT)
#define QUILMO_TEST_TLS_PORT_TEXT QUILMO_TEST_LITERAL(QUILMO_TEST_TLS_PORT)
#define QUILMO_TEST_RELEASE_PORT_TEXT QUILMO_TEST_LITERAL(QUILMO_TEST_RELEASE_PORT)

class ServiceProcess {
 public:
  // Starts `binary` with `args` and the test's environment plus `env` ("NAME=value" entries
  // replace); its standard output and standard error are its log.
  ServiceProcess(const std::string& binary, const std::vector<std::string>& env,
                 const std::vector<std::string>& args = {});
  ~ServiceProcess();

  pid_t pid() const { return pid_; }
  std::string log() const;
  // Waits up to `ms` until the log holds `text`.
  bool waitForLog(const std::string& text, int ms) const;
  // Waits until the log says it listens and a connection is accepted.
  bool waitListening(int ms) const;
  // Waits up to `ms` for the process to end; yields its exit status, or -1.
  int waitExit(int ms);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int logFd_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  mutable std::condition_variable grew_;
  std::string log_;
};

// One HTTP request to the service on its port, with Host 127.0.0.1:PORT unless `headers` name
// one; yields the raw answer.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers = {});

}  // namespace testing_support
