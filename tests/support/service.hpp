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

// The address every service process listens on.
inline constexpr int kServicePort = 58734;

class ServiceProcess {
 public:
  // Starts `binary` with the test's environment plus `env` ("NAME=value" entries replace).
  ServiceProcess(const std::string& binary, const std::vector<std::string>& env);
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

// One HTTP request to the service on its port, with Host 127.0.0.1:58734 unless `headers` name
// one; yields the raw answer.
std::string request(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers = {});

}  // namespace testing_support
