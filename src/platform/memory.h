// How the process's allocator hands memory back to the system.
#pragma once

#include <cstddef>

namespace platform {

// Blocks of `bytes` or more get pages of their own, given back at free.
// Without it glibc raises that bound after every such free (up to 32 MiB), so
// the megabytes of a big folder's listing reply land in the heap among the
// small records that outlive them, and the process keeps their pages.
// Process-wide; call once before the work starts.
void MapLargeAllocations(size_t bytes = size_t{1} << 20);

// Hands the free pages of every heap back to the system: after a big
// folder's listing, whose many small records are freed among the ones that
// stay, the heap would otherwise keep them.
void ReleaseFreeMemory();

}  // namespace platform
