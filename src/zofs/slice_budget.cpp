/*
 * Keeps weak references to slice buffers in order of use and picks the ones to give up when a new
 * one must fit. Admit first recounts through Used, whose Sweep drops entries their node no longer
 * maps, then hands the victims to the caller as strong references. Touch, Pin and Unpin do nothing
 * for a buffer without an entry.
 */
#include "zofs/slice_budget.h"

#include <algorithm>

namespace zofs {

std::list<SliceBudget::Entry>::iterator SliceBudget::Find(const buf::Zobuf* buffer) {
  // A freed buffer's address can be reused, so an expired entry with the same key must not match.
  return std::find_if(lru_.begin(), lru_.end(),
                      [&](const Entry& e) { return e.key == buffer && !e.buffer.expired(); });
}

void SliceBudget::Sweep() {
  std::erase_if(lru_, [](const Entry& e) {
    auto node = e.node.lock();
    auto buffer = e.buffer.lock();
    if (!node || !buffer) return true;
    auto it = node->bufmap.find(e.slice);
    return it == node->bufmap.end() || it->second != buffer;
  });
}

size_t SliceBudget::Used() {
  Sweep();
  size_t used = 0;
  for (const Entry& e : lru_) used += e.bytes;
  return used;
}

bool SliceBudget::Admit(const NodePtr& node, int64_t slice, const std::shared_ptr<buf::Zobuf>& buffer,
                        size_t bytes, bool demand, std::vector<Victim>* evict) {
  size_t used = Used();
  // Least recently used first, and only as many as the room needs; read-ahead
  // that would not fit even then evicts nothing.
  std::vector<std::list<Entry>::iterator> chosen;
  size_t freed = 0;
  // With limit 100, used 90 and bytes 30, freeing 20 gives 100 and stops; freed never exceeds
  // used, so the subtraction cannot wrap.
  for (auto it = lru_.begin(); used - freed + bytes > limit_ && it != lru_.end(); ++it) {
    if (it->pins > 0 || (!demand && it->node.lock() == node)) continue;
    chosen.push_back(it);
    freed += it->bytes;
  }
  if (used - freed + bytes > limit_ && !demand) return false;
  for (auto it : chosen) {
    evict->push_back(Victim{it->node.lock(), it->slice, it->buffer.lock()});
    lru_.erase(it);
  }
  lru_.push_back(Entry{node, slice, buffer, buffer.get(), bytes, 0});
  return true;
}

void SliceBudget::Touch(const buf::Zobuf* buffer) {
  auto it = Find(buffer);
  if (it != lru_.end()) lru_.splice(lru_.end(), lru_, it);
}

void SliceBudget::Pin(const buf::Zobuf* buffer) {
  auto it = Find(buffer);
  if (it != lru_.end()) ++it->pins;
}

void SliceBudget::Unpin(const buf::Zobuf* buffer) {
  auto it = Find(buffer);
  if (it != lru_.end() && it->pins > 0) --it->pins;
}

}  // namespace zofs
