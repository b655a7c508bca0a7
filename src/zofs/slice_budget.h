// The memory budget of the slice buffers: every slice buffer of the drive
// held to one number of bytes. A new buffer is admitted after evicting the
// least recently used ones that no reader waits on; what it cannot evict it
// leaves, so a reader's own slice is always admitted while read-ahead is
// refused once the budget is spent.
//
// Thread-safety: none of its own. It lives in the file system and is used
// with its lock (Zofs::mu) held, which also guards the nodes' buffer maps it
// looks at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "buf/zobuf.h"
#include "zofs/node.h"

namespace zofs {

class SliceBudget {
 public:
  explicit SliceBudget(size_t limit) : limit_(limit) {}

  // A buffer chosen for eviction: the caller finishes it and removes it from
  // its node.
  struct Victim {
    NodePtr node;
    int64_t slice = 0;
    std::shared_ptr<buf::Zobuf> buffer;
  };

  // Makes room for `bytes` of slice `slice` of `node`, held in `buffer`, and
  // records it as the most recently used. `demand`: a reader needs it now, so
  // it is admitted even over the budget; otherwise (read-ahead) it is refused
  // (false) when the room cannot be made, and read-ahead never evicts buffers
  // of its own file. Victims are appended to `evict`.
  bool Admit(const NodePtr& node, int64_t slice, const std::shared_ptr<buf::Zobuf>& buffer, size_t bytes,
             bool demand, std::vector<Victim>* evict);
  // The buffer was read from: it becomes the most recently used.
  void Touch(const buf::Zobuf* buffer);
  // A reader waits on the buffer: it is not evicted until the last Unpin.
  void Pin(const buf::Zobuf* buffer);
  void Unpin(const buf::Zobuf* buffer);

  // Bytes of the buffers still held by their nodes.
  size_t Used();
  size_t limit() const { return limit_; }

 private:
  struct Entry {
    std::weak_ptr<node_t> node;
    int64_t slice = 0;
    std::weak_ptr<buf::Zobuf> buffer;
    const buf::Zobuf* key = nullptr;
    size_t bytes = 0;
    int pins = 0;
  };
  // Forgets the entries whose buffer left its node (read through, dropped at
  // close, replaced by a retry) or whose node is gone.
  void Sweep();
  std::list<Entry>::iterator Find(const buf::Zobuf* buffer);

  const size_t limit_;
  std::list<Entry> lru_;  // least recently used first
};

}  // namespace zofs
