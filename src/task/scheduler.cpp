// The scheduler: a ticker that starts a worker while fewer than three
// uploads run, and owns the worker threads so that it can stop and join them.
#include "base/gofmt.h"
#include "task/upload.h"
#include "task/upload_log.h"

namespace task {

using base::Sprintf;

Scheduler::Scheduler(Env env, std::chrono::milliseconds tick) : tick_(tick) {
  if (!env.sleep) {
    // Retry waits end early when the scheduler stops.
    env.sleep = [this](int64_t s) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(s), [this] { return stopping_.load(); });
    };
  }
  env.stopping = &stopping_;
  env_ = env.Completed();
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticker_.joinable() || stopping_) return;
  ticker_ = std::thread([this] { RunTask(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  Reap(true);
}

void Scheduler::RunTask() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (cv_.wait_for(lock, tick_, [this] { return stopping_.load(); })) break;
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void Scheduler::Tick() {
  Reap(false);
  int64_t ticks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    ticks_ = ticks_ == INT64_MAX ? 0 : ticks_ + 1;
    ticks = ticks_;
  }
  bool start = false, busy = false;
  {
    base::MutexLock lock(&env_.queue->mu);
    busy = !env_.queue->IsRun(kWorkerLimit);
    start = !busy && env_.queue->Dequeue() != nullptr;
  }
  if (busy) {
    if (ticks % 10 == 0) UploadLog()->Warning(Sprintf("All [%d] go routine is busy.....", kWorkerLimit));
    return;
  }
  if (!start) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ctx = std::make_shared<Context>(&stopping_);
  std::lock_guard<std::mutex> lock(mu_);
  workers_.push_back(Worker{std::thread([env = env_, ctx, finished] {
                              run(env, ctx);
                              finished->store(true);
                            }),
                            finished});
}

void Scheduler::WaitIdle() {
  for (;;) {
    Reap(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Scheduler::Reap(bool all) {
  std::vector<Worker> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->finished->load()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w.thread.join();
}

}  // namespace task
