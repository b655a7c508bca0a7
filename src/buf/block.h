// Where slice bytes live. Large blocks come straight from the kernel with
// their pages mapped at once, and go back to it when freed: kept in the C
// library's heap, freed slices stayed resident in the arenas of the many
// download threads. Fresh pages are dear, though (filling a just-mapped slice
// cost its download thread as much as the transfer itself), so a BlockPool
// keeps a few freed blocks of the slice size for the next slices, and hands
// them back to the kernel once they have lain unused for a while.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace buf {

class BlockPool;

// One block of bytes, moved not copied. Freed into the pool it came from when
// that pool keeps blocks of its size, else back to the system.
class Block {
 public:
  Block() = default;
  // A new block of `capacity` bytes, its contents undefined.
  explicit Block(size_t capacity);
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  Block(Block&& o) noexcept;
  Block& operator=(Block&& o) noexcept;
  ~Block();

  char* data() const { return p_; }
  size_t capacity() const { return cap_; }

 private:
  friend class BlockPool;
  void Release() noexcept;

  char* p_ = nullptr;
  size_t cap_ = 0;
  std::shared_ptr<BlockPool> home_;
};

// Thread-safety: every method may be called from any thread; one internal
// lock guards the kept blocks, taken alone and never across a system call
// that maps memory.
class BlockPool : public std::enable_shared_from_this<BlockPool> {
 public:
  // Keeps up to `keep` freed blocks of `blockBytes` each, each at most `idle`
  // after it was freed, and none while `total` blocks are in use and kept
  // together: a pool serving a memory budget adds nothing to it.
  static std::shared_ptr<BlockPool> Make(size_t blockBytes, size_t keep, size_t total,
                                         std::chrono::milliseconds idle);
  ~BlockPool();

  // A block of `capacity` bytes: the most recently freed one of that size when
  // one is kept, else a new one. Either way freeing it offers it back here.
  Block Take(size_t capacity);

  // Blocks kept now.
  size_t Kept() const;

  BlockPool(size_t blockBytes, size_t keep, size_t total, std::chrono::milliseconds idle);  // use Make

 private:
  friend class Block;
  using Clock = std::chrono::steady_clock;
  struct Kept_ {
    char* p;
    Clock::time_point freed;
  };
  // Takes a freed block of blockBytes_, or answers false when it must go back
  // to the system.
  bool Keep(char* p);
  void Trim();

  const size_t blockBytes_;
  const size_t keep_;
  const size_t total_;
  const std::chrono::milliseconds idle_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Kept_> kept_;  // guarded by mu_; the most recently freed last
  size_t out_ = 0;           // guarded by mu_; blocks of blockBytes_ taken and not yet freed
  bool stopping_ = false;    // guarded by mu_
  std::thread trimmer_;
};

}  // namespace buf
