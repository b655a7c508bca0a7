// The scheduler: starts workers as soon as the queue says a task may start
// and on a round once a second, never more at once than the worker setting,
// and owns the worker threads so that it can stop and join them.
#include "base/gofmt.h"
#include "task/upload.h"
#include "task/upload_log.h"
#include "zoapi/reach.h"

namespace task {

using base::Sprintf;

Scheduler::Scheduler(Env env, std::chrono::milliseconds tick) : tick_(tick) {
  if (!env.sleep) {
    // Retry waits end early when the scheduler stops.
    env.sleep = [this](int64_t s) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(s), [this] { return stopping_.load() || draining_.load(); });
    };
  }
  env.stopping = &stopping_;
  env_ = env.Completed();
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ticker_.joinable() || stopping_) return;
  }
  // The queue calls Wake under its lock, which comes before ours.
  const int64_t id = env_.queue->Subscribe([this] { Wake(); });
  // Offline, no worker starts; the service's return starts them again.
  const int back = zoapi::Link().Subscribe([this] { Wake(); });
  std::lock_guard<std::mutex> lock(mu_);
  subscription_ = id;
  back_ = back;
  woken_ = true;  // tasks may be waiting already
  ticker_ = std::thread([this] { RunTask(); });
}

void Scheduler::Stop() {
  int64_t id;
  int back;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    id = subscription_;
    subscription_ = 0;
    back = back_;
    back_ = -1;
  }
  cv_.notify_all();
  if (id != 0) env_.queue->Unsubscribe(id);
  if (back >= 0) zoapi::Link().Unsubscribe(back);
  if (ticker_.joinable()) ticker_.join();
  Reap(true);
}

void Scheduler::Drain(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    draining_ = true;
  }
  cv_.notify_all();  // retry waits end: their tasks wait for the next start
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    Reap(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty()) break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      UploadLog()->Warning("uploads still running at the stop are cut off; they wait for the next start");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Stop();
}

void Scheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    woken_ = true;
  }
  cv_.notify_all();
}

void Scheduler::RunTask() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  Clock::time_point next = Clock::now() + tick_;
  while (!stopping_) {
    cv_.wait_until(lock, next, [this] { return stopping_.load() || woken_; });
    if (stopping_) break;
    const bool round = Clock::now() >= next;
    if (round) next = Clock::now() + tick_;
    woken_ = false;
    lock.unlock();
    if (round) {
      Tick();
    } else {
      Fill();
    }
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
  // Failed uploads whose next try is due wait again: they held no worker meanwhile.
  env_.queue->RetryDue(env_.now());
  const bool busy = !env_.queue->IsRun(env_.workers);
  if (busy) {
    if (ticks % 10 == 0) UploadLog()->Warning(Sprintf("All [%d] go routine is busy.....", env_.workers));
    return;
  }
  Fill();
}

void Scheduler::Fill() {
  Reap(false);
  // A worker started offline would only put its task back.
  if (zoapi::Link().Offline()) return;
  int64_t alive;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || draining_) return;
    alive = static_cast<int64_t>(workers_.size());
  }
  // A worker thread runs one task at a time; tasks marked uploading by
  // anyone else count too.
  const int64_t start = env_.queue->ToStart(env_.workers, alive);
  std::lock_guard<std::mutex> lock(mu_);
  for (int64_t i = 0; i < start && !stopping_; ++i) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, env = env_, finished] {
                                while (!stopping_ && !draining_ && !zoapi::Link().Offline()) {
                                  if (!run(env, std::make_shared<Context>(&stopping_, &draining_))) break;
                                }
                                finished->store(true);
                                Wake();  // its slot is free: a task it left may start
                              }),
                              finished});
  }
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
