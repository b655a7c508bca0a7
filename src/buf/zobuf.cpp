#include "buf/zobuf.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace buf {

namespace {
constexpr size_t kMappedFrom = size_t{1} << 20;
}  // namespace

char* PageAllocator::allocate(size_t n) {
  if (n < kMappedFrom) return static_cast<char*>(::operator new(n));
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void PageAllocator::deallocate(char* p, size_t n) noexcept {
  if (n < kMappedFrom) {
    ::operator delete(p);
    return;
  }
  ::munmap(p, n);
}

Zobuf::Zobuf(int64_t curslice, size_t capacity) : curslice_(curslice) { data_.reserve(capacity); }

size_t Zobuf::Write(std::string_view bytes) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (finished_) return 0;
    data_.insert(data_.end(), bytes.begin(), bytes.end());
  }
  grew_.notify_all();
  return bytes.size();
}

size_t Zobuf::Len() const {
  std::lock_guard<std::mutex> lock(mu_);
  return data_.size();
}

size_t Zobuf::ReadAt(size_t off, char* dst, size_t n) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (off >= data_.size()) return 0;
  size_t k = std::min(n, data_.size() - off);
  std::memcpy(dst, data_.data() + off, k);
  return k;
}

size_t Zobuf::WaitFor(size_t want, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  grew_.wait_until(lock, deadline, [&] { return finished_ || data_.size() >= want; });
  return data_.size();
}

void Zobuf::Finish(base::Status outcome) {
  {
    std::lock_guard<std::mutex> lock(mu_);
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

std::optional<base::Status> Zobuf::Outcome() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (!finished_) return std::nullopt;
  return outcome_;
}

}  // namespace buf
