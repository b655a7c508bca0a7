// Desktop notifications: a failed upload, a conflict, the drive going offline
// and coming back each raise one, through the desktop's notification service
// on the session bus (notify_bus.h).
//
// Nothing here may slow the drive: events are queued (a few at most; more are
// dropped) and shown by one thread of the notifier's own, which alone talks
// to the bus. Without a session bus, or without a notification service on
// it, notices go nowhere, silently.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "task/conflicts.h"
#include "task/item_queue.h"
#include "zoapi/reach.h"

namespace tools {

struct Notice {
  std::string summary;
  std::string body;
};

// The texts, in the words the page uses.
Notice UploadFailedNotice(const task::ItemQueue::Failure& f);
Notice ConflictNotice(const task::ConflictRecord& r);
Notice OfflineNotice();
Notice BackOnlineNotice();

// The session bus of this user's desktop (DBUS_SESSION_BUS_ADDRESS), "" when
// none is set.
std::string SessionBusAddress();

class Notifier {
 public:
  struct Options {
    std::string address;              // the session bus; "": notices go nowhere
    std::function<bool()> enabled;    // asked before each notice is shown; null: on
    // After an offline or back-online notice, the next of the two waits this
    // long, so a network that comes and goes raises no stream of them; what
    // holds at the end of the wait is told then.
    std::chrono::milliseconds quiet{10000};
    std::chrono::milliseconds call_timeout{3000};  // one Notify call at most
    size_t capacity = 16;                          // queued notices; more are dropped
  };

  explicit Notifier(Options options);
  ~Notifier();  // stops listening, then ends the thread; queued notices are dropped
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Queues a notice and returns at once; false when it was dropped (queue full).
  bool Post(Notice n);
  // The service's reach may have changed: `offline_now` is asked on the
  // notifier's thread (so callbacks that come in any order tell the truth).
  void ReachChanged();

  // Listens to `queue`'s failed uploads, to every recorded conflict and to
  // `reach` going offline and back, until the notifier goes. Once.
  void Listen(task::ItemQueue& queue, zoapi::Reach& reach);

  // Waits until nothing is queued or being shown (tests).
  void Flush();

 private:
  void Loop();
  void Show(const Notice& n);

  const Options options_;
  std::function<bool()> offline_now_;  // set by Listen before any event

  // Guards the members below. A leaf: taken under the callers' locks (the
  // queue's, the conflict hooks', Reach's `gone` lock) and never held while
  // anything else is called, a bus call least of all.
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Notice> queue_;
  bool reach_changed_ = false;
  bool busy_ = false;
  bool stop_ = false;
  bool told_offline_ = false;  // what the user was told last: offline or online
  std::chrono::steady_clock::time_point last_reach_notice_{};
  bool reach_notice_shown_ = false;
  std::thread thread_;

  // Listening (Listen), undone first by the destructor.
  task::ItemQueue* queue_listened_ = nullptr;
  int64_t failure_sub_ = 0;
  int64_t conflict_sub_ = 0;
  zoapi::Reach* reach_ = nullptr;
  int back_sub_ = 0, gone_sub_ = 0;
};

}  // namespace tools
