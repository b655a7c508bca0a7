#include "zofs/read_pattern.h"

#include <algorithm>

namespace zofs {

namespace {

// Reads of one sequential stream may reach the drive a little out of order
// (the kernel's read-ahead requests are served by several threads), so a read
// this close to where the last one ended still continues the stream.
constexpr int64_t kSequentialSlack = 1 << 20;

}  // namespace

int ReadPattern::Note(int64_t ofst, int64_t len, int cap) {
  const int64_t end = ofst + std::max<int64_t>(len, 1);
  const int64_t slice = (end - 1) / sliceSize_ + 1;
  const bool sequential = ofst >= next_ - kSequentialSlack && ofst <= next_ + kSequentialSlack;
  if (!sequential) {
    window_ = 0;
    next_ = end;
    lastSlice_ = slice;
    return 0;
  }
  if (slice > lastSlice_) {
    window_ = window_ == 0 ? 1 : std::min(cap, window_ * 2);
    lastSlice_ = slice;
  }
  window_ = std::min(window_, cap);
  next_ = std::max(next_, end);
  return window_;
}

}  // namespace zofs
