/*
 * Keeps the totals behind admission and eviction. A Slot adds its Entry to them when constructed;
 * waiting() and hold() then move it in and out of the waiting list and the holder set. Eviction
 * and destruction both go through forget(), which takes the entry's share back once. An evicted
 * Entry stays allocated until its Slot dies, and calls on it then change nothing.
 */
#include "http/connection_table.hpp"

#include <algorithm>

#include "port/port.hpp"

namespace http {

struct ConnectionTable::Entry {
  bool tls;
  std::function<void()> close;
  bool counted = true;
  bool waiting = false;
  // Valid only while `waiting` is true; it lets the entry be unlinked without a search of the
  // list.
  std::list<Entry*>::iterator waitingAt{};
  size_t held = 0;
};

namespace {

// A burst this large that has mostly gone is worth the heap's trim.
constexpr size_t kBurst = 1024;

}  // namespace

ConnectionLimits defaultConnectionLimits(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(256, descriptorLimit / 4);
  // A limit of 1024 keeps 256 back and gives 768. At 300 only 44 would be left, so the floor of 64
  // holds; the comparison also keeps the unsigned subtraction from wrapping.
  const size_t connections = descriptorLimit > reserve + 64 ? descriptorLimit - reserve : 64;
  return {std::min<size_t>(connections, 16384), std::min<size_t>(connections, 1024), size_t{32} << 20, kRequestTime};
}

bool ConnectionTable::admit(bool tls) {
  // Each pass uncounts one entry, so the loop ends. With both caps reached, the first pass may
  // close a plain connection and the next a TLS one.
  for (;;) {
    const bool full = open_ >= limits_.connections;
    const bool tlsFull = tls && tls_ >= limits_.tls;
    if (!full && !tlsFull) return true;
    // Only a TLS connection makes room under TLS's cap; under the whole cap any does.
    auto victim = std::find_if(waiting_.begin(), waiting_.end(), [&](Entry* e) { return !(tlsFull && !full) || e->tls; });
    if (victim == waiting_.end()) return false;
    evict(*victim);
  }
}

void ConnectionTable::evict(Entry* entry) {
  forget(entry);
  entry->close();
}

void ConnectionTable::forget(Entry* entry) {
  if (!entry->counted) return;
  entry->counted = false;
  --open_;
  if (entry->tls) --tls_;
  if (entry->waiting) waiting_.erase(entry->waitingAt);
  entry->waiting = false;
  held_ -= entry->held;
  holders_.erase(entry);
  entry->held = 0;
  // With a peak of 2000, the drop to 1000 trims and sets the peak to 1000; that is under kBurst,
  // so no further trim comes until 1024 are open again.
  if (peak_ >= kBurst && open_ <= peak_ / 2) {
    port::releaseFreeMemory();
    peak_ = open_;
  }
}

ConnectionTable::Slot::Slot(ConnectionTable& table, bool tls, std::function<void()> close)
    : table_(table), entry_(new Entry{tls, std::move(close)}) {
  ++table_.open_;
  if (tls) ++table_.tls_;
  table_.peak_ = std::max(table_.peak_, table_.open_);
}

ConnectionTable::Slot::~Slot() {
  table_.forget(entry_);
  delete entry_;
}

void ConnectionTable::Slot::waiting(bool yes) {
  Entry* e = entry_;
  if (!e->counted || e->waiting == yes) return;
  e->waiting = yes;
  if (yes) e->waitingAt = table_.waiting_.insert(table_.waiting_.end(), e);
  else table_.waiting_.erase(e->waitingAt);
}

void ConnectionTable::Slot::hold(size_t bytes) {
  Entry* e = entry_;
  if (!e->counted || e->held == bytes) return;
  table_.held_ = table_.held_ - e->held + bytes;
  e->held = bytes;
  if (bytes > 0) table_.holders_.insert(e);
  else table_.holders_.erase(e);
  // evict() takes the entry out of holders_ and its bytes out of held_, so each pass makes
  // progress.
  while (table_.held_ > table_.limits_.requestBytes && !table_.holders_.empty()) {
    Entry* most = *std::max_element(table_.holders_.begin(), table_.holders_.end(),
                                    [](const Entry* a, const Entry* b) { return a->held < b->held; });
    table_.evict(most);
  }
}

}  // namespace http
