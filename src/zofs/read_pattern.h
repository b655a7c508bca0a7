// How one file is being read, and the read-ahead window that follows from it:
// a reader that goes on where it stopped gets the next slices downloaded
// before it reaches them, in a window that doubles each time it enters a new
// slice (1, 2, 4 … up to a cap); any other read closes the window, so random
// readers never pay for bytes they do not want.
//
// Thread-safety: none of its own; a node's pattern is guarded by the file
// system's lock like every node field.
#pragma once

#include <cstdint>

namespace zofs {

class ReadPattern {
 public:
  explicit ReadPattern(int64_t slice_size) : sliceSize_(slice_size) {}

  // Notes a read of `len` bytes at `ofst` and answers the window: how many
  // slices after the one holding the read's last byte should be downloading.
  int Note(int64_t ofst, int64_t len, int cap);

 private:
  int64_t sliceSize_;
  int64_t next_ = 0;       // where a sequential reader reads next
  int64_t lastSlice_ = 0;  // the slice of the last byte read (0: none yet)
  int window_ = 0;
};

}  // namespace zofs
