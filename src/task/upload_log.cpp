#include "task/upload_log.h"

#include <mutex>

#include "platform/paths.h"

namespace task {

namespace {

std::mutex& LogMu() {
  static std::mutex mu;
  return mu;
}

// Held by value in callers while they write, so a reopen never pulls the
// logger out from under a line being written.
std::shared_ptr<base::Logger>& LogSlot() {
  static std::shared_ptr<base::Logger> slot;
  return slot;
}

std::shared_ptr<base::Logger> Open() {
  return std::make_shared<base::Logger>(UploadLogPath(), base::Layout::kKeyValue, base::Level::kInfo);
}

}  // namespace

std::string UploadLogPath() { return platform::LogDir() + "zoupload.log"; }

std::shared_ptr<base::Logger> UploadLog() {
  std::lock_guard<std::mutex> lock(LogMu());
  auto& slot = LogSlot();
  if (!slot) slot = Open();
  return slot;
}

void ReopenUploadLog() {
  auto fresh = Open();
  std::lock_guard<std::mutex> lock(LogMu());
  LogSlot() = std::move(fresh);
}

}  // namespace task
