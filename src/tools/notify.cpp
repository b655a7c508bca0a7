/*
 * Turns upload failures, conflicts and changes of reach into short texts and shows them from a
 * single worker thread. Callbacks only append to a bounded queue or set a flag under the mutex and
 * wake the worker; Loop does the slow bus work with the mutex released. Changes of reach are not
 * queued as they come: the worker asks for the current state and compares it with what the user
 * was last told. The destructor unsubscribes before it stops and joins the worker.
 */
#include "tools/notify.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <utility>

#include "tools/notify_bus.h"
#include "zofs/names.h"

namespace tools {

Notice UploadFailedNotice(const task::ItemQueue::Failure& f) {
  const std::string name = f.fileName.empty() ? zofs::BaseName(f.path) : f.fileName;
  // The queue's plain words, as the page's row says them.
  const std::string why = f.reason.empty() ? (f.error.empty() ? "unknown error" : f.error) : f.reason;
  std::string next;
  // Checked before the retry time: an unreadable copy is reported as such even if another try is
  // planned.
  if (!f.safe) {
    next = "Its copy on this computer cannot be read; see the zolanfs page.";
  } else if (f.nextTry != 0) {
    next = "It is safe on this computer; zolanfs will try again.";
  } else {
    next = "It is safe on this computer; retry or discard it on the zolanfs page.";
  }
  return {"Upload failed", name + " could not be uploaded: " + why + ". " + next};
}

Notice ConflictNotice(const task::ConflictRecord& c) {
  // As the page's Conflicts card says it.
  const std::string name = zofs::BaseName(c.path);
  // "/docs/plan.txt" adds " (in /docs)"; a file in the root folder adds nothing.
  const std::string where = zofs::DirOf(c.path) == "/" ? "" : " (in " + zofs::DirOf(c.path) + ")";
  std::string body;
  if (c.kind == "empty") {
    body = name + where + " was emptied here but changed on another device; the other device's version is kept.";
  } else if (c.keptAs.empty()) {
    body = name + where + " was changed here and on another device; the other device's version is kept.";
  } else {
    // The bare name is enough when the kept copy lies in the same folder; otherwise its full path
    // is shown.
    const std::string kept = zofs::DirOf(c.keptAs) == zofs::DirOf(c.path) ? zofs::BaseName(c.keptAs) : c.keptAs;
    body = name + where + " was changed here and on another device. The other device's version keeps the name; " +
           "yours is saved as " + kept + ".";
  }
  return {"Conflict: " + name, body};
}

Notice OfflineNotice() {
  return {"Offline — files you opened stay readable; changes upload when the network is back", ""};
}

Notice BackOnlineNotice() { return {"Back online — waiting changes upload now", ""}; }

std::string SessionBusAddress() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a ? a : "";
}

Notifier::Notifier(Options options) : options_(std::move(options)) {
  thread_ = std::thread([this] { Loop(); });
}

Notifier::~Notifier() {
  // No callback may run into a notifier that is going.
  if (queue_listened_) queue_listened_->UnsubscribeFailures(failure_sub_);
  if (conflict_sub_) task::OffConflict(conflict_sub_);
  if (reach_) {
    reach_->Unsubscribe(back_sub_);
    reach_->Unsubscribe(gone_sub_);
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  thread_.join();
}

bool Notifier::Post(Notice n) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stop_ || queue_.size() >= options_.capacity) return false;
    queue_.push_back(std::move(n));
  }
  cv_.notify_all();
  return true;
}

void Notifier::ReachChanged() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reach_changed_ = true;
  }
  cv_.notify_all();
}

void Notifier::Listen(task::ItemQueue& queue, zoapi::Reach& reach) {
  {
    // The worker already runs and reads this function under the mutex. It is set before
    // subscribing, so the first change of reach finds it in place.
    std::lock_guard<std::mutex> lock(mu_);
    offline_now_ = [&reach] { return reach.Offline(); };
  }
  queue_listened_ = &queue;
  failure_sub_ = queue.SubscribeFailures([this](const task::ItemQueue::Failure& f) { Post(UploadFailedNotice(f)); });
  conflict_sub_ = task::OnConflict([this](const task::ConflictRecord& r) { Post(ConflictNotice(r)); });
  reach_ = &reach;
  back_sub_ = reach.Subscribe([this] { ReachChanged(); });
  gone_sub_ = reach.SubscribeGone([this] { ReachChanged(); });
}

void Notifier::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  // A change held back by the quiet time is not waited for: by then reach_changed_ is false and
  // only Loop's look_again remembers it. Stopping also ends the wait.
  cv_.wait(lock, [&] { return stop_ || (queue_.empty() && !busy_ && !reach_changed_); });
}

void Notifier::Loop() {
  using Clock = std::chrono::steady_clock;
  std::unique_ptr<NotifyBus> bus;
  std::optional<Clock::time_point> look_again;  // a change of reach held back by the quiet time
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    const auto ready = [&] { return stop_ || !queue_.empty() || reach_changed_; };
    if (!look_again) {
      cv_.wait(lock, ready);
    } else if (!cv_.wait_until(lock, *look_again, ready)) {
      // The quiet time ran out with no other event, so the state is asked for again as if it had
      // just changed.
      reach_changed_ = true;
    }
    if (stop_) return;
    if (reach_changed_) {
      reach_changed_ = false;
      look_again.reset();
      const bool offline = offline_now_ && offline_now_();
      if (offline != told_offline_) {
        const auto now = Clock::now();
        // With a quiet time of 10 s, an offline notice at 0 s and a return at 4 s set look_again
        // to 10 s. If the drive is offline again by then, that matches told_offline_ and nothing
        // is said; if it is still online, the back-online notice goes out.
        if (reach_notice_shown_ && now < last_reach_notice_ + options_.quiet) {
          look_again = last_reach_notice_ + options_.quiet;
        } else {
          told_offline_ = offline;
          reach_notice_shown_ = true;
          last_reach_notice_ = now;
          // Pushed directly, not through Post, so a full queue cannot drop it after told_offline_
          // has changed.
          queue_.push_back(offline ? OfflineNotice() : BackOnlineNotice());
        }
      }
    }
    if (queue_.empty()) {
      cv_.notify_all();  // a Flush may be waiting
      continue;
    }
    Notice n = std::move(queue_.front());
    queue_.pop_front();
    // The notice has left the queue but is not shown yet; busy_ keeps Flush waiting while the
    // mutex is released.
    busy_ = true;
    lock.unlock();
    // The switch is read at each notice, so turning it off holds at once.
    if (!options_.enabled || options_.enabled()) {
      if (!bus) {
        auto connected = NotifyBus::Connect(options_.address);
        if (connected.ok()) bus = std::move(connected).value();
      }
      // A bus that failed is connected again for the next notice.
      if (bus && !bus->Notify(n.summary, n.body, options_.call_timeout).ok()) bus.reset();
    }
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
}

}  // namespace tools
