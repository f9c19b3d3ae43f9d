// The loop's account of its connections: how many are open (the TLS ones apart), which wait idle
// between requests (the longest first), and how many bytes of unfinished heads each holds. It
// keeps them within ConnectionLimits the way nginx treats its reusable connections: at the cap
// the connection idle longest is closed for a new one, never one in the middle of a request or
// answer; past the heads' budget the connection holding the most is closed. After a burst it
// gives the heap's free memory back. The loop's thread only.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <unordered_set>

namespace http {

struct ConnectionLimits {
  size_t connections;  // open at once, plain and TLS together
  size_t tls;          // TLS ones among them: each holds over 70 KiB
  size_t headBytes;    // of heads not yet whole, across all connections
};

// From the descriptor limit: all but a reserve (a quarter, and at least 256) for jobs, their
// children, their downloads and uploads, at most 16,384; TLS ones at most 1,024; 32 MiB of
// unfinished heads.
ConnectionLimits defaultConnectionLimits(size_t descriptorLimit);

class ConnectionTable {
  struct Entry;

 public:
  explicit ConnectionTable(ConnectionLimits limits) : limits_(limits) {}
  ConnectionTable(const ConnectionTable&) = delete;
  ConnectionTable& operator=(const ConnectionTable&) = delete;

  // Whether a new connection may open. At a cap, the connection idle longest (a TLS one where
  // TLS's cap is the one reached) is closed to make room; false where none is idle.
  bool admit(bool tls);

  // One connection's place in the table, from its start to its end.
  class Slot {
   public:
    // `close` ends the connection when the table must (it is then no longer counted).
    Slot(ConnectionTable& table, bool tls, std::function<void()> close);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    // Whether the connection now waits for a request with nothing of it read.
    void idle(bool between);
    // The bytes of an unfinished head it holds now (0 once the head is whole).
    void holdHead(size_t bytes);

   private:
    ConnectionTable& table_;
    Entry* entry_;
  };

  size_t open() const { return open_; }

 private:
  void evict(Entry* entry);
  void forget(Entry* entry);

  const ConnectionLimits limits_;
  std::list<Entry*> idle_;  // the longest idle first
  std::unordered_set<Entry*> heads_;
  size_t open_ = 0, tls_ = 0, headTotal_ = 0, peak_ = 0;
};

}  // namespace http
