/*
 * Keeps one logger for the whole process behind a mutex: ClientLog opens it on first use, and the
 * test hook swaps in a new one. The remaining helpers turn an outcome or a start time into what a
 * log line shows.
 */
#include "wire/client_log.h"

#include <memory>
#include <vector>

#include "base/thread_annotations.h"
#include "platform/paths.h"

namespace zoapi {

namespace {

struct LogCell {
  base::Mutex mu;
  std::shared_ptr<base::Logger> logger GUARDED_BY(mu);
};

LogCell& Cell() {
  // Never deleted, so code that logs while the process is exiting still finds it.
  static auto* cell = new LogCell;
  return *cell;
}

std::shared_ptr<base::Logger> Open() {
  return std::make_shared<base::Logger>(platform::LogDir() + "zoapi.log", base::Layout::kKeyValue,
                                        kClientLogLevel);
}

}  // namespace

base::Logger& ClientLog() {
  auto& cell = Cell();
  base::MutexLock lock(&cell.mu);
  if (!cell.logger) cell.logger = Open();
  // The reference is used after the lock is released, which is why a replaced logger must not be
  // destroyed.
  return *cell.logger;
}

void ReopenClientLogForTest() {
  auto& cell = Cell();
  base::MutexLock lock(&cell.mu);
  // A replaced logger stays alive: another thread may still be writing to it.
  static auto* retired = new std::vector<std::shared_ptr<base::Logger>>;
  if (cell.logger) retired->push_back(cell.logger);
  cell.logger = Open();
}

std::string strerr(const base::Status& err) {
  return err.ok() ? std::string("OK") : base::Sprintf("error: %s", err.error().message());
}

double cost(StartTime start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zoapi
