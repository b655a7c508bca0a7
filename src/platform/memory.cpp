#include "platform/memory.h"

#include <malloc.h>

#include <climits>

namespace platform {

void MapLargeAllocations(size_t bytes) {
  const int n = bytes > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  // Setting either bound fixes both; the heap's top is given back past 2 blocks.
  (void)mallopt(M_MMAP_THRESHOLD, n);
  (void)mallopt(M_TRIM_THRESHOLD, n > INT_MAX / 2 ? INT_MAX : 2 * n);
}

void ReleaseFreeMemory() { (void)malloc_trim(0); }

}  // namespace platform
