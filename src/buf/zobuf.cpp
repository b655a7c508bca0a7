/*
 * Keeps a growing run of bytes that one writer appends to while readers copy from it or wait for
 * more, with mu_ guarding the shared state. Write and Finish wake the waiters through grew_.
 * Finish closes the buffer for good: later writes are refused, and only then do Bytes and Outcome
 * give an answer.
 */
#include "buf/zobuf.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace buf {

Zobuf::Zobuf(int64_t curslice, size_t capacity, std::shared_ptr<BlockPool> pool, size_t from)
    : curslice_(curslice), from_(from), capacity_(capacity), pool_(std::move(pool)) {}

size_t Zobuf::Write(std::string_view bytes) {
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (finished_) return 0;
    // Growth at least doubles: a full 65536-byte buffer given 100 more bytes asks for 131072 if
    // capacity_ is smaller.
    if (len_ + bytes.size() > data_.capacity()) {
      // Mapping memory is slow: readers are not kept from the bytes in place
      // meanwhile. Only this buffer's one writer changes len_ and data_.
      const size_t want = std::max({len_ + bytes.size(), capacity_, 2 * data_.capacity(), size_t{1} << 16});
      lock.unlock();
      Block bigger = pool_ ? pool_->Take(want) : Block(want);
      lock.lock();
      // Finish may have come while the lock was free; the new block is then dropped unused.
      if (finished_) return 0;
      if (len_) std::memcpy(bigger.data(), data_.data(), len_);
      data_ = std::move(bigger);
    }
    if (!bytes.empty()) std::memcpy(data_.data() + len_, bytes.data(), bytes.size());
    len_ += bytes.size();
  }
  grew_.notify_all();
  return bytes.size();
}

size_t Zobuf::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return len_;
}

size_t Zobuf::ReadAt(size_t off, char* dst, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Also keeps len_ - off from wrapping around below.
  if (off >= len_) return 0;
  size_t k = std::min(n, len_ - off);
  std::memcpy(dst, data_.data() + off, k);
  return k;
}

size_t Zobuf::WaitFor(size_t want, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_until(lock, deadline, [&] { return finished_ || len_ >= want; });
  // May be less than want, after a finish or at the deadline.
  return len_;
}

void Zobuf::Finish(base::Status outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first outcome stands; later calls change nothing.
    if (finished_) return;
    finished_ = true;
    outcome_ = std::move(outcome);
  }
  grew_.notify_all();
}

bool Zobuf::Finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

}  // namespace buf

namespace buf {

std::string_view Zobuf::Bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!finished_) return {};
  // Writes are refused by now, so they no longer move the storage under the view.
  return std::string_view(data_.data(), len_);
}

std::optional<base::Status> Zobuf::Outcome() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!finished_) return std::nullopt;
  return outcome_;
}

}  // namespace buf
