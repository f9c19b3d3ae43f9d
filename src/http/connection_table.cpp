#include "http/connection_table.hpp"

#include <algorithm>

#include "port/port.hpp"

namespace http {

struct ConnectionTable::Entry {
  bool tls;
  std::function<void()> close;
  bool counted = true;
  bool idle = false;
  std::list<Entry*>::iterator idleAt{};
  size_t head = 0;
};

namespace {

// A burst this large that has mostly gone is worth the heap's trim.
constexpr size_t kBurst = 1024;

}  // namespace

ConnectionLimits defaultConnectionLimits(size_t descriptorLimit) {
  const size_t reserve = std::max<size_t>(256, descriptorLimit / 4);
  const size_t connections = descriptorLimit > reserve + 64 ? descriptorLimit - reserve : 64;
  return {std::min<size_t>(connections, 16384), std::min<size_t>(connections, 1024), size_t{32} << 20};
}

bool ConnectionTable::admit(bool tls) {
  for (;;) {
    const bool full = open_ >= limits_.connections;
    const bool tlsFull = tls && tls_ >= limits_.tls;
    if (!full && !tlsFull) return true;
    // Only a TLS connection makes room under TLS's cap; under the whole cap any does.
    auto victim = std::find_if(idle_.begin(), idle_.end(), [&](Entry* e) { return !(tlsFull && !full) || e->tls; });
    if (victim == idle_.end()) return false;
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
  if (entry->idle) idle_.erase(entry->idleAt);
  entry->idle = false;
  headTotal_ -= entry->head;
  heads_.erase(entry);
  entry->head = 0;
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

void ConnectionTable::Slot::idle(bool between) {
  Entry* e = entry_;
  if (!e->counted || e->idle == between) return;
  e->idle = between;
  if (between) e->idleAt = table_.idle_.insert(table_.idle_.end(), e);
  else table_.idle_.erase(e->idleAt);
}

void ConnectionTable::Slot::holdHead(size_t bytes) {
  Entry* e = entry_;
  if (!e->counted || e->head == bytes) return;
  table_.headTotal_ = table_.headTotal_ - e->head + bytes;
  e->head = bytes;
  if (bytes > 0) table_.heads_.insert(e);
  else table_.heads_.erase(e);
  while (table_.headTotal_ > table_.limits_.headBytes && !table_.heads_.empty()) {
    Entry* most = *std::max_element(table_.heads_.begin(), table_.heads_.end(),
                                    [](const Entry* a, const Entry* b) { return a->head < b->head; });
    table_.evict(most);
  }
}

}  // namespace http
