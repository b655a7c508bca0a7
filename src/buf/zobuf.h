// The buffer of one slice being downloaded. The download appends to it while
// readers copy from it, and finishes it with its outcome; a reader waiting for
// bytes is woken as soon as they arrive or the buffer is finished, so it waits
// on this one thing.
//
// Thread-safety: every method may be called from any thread; one internal
// lock guards the bytes, taken alone and never across I/O.
#pragma once

#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace buf {

// Where slice bytes live: large blocks come straight from the kernel and go
// back to it when freed. Kept in the C library's heap, freed slices stayed
// resident in the arenas of the many download threads, so the memory of a
// reader of many slices grew far past what the live buffers held.
struct PageAllocator {
  using value_type = char;
  template <class U>
  struct rebind {
    using other = PageAllocator;
  };
  char* allocate(size_t n);
  void deallocate(char* p, size_t n) noexcept;
  bool operator==(const PageAllocator&) const { return true; }
};

class Zobuf {
 public:
  // `capacity` is reserved up front so appends never move the bytes.
  explicit Zobuf(int64_t curslice, size_t capacity = 0);
  Zobuf(const Zobuf&) = delete;
  Zobuf& operator=(const Zobuf&) = delete;

  int64_t Curslice() const { return curslice_; }

  // Appends `bytes` (ignored once Finish was called) and wakes waiting
  // readers. Answers the count taken.
  size_t Write(std::string_view bytes);

  // Bytes received so far. Every byte below this length is in place.
  size_t Len() const;

  // Copies up to `n` bytes from offset `off`; answers how many were available.
  size_t ReadAt(size_t off, char* dst, size_t n) const;

  // Waits until Len() >= want, the buffer is finished, or `deadline` passes;
  // answers Len() at that moment.
  size_t WaitFor(size_t want, std::chrono::steady_clock::time_point deadline) const;

  // No more bytes are taken, and waiting readers wake. The download that fills
  // the buffer finishes it with its outcome; a reader that gives the buffer up
  // finishes it with none (an ok outcome), which stops its download. The first
  // call settles the outcome; later ones change nothing.
  void Finish(base::Status outcome = base::Ok());
  bool Finished() const;
  // The outcome once finished; nothing while the download runs.
  std::optional<base::Status> Outcome() const;

 private:
  const int64_t curslice_;
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  std::vector<char, PageAllocator> data_;  // guarded by mu_
  bool finished_ = false;   // guarded by mu_
  base::Status outcome_;    // guarded by mu_; meaningful once finished_
};

}  // namespace buf
