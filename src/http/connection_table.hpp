// The loop's account of its connections: how many are open (the TLS ones apart), which wait on
// their clients (the longest waiting first), and how many bytes of requests still arriving each
// holds. It keeps them within ConnectionLimits the way nginx treats its reusable connections: at
// the cap the connection that has waited on its client longest, idle between requests or with a
// request read on the loop still unfinished, is closed for a new one, never one whose request is
// being served or answered; past the budget for unfinished requests the connection holding the
// most is closed. After a burst it gives the heap's free memory back. The loop's thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <unordered_set>

namespace http {

// How long a request read on the loop may take: its head from when the first part of it has
// arrived to its end, and then its body (one read for its handler, or one dropped after the
// answer) from the head's end to its own, as nginx's client_header_timeout and
// client_body_timeout default to. Past it the connection closes.
inline constexpr std::chrono::milliseconds kRequestTime{60000};

struct ConnectionLimits {
  size_t connections;   // open at once, plain and TLS together
  size_t tls;           // TLS ones among them: each holds about 18.5 KiB idle, a record's buffers when busy
  size_t requestBytes;  // of requests not yet whole read on the loop (heads, bodies), across all connections
  std::chrono::milliseconds requestTime = kRequestTime;
};

// From the descriptor limit: all but a reserve (a quarter, and at least 256) for jobs, their
// children, their downloads and uploads, at most 16,384; TLS ones at most 4,096; 32 MiB of
// unfinished requests; kRequestTime.
ConnectionLimits defaultConnectionLimits(size_t descriptorLimit);

class ConnectionTable {
 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Whether a new connection may open. At a cap, the connection waiting on its client longest (a
  // TLS one where TLS's cap is the one reached) is closed to make room; false where none waits.
  bool admit(bool tls);

  // One connection's place in the table, from its start to its end; held in the connection,
  // with no storage of its own elsewhere (an idle connection stays small).
  class Slot {
   public:
    // `close` ends the connection when the table must (it is then no longer counted).
    Slot(ConnectionTable& table, bool tls, std::function<void()> close);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Whether the connection waits on its client: for a request, or for the rest of one read
    // on the loop. It keeps its place among the waiting until it stops waiting.
    void waiting(bool yes);
    // The bytes it holds now of a request read on the loop not yet whole (0 once it is). Past
    // the budget this closes the connection holding the most, which may be this one.
    void hold(size_t bytes);

   private:
    friend class ConnectionTable;
    ConnectionTable& table_;
    std::function<void()> close_;
    Slot* prev_ = nullptr;  // among the waiting
    Slot* next_ = nullptr;
    size_t held_ = 0;
    bool tls_;
    bool counted_ = true;
    bool waiting_ = false;
  };

  size_t open() const { return open_; }
  const ConnectionLimits& limits() const { return limits_; }

 private:
  void evict(Slot* slot);
  void forget(Slot* slot);
  void unlink(Slot* slot);

  const ConnectionLimits limits_;
  Slot* oldest_ = nullptr;  // the waiting, a list from the longest waiting
  Slot* newest_ = nullptr;
  std::unordered_set<Slot*> holders_;
  size_t open_ = 0, tls_ = 0, held_ = 0, peak_ = 0;
};

}  // namespace http
