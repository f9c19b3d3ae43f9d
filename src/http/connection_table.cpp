/*
 * Caps open connections, TLS connections and held request bytes by closing connections already
 * counted. admit only makes room; constructing a Slot takes the place. Waiting slots form a list,
 * longest wait first, from which admit picks victims, while hold evicts the largest holder,
 * waiting or not.
 */
#include "http/connection_table.hpp"

#include <algorithm>

#include "port/port.hpp"

namespace http {

namespace {

// A burst this large that has mostly gone is worth the heap's trim.
constexpr size_t kBurst = 1024;

}  // namespace

ConnectionLimits defaultConnectionLimits(size_t descriptorLimit) {
  // With 1024 descriptors, 256 stay in reserve and both caps are 768; with 65536, the caps are
  // 16384 and 4096.
  const size_t reserve = std::max<size_t>(256, descriptorLimit / 4);
  const size_t connections = descriptorLimit > reserve + 64 ? descriptorLimit - reserve : 64;
  return {std::min<size_t>(connections, 16384), std::min<size_t>(connections, 4096), size_t{32} << 20, kRequestTime};
}

bool ConnectionTable::admit(bool tls) {
  for (;;) {
    const bool full = open_ >= limits_.connections;
    const bool tlsFull = tls && tls_ >= limits_.tls;
    if (!full && !tlsFull) return true;
    // Only a TLS connection makes room under TLS's cap; under the whole cap any does.
    Slot* victim = oldest_;
    while (victim && tlsFull && !full && !victim->tls_) victim = victim->next_;
    if (!victim) return false;
    evict(victim);
  }
}

// Forgetting first settles the totals before close_ runs, and makes the slot's later destruction a
// no-op here.
void ConnectionTable::evict(Slot* slot) {
  forget(slot);
  slot->close_();
}

void ConnectionTable::unlink(Slot* slot) {
  (slot->prev_ ? slot->prev_->next_ : oldest_) = slot->next_;
  (slot->next_ ? slot->next_->prev_ : newest_) = slot->prev_;
  slot->prev_ = slot->next_ = nullptr;
  slot->waiting_ = false;
}

void ConnectionTable::forget(Slot* slot) {
  if (!slot->counted_) return;
  slot->counted_ = false;
  --open_;
  if (slot->tls_) --tls_;
  if (slot->waiting_) unlink(slot);
  held_ -= slot->held_;
  holders_.erase(slot);
  slot->held_ = 0;
  // A peak of 3000 trims at 1500 open, then again at 750; resetting the peak keeps further closes
  // from each trimming.
  if (peak_ >= kBurst && open_ <= peak_ / 2) {
    port::releaseFreeMemory();
    peak_ = open_;
  }
}

ConnectionTable::Slot::Slot(ConnectionTable& table, bool tls, std::function<void()> close)
    : table_(table), close_(std::move(close)), tls_(tls) {
  ++table_.open_;
  if (tls) ++table_.tls_;
  table_.peak_ = std::max(table_.peak_, table_.open_);
}

ConnectionTable::Slot::~Slot() { table_.forget(this); }

void ConnectionTable::Slot::waiting(bool yes) {
  // Repeating true keeps the slot's place in the queue, and an evicted slot can't rejoin.
  if (!counted_ || waiting_ == yes) return;
  if (!yes) return table_.unlink(this);
  waiting_ = true;
  prev_ = table_.newest_;
  (prev_ ? prev_->next_ : table_.oldest_) = this;
  table_.newest_ = this;
}

void ConnectionTable::Slot::hold(size_t bytes) {
  if (!counted_ || held_ == bytes) return;
  table_.held_ = table_.held_ - held_ + bytes;
  held_ = bytes;
  if (bytes > 0) table_.holders_.insert(this);
  else table_.holders_.erase(this);
  // The caller's own slot may be the largest, so its close_ can run before hold returns.
  while (table_.held_ > table_.limits_.requestBytes && !table_.holders_.empty()) {
    Slot* most = *std::max_element(table_.holders_.begin(), table_.holders_.end(),
                                   [](const Slot* a, const Slot* b) { return a->held_ < b->held_; });
    table_.evict(most);
  }
}

}  // namespace http
