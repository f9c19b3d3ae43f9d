// Load and soak runs against a helper listening on 127.0.0.1:QUILMO_PORT (the build's) whose yt-dlp is the fake of
// tests/fixtures. Prints figures; every run is bounded in count and time.
//   soak idle N        N idle keep-alive connections held while /health keeps answering
//   soak jobs N        N concurrent jobs whose yt-dlp takes a second
//   soak serial N PID  N jobs one after another; descriptors, threads and memory of PID
//   soak abuse         a 100 MiB body, a header block just over the limit, a 1-byte-a-second client
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "client.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using testing_support::readAnswer;
using testing_support::sendAll;

constexpr int kPort = QUILMO_PORT;
// The request strings below carry this line; its own line end is included, so callers append the
// next header or the blank line directly.
const std::string kHost = "Host: 127.0.0.1:" + std::to_string(kPort) + "\r\n";

int dial(int port = kPort) { return testing_support::connectTo(port); }

// A job's answer may take as long as its job.
std::string readAnswer(int fd) { return readAnswer(fd, 600000); }

// Built from kHost, so it must stay below it: namespace-scope objects of one source file are
// initialized in the order of their definitions.
const std::string kHealth = "GET /health HTTP/1.1\r\n" + kHost + "\r\n";

// Joins the JSON by hand and escapes nothing, so video and id must hold no quote, backslash or
// control character. The body is built first because its size goes into Content-Length.
std::string jobRequest(const std::string& video, int uploadPort, const std::string& id) {
  std::string body = R"({"youtubeUrl":")" + video + R"(","uploadUrl":"http://127.0.0.1:)" + std::to_string(uploadPort) +
                     R"(/u","uploadToken":"t","jobId":")" + id + R"("})";
  return "POST /api/download-and-upload HTTP/1.1\r\n" + kHost + "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sorts its own copy, so the caller's samples keep their order. An empty set gives 0, which reads
// like a very fast result; p = 0 gives the smallest sample.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The rank is rounded down and capped at the last element: of 200 samples p 0.99 takes index
  // 198, and p 1 would give 200, one past the end, so it takes 199.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A receiver that takes every upload and answers 200; serves until the process ends.
int startReceiver() {
  // The port in sa stays 0, so the kernel picks a free one and runs never collide on a fixed
  // number.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 1024);
  // Reads back the port the kernel chose; the return value hands it to the job requests as their
  // upload port.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // Detached, as nothing stops it. The socket is already listening here, so an upload that comes
  // before the first accept waits in the backlog.
  std::thread([fd] {
    for (;;) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c] {
        std::string in;
        char buf[65536];
        // The buffer is examined before more is received, so a second request that came along with
        // the first is answered without waiting for new bytes.
        for (;;) {
          size_t end = in.find("\r\n\r\n");
          if (end != std::string::npos) {
            size_t cl = in.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". The name is matched with exactly this case,
            // and a request without it counts as having no body.
            size_t want = cl == std::string::npos ? 0 : std::strtoul(in.c_str() + cl + 16, nullptr, 10);
            // The header block ends 4 bytes past end, after the blank line. With end = 100 and a
            // body of 2000, the request is complete at 2104 bytes.
            if (in.size() >= end + 4 + want) {
              // Drops this request alone; what follows it is the start of the next one on the same
              // connection.
              in.erase(0, end + 4 + want);
              if (!sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nstored\n")) break;
              continue;
            }
          }
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          // 0 means the peer closed and a negative value an error; both end the connection's
          // thread.
          if (n <= 0) break;
          in.append(buf, static_cast<size_t>(n));
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(sa.sin_port);
}

// Gives the number after field at the start of a line of the process's status, or -1 when the
// process or the field is not there. Pass the colon too: atol then skips the blanks and stops at
// the unit, so "VmRSS:   5120 kB" gives 5120.
long procField(int pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

// Counts the entries of the process's fd directory, leaving out "." and "..". A directory that
// cannot be opened gives 0, the same as a process with no descriptors.
int openFDs(int pid) {
  int n = 0;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Opens the n connections one by one, measures /health on one more, then asks each held connection
// again. It succeeds if all n still answer.
int idle(int n) {
  std::vector<int> conns;
  for (int i = 0; i < n; ++i) {
    int fd = dial();
    // The answer is read to its end before the connection is kept, so it is idle between two
    // requests and not in the middle of one.
    if (fd < 0 || !sendAll(fd, kHealth) || readAnswer(fd, 10000).empty()) {
      std::printf("idle: connection %d failed\n", i);
      return 1;
    }
    conns.push_back(fd);
  }
  int fresh = dial();
  std::vector<double> ms;
  // Two bounds end the measurement, 5000 requests or 10 seconds, so a slow helper yields fewer
  // samples and not a longer run.
  const auto until = Clock::now() + std::chrono::seconds(10);
  for (int i = 0; i < 5000 && Clock::now() < until; ++i) {
    auto t0 = Clock::now();
    if (!sendAll(fresh, kHealth) || readAnswer(fresh, 10000).empty()) break;
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  int alive = 0;
  // A second request on the same descriptor is the test: a connection the helper dropped meanwhile
  // fails to send or gives an empty answer, and adds 0.
  for (int fd : conns) alive += sendAll(fd, kHealth) && !readAnswer(fd, 10000).empty();
  std::printf("%d idle keep-alive connections held; /health on another: %zu requests, p50 %.3f ms, p99 %.3f ms; "
              "%d of the idle connections still answer\n",
              n, ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), alive);
  for (int fd : conns) ::close(fd);
  ::close(fresh);
  return alive == n ? 0 : 1;
}

// Starts one client thread for each job, all sending uploads to one receiver, and succeeds if
// every job answers ok.
int jobs(int n) {
  int port = startReceiver();
  // Atomic because the client threads add to it at the same time.
  std::atomic<int> ok{0};
  auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      int fd = dial();
      // Adds nothing to ok, so a failed connection makes the run fail at the end.
      if (fd < 0) return;
      std::string a = sendAll(fd, jobRequest("fake:mp3=2000,sleep=1|none", port, "load-" + std::to_string(i)))
                          ? readAnswer(fd) : "";
      // The blank line is part of the pattern, so the JSON has to open the body and cannot match
      // elsewhere in the answer.
      ok += a.find("\r\n\r\n{\"ok\":true}\n") != std::string::npos;
      ::close(fd);
    });
  // The threads use ok and port by reference, so all must end before the count is read and these
  // locals go away.
  for (auto& t : threads) t.join();
  std::printf("%d concurrent jobs (yt-dlp takes 1 s each): %d answered {\"ok\":true} in %.2f s\n", n, ok.load(),
              std::chrono::duration<double>(Clock::now() - t0).count());
  return ok == n ? 0 : 1;
}

// Compares the helper's descriptors and threads before and after n jobs, to show whether a job
// leaves something behind.
int serial(int n, int pid) {
  int port = startReceiver();
  // Each job takes a new connection and closes it, so descriptors that the helper fails to release
  // add up over the count.
  auto run = [&](int count) {
    int good = 0;
    for (int i = 0; i < count; ++i) {
      int fd = dial();
      std::string a = sendAll(fd, jobRequest("fake:mp3=2000|none", port, "serial")) ? readAnswer(fd) : "";
      good += a.find("{\"ok\":true}") != std::string::npos;
      ::close(fd);
    }
    return good;
  };
  run(100);  // warm: the HTTP client's libraries are loaded by the first job
  // The baseline, taken after the warm run so that what the first jobs load once does not count as
  // growth.
  long fds0 = openFDs(pid), threads0 = procField(pid, "Threads:"), rss0 = procField(pid, "VmRSS:");
  auto t0 = Clock::now();
  int good = run(n);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  // A job's thread ends, and its connection is closed, a moment after the last answer.
  for (int i = 0; i < 100 && (procField(pid, "Threads:") > threads0 || openFDs(pid) > fds0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Read after the wait above, which gives up after 100 rounds of 10 ms; a count still too high
  // then is taken as growth.
  long fds1 = openFDs(pid), threads1 = procField(pid, "Threads:"), rss1 = procField(pid, "VmRSS:");
  std::printf("%d jobs one after another: %d ok in %.1f s (%.1f ms a job)\n", n, good, secs, 1000 * secs / n);
  std::printf("  open descriptors %ld -> %ld, threads %ld -> %ld, resident memory %.1f -> %.1f MiB\n", fds0, fds1,
              threads0, threads1, rss0 / 1024.0, rss1 / 1024.0);
  // Memory is printed but does not decide the result, while one extra descriptor or thread does.
  return good == n && fds1 <= fds0 && threads1 <= threads0 ? 0 : 1;
}

// Times one request on a new connection, or gives -1 if it fails. The clock starts after dial, so
// connecting is not part of the figure.
double healthMs() {
  int fd = dial();
  auto t0 = Clock::now();
  bool ok = sendAll(fd, kHealth) && !readAnswer(fd, 10000).empty();
  ::close(fd);
  return ok ? std::chrono::duration<double, std::milli>(Clock::now() - t0).count() : -1;
}

// Runs its three cases in turn and counts failures, so one that fails does not keep the next from
// running.
int abuse() {
  int failures = 0;
  {  // 100 MiB of JSON: decoded, and refused for its missing fields
    std::string body = "{\"x\":\"" + std::string(100 << 20, 'a') + "\"}";
    int fd = dial();
    auto t0 = Clock::now();
    std::string head = "POST /api/download-and-upload HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    // Sends from its own thread while this one reads, so an answer that comes before the whole
    // body is sent does not leave both sides waiting. The join has to come before the close, as
    // the writer uses fd until then.
    std::thread writer([&] { sendAll(fd, head + body); });
    std::string a = readAnswer(fd);
    writer.join();
    ::close(fd);
    bool ok = a.find("Missing youtubeUrl") != std::string::npos;
    failures += !ok;
    std::printf("100 MiB JSON body: %s in %.2f s; /health then %.2f ms\n", ok ? "400 Missing …" : "UNEXPECTED",
                std::chrono::duration<double>(Clock::now() - t0).count(), healthMs());
  }
  {  // a header block one byte over the limit
    std::string req = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    // The fill brings the whole block to 1052673 bytes: what req already holds, the fill, and the
    // 4 bytes of the closing line ends, which is why 4 is taken off and 1 added.
    req += std::string(1052672 - req.size() - 4 + 1, 'f') + "\r\n\r\n";
    int fd = dial();
    sendAll(fd, req);
    std::string a = readAnswer(fd, 10000);
    ::close(fd);
    bool ok = a.rfind("HTTP/1.1 431", 0) == 0;
    failures += !ok;
    std::printf("header block just over the limit: %s\n", ok ? "431" : "UNEXPECTED");
  }
  {  // one byte a second for 5 s, while others are served
    int slow = dial();
    std::string req = kHealth;
    std::vector<double> ms;
    // Sends the first 5 bytes of the request singly; the rest goes out at once below, from offset
    // 5.
    for (size_t i = 0; i < 5; ++i) {
      ::send(slow, &req[i], 1, MSG_NOSIGNAL);
      auto next = Clock::now() + std::chrono::seconds(1);
      // Fills the second between two bytes with /health requests on other connections, about 50 ms
      // apart.
      while (Clock::now() < next) {
        ms.push_back(healthMs());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    sendAll(slow, req.substr(5));
    bool answered = !readAnswer(slow, 10000).empty();
    ::close(slow);
    // The 0 percentile is the smallest sample, so a single failed request, recorded as -1, fails
    // the case.
    bool ok = answered && percentile(ms, 0) >= 0;
    failures += !ok;
    std::printf("a client sending 1 byte a second: others served meanwhile (%zu requests, p99 %.3f ms), the slow one %s\n",
                ms.size(), percentile(ms, 0.99), answered ? "answered at the end" : "NOT answered");
  }
  return failures ? 1 : 0;
}

}  // namespace

// Exits with 0 if the run met its expectations, 1 if not, and 2 for a wrong call, which includes
// serial without a PID. A count that is no number becomes 0.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "idle") return idle(n);
  if (mode == "jobs") return jobs(n);
  if (mode == "serial" && argc > 3) return serial(n, std::atoi(argv[3]));
  if (mode == "abuse") return abuse();
  std::fprintf(stderr, "usage: soak idle N | jobs N | serial N PID | abuse\n");
  return 2;
}
