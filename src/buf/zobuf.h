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
#include <memory>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "buf/block.h"

namespace buf {

class Zobuf {
 public:
  // `capacity` bytes are taken (from `pool` when given) at the first Write,
  // so a buffer that never gets a byte costs no memory and appends never
  // move the bytes. `from`: the offset in the slice of the buffer's first
  // byte (a download that starts where a reader needs it); offsets and
  // lengths below count from there.
  explicit Zobuf(int64_t curslice, size_t capacity = 0, std::shared_ptr<BlockPool> pool = nullptr,
                 size_t from = 0);
  Zobuf(const Zobuf&) = delete;
  Zobuf& operator=(const Zobuf&) = delete;

  int64_t Curslice() const { return curslice_; }
  size_t From() const { return from_; }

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
  // The bytes in place, once finished (they never change after); empty
  // before. Valid while the buffer lives.
  std::string_view Bytes() const;
  // The outcome once finished; nothing while the download runs.
  std::optional<base::Status> Outcome() const;

 private:
  const int64_t curslice_;
  const size_t from_;
  const size_t capacity_;
  const std::shared_ptr<BlockPool> pool_;
  mutable std::mutex mu_;
  mutable std::condition_variable grew_;
  Block data_;              // guarded by mu_
  size_t len_ = 0;          // guarded by mu_; bytes in place at the start of data_
  bool finished_ = false;   // guarded by mu_
  base::Status outcome_;    // guarded by mu_; meaningful once finished_
};

}  // namespace buf
