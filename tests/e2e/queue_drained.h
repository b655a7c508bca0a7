// Whether the process's upload queue has nothing left: no task listed and no
// document stored, so everything handed over has ended.
#pragma once

#include "task/item_queue.h"
#include "task/src_queue.h"

namespace e2e {

inline bool QueueDrained() {
  task::ItemQueue& q = task::Queue();
  {
    base::MutexLock lock(&q.mu);
    if (!q.Items.empty()) return false;
  }
  auto stored = q.store().List(task::kQueueCollection);
  return !stored.ok() || stored->empty();
}

}  // namespace e2e
