// Whether the service can be reached now. Every service call, download and
// part upload tells it how it went: a call that could not reach the service
// at all (connect, name lookup, TLS connect, time limit) takes the drive
// offline, and while offline calls answer kUnreachable at once instead of
// waiting for their time limits. A probe thread asks the service something
// cheap with a growing pause (1 s doubling to 30 s) and brings the drive back
// online at the first answer of any kind; whoever waits for that is told.
//
// Thread-safe. Reach's own lock is a leaf: no callback runs under it, and it
// is never held across a request.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

namespace zoapi {

class Reach {
 public:
  // Asks the service once; answers whether any reply arrived (a refusal
  // counts: the service is there).
  using Probe = std::function<bool()>;

  Reach();
  ~Reach();  // stops and joins the probe
  Reach(const Reach&) = delete;
  Reach& operator=(const Reach&) = delete;

  bool Offline() const { return offline_.load(std::memory_order_acquire); }
  // When the drive went offline, in milliseconds since the epoch; 0 online.
  int64_t OfflineSinceMs() const { return since_ms_.load(std::memory_order_acquire); }

  // Whether a call may go to the network now: online, or this thread is the
  // probe's. A call that may not answers Refusal() at once.
  bool MayCall() const;
  // The error of a call not made because the drive is offline.
  base::Error Refusal() const;

  // A call's outcome: an error of kind kUnreachable takes the drive offline
  // (and starts the probe); any other outcome changes nothing (only the
  // probe brings the drive back online).
  void Note(const base::Status& outcome);
  void Unreachable(const std::string& why);
  // A call has waited long for its answer: a check on a new connection (a
  // HEAD of the service's address, 10 s at most, on a
  // thread of its own, one at a time, at most every few seconds) takes the
  // drive offline when the service takes no connection, which gives up the
  // calls still waiting (they ask Offline()). A connection the network
  // dropped silently would otherwise hold each of them to its time limit.
  void Suspect();
  // How long a call waits before it suspects the network.
  static constexpr std::chrono::milliseconds kSuspectAfter{5000};

  // `back` runs on the probe's thread, with no lock held, each time the
  // drive comes back online. Answers an id for Unsubscribe, which returns
  // only once no call of that callback is running.
  int Subscribe(std::function<void()> back);
  void Unsubscribe(int id);
  // `gone` runs each time the drive goes offline, on the thread whose call
  // found the service unreachable (a file operation's, a worker's), after
  // Reach's lock is released, under a lock of its own: it must neither wait
  // nor call into Reach. Answers an id for Unsubscribe, which returns only
  // once no call of that callback is running.
  int SubscribeGone(std::function<void()> gone);

  // The probe (default: the usage query of the drive's session, unreported)
  // and its pauses (default 1 s doubling to 30 s). For tests and start-up.
  void SetProbe(Probe probe);
  void SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most);

  // Online again with no probe or check running (tests).
  void Reset();
  // The process is ending: a probe or check under way gives up, and both are
  // joined (run at exit for the process's instance).
  void Shutdown();
  bool Exiting() const { return exiting_.load(std::memory_order_acquire); }

 private:
  void ProbeLoop();
  void StopProbe();

  std::atomic<bool> offline_{false};
  std::atomic<int64_t> since_ms_{0};
  std::atomic<bool> exiting_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string why_;  // the failure that took the drive offline (guarded by mu_)
  bool stop_ = false;
  bool probing_ = false;
  std::thread probe_thread_;
  Probe probe_;
  Probe check_;
  std::thread check_thread_;
  bool checking_ = false;
  std::chrono::steady_clock::time_point last_check_{};
  std::chrono::milliseconds first_{1000}, most_{30000};
  int next_id_ = 0;
  std::map<int, std::function<void()>> subscribers_;
  int running_callback_ = -1;  // the subscriber whose callback runs now
  // The `gone` callbacks, called and changed under gone_mu_ alone (taken
  // after mu_ is released, never with it).
  std::mutex gone_mu_;
  std::map<int, std::function<void()>> gone_;
};

// The process's one instance.
Reach& Link();

// The form of an unreachable error for the message `what` ("send request
// error: ..."): kind kUnreachable, text kept.
base::Error UnreachableError(const std::string& what);

}  // namespace zoapi
