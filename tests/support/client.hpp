// Raw loopback clients for tests: send bytes, read answers. For one test thread at a time.
#pragma once

#include <string>

namespace testing_support {

// Connects to 127.0.0.1:port; -1 on failure.
int connectTo(int port);

// Sends all of `bytes`; false when the connection failed first.
bool sendAll(int fd, const std::string& bytes);

// Sends `bytes`, closes the sending side, and yields everything the server sends until it closes.
std::string exchangeRaw(int port, const std::string& bytes);

// Reads from `fd` until `marker` has arrived (or the peer closes); yields what was read.
std::string readUntil(int fd, const std::string& marker);

// One HTTP answer's status line, headers and body, from raw bytes.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::string header(const std::string& name) const;
};
Answer parseAnswer(const std::string& raw);

}  // namespace testing_support
