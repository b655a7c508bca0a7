// A task document as a later start finds it in the queue's folder: whatever
// reads must be written back (as every recorded change does) to a document
// that reads again as the same task, or the task is lost at the next start.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "task/src_queue.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string& home = fuzz::ScratchHome();
  (void)home;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto first = task::ParseTaskDocument(text);
  if (!first.ok()) return 0;
  const std::string doc = task::TaskDocument(*first);
  auto second = task::ParseTaskDocument(doc);
  fuzz::Check(second.ok(), "a written task document reads: " + (second.ok() ? "" : second.error().message()));
  fuzz::Check(model::Marshal(*second) == model::Marshal(*first), "a written task document reads as the same task");
  return 0;
}
