// What the drive tests and the model replay ask of a running drive: whether
// it is mounted, and whether its upload queue has nothing left. No gtest here.
#pragma once

#include <string>

#include "support/scratch.h"
#include "task/item_queue.h"
#include "task/src_queue.h"

namespace e2e {

// The kernel lists `folder` as a zolanfs mount.
inline bool Mounted(const std::string& folder) { return testsupport::IsDriveMounted(folder); }

// No task listed and no document stored: everything handed over has ended.
inline bool QueueDrained() {
  task::ItemQueue& q = task::Queue();
  if (!q.Listed().empty()) return false;
  auto stored = q.store().List(task::kQueueCollection);
  return !stored.ok() || stored->empty();
}

}  // namespace e2e
