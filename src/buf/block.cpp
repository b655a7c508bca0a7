/*
 * Hands out blocks of memory and recycles those of one size through a pool. Take marks a block of
 * that size with its pool in home_; on release the block offers its memory to Keep and frees it
 * itself if refused. A trimmer thread frees kept blocks that have lain idle. Each marked block
 * shares ownership of its pool, so the pool outlives it.
 */
#include "buf/block.h"

#include <sys/mman.h>

#include <new>
#include <utility>

namespace buf {

namespace {

constexpr size_t kMappedFrom = size_t{1} << 20;

// The size alone decides between heap and mapping, so Free must be given the same n.
char* Allocate(size_t n) {
  if (n < kMappedFrom) return static_cast<char*>(::operator new(n));
  void* p = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<char*>(p);
}

void Free(char* p, size_t n) noexcept {
  if (n < kMappedFrom) {
    ::operator delete(p);
  } else {
    ::munmap(p, n);
  }
}

}  // namespace

Block::Block(size_t capacity) : p_(capacity ? Allocate(capacity) : nullptr), cap_(capacity) {}

Block::Block(Block&& o) noexcept
    : p_(std::exchange(o.p_, nullptr)), cap_(std::exchange(o.cap_, 0)), home_(std::move(o.home_)) {}

Block& Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    Release();
    p_ = std::exchange(o.p_, nullptr);
    cap_ = std::exchange(o.cap_, 0);
    home_ = std::move(o.home_);
  }
  return *this;
}

Block::~Block() { Release(); }

void Block::Release() noexcept {
  if (p_ && !(home_ && home_->Keep(p_))) Free(p_, cap_);
  p_ = nullptr;
  cap_ = 0;
  // Must come after Keep: this may drop the last reference and destroy the pool.
  home_.reset();
}

std::shared_ptr<BlockPool> BlockPool::Make(size_t blockBytes, size_t keep, size_t total,
                                           std::chrono::milliseconds idle) {
  return std::make_shared<BlockPool>(blockBytes, keep, total, idle);
}

BlockPool::BlockPool(size_t blockBytes, size_t keep, size_t total, std::chrono::milliseconds idle)
    : blockBytes_(blockBytes), keep_(keep), total_(total), idle_(idle), trimmer_([this] { Trim(); }) {}

BlockPool::~BlockPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock so the trimmer cannot miss it between its check and its wait.
    stopping_ = true;
  }
  cv_.notify_all();
  trimmer_.join();
  for (const auto& k : kept_) Free(k.p, blockBytes_);
}

Block BlockPool::Take(size_t capacity) {
  if (capacity != blockBytes_) return Block(capacity);
  Block b;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!kept_.empty()) {
      b.p_ = kept_.back().p;
      b.cap_ = capacity;
      kept_.pop_back();
    }
  }
  // Allocated outside the lock, and before out_ grows, so a bad_alloc leaves the count right.
  if (!b.p_) b = Block(capacity);
  std::lock_guard<std::mutex> lock(mu_);
  ++out_;
  b.home_ = shared_from_this();
  return b;
}

size_t BlockPool::Kept() const {
  std::lock_guard<std::mutex> lock(mu_);
  return kept_.size();
}

bool BlockPool::Keep(char* p) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --out_;
    // With total_ 3, keep_ 4 and four blocks out, the first one freed leaves 3 + 0 and is refused;
    // the next leaves 2 + 0 and is kept.
    if (stopping_ || kept_.size() >= keep_ || out_ + kept_.size() >= total_) return false;
    kept_.push_back({p, Clock::now()});
  }
  cv_.notify_all();
  return true;
}

// Hands back, oldest first, the blocks that have lain unused for idle_.
void BlockPool::Trim() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (kept_.empty()) {
      cv_.wait(lock);
      continue;
    }
    // Freed blocks are appended, so the front is the oldest. After each wait the loop looks again,
    // as Take may have emptied the list.
    const auto due = kept_.front().freed + idle_;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
      continue;
    }
    char* p = kept_.front().p;
    kept_.erase(kept_.begin());
    // The block is already off the list, so it can be freed without holding up Take and Keep.
    lock.unlock();
    Free(p, blockBytes_);
    lock.lock();
  }
}

}  // namespace buf
