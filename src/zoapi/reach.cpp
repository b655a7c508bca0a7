/*
 * Keeps one offline flag for the service, moved by calls and by two background threads. A call
 * that cannot reach the service, or a failed check on a fresh connection, sets the flag and starts
 * the probe loop, which clears it once a probe gets a reply. Going offline runs the `gone`
 * callbacks on the thread that found out; coming back runs the subscribers on the probe's thread.
 * mu_ guards the thread handles and their flags, and cv_ serves both the probe's pause and the
 * wait in Unsubscribe.
 */
#include "zoapi/reach.h"

#include <openssl/ssl.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "base/gofmt.h"
#include "wire/client_log.h"
#include "platform/settings.h"
#include "wire/envelope.h"
#include "wire/http.h"
#include "wire/time.h"
#include "zoapi/service_call.h"
#include "zoapi/zolan.h"

namespace zoapi {

namespace {

// Set on the probe's thread for its whole loop, and on the check's thread while the check runs. It
// lets their requests pass MayCall() while offline and keeps their failures from being noted as a
// call's.
thread_local bool tl_probing = false;

constexpr long kCheckLimitMs = 10000;

// Any reply at all says the service is there; only a failure to reach it does not.
bool UsageProbe() {
  const std::string token = Drive.Token();
  const std::string key = "QueryCloudUsageInfo";
  const model::CloudUsageInfoParams params{Drive.ClientId};
  auto in = Drive.GenParams(key, params, token);
  // Parameters that cannot be built count as no answer, so the loop tries again after its next
  // pause.
  if (!in.ok()) return false;
  PostOptions options;
  options.timeout_ms = 10000;
  options.log_request = false;
  options.report_refusal = false;
  options.log_body = [](const std::string&) {};
  auto reply = internal::PostEnvelope(key, "probe", *in, token, options, false);
  return reply.ok() || reply.error().kind() != base::ErrorKind::kUnreachable;
}

// A new connection to the service and a HEAD of its address: any reply at all
// says it is there.
bool ConnectCheck() {
  Request req(PoolKind::kService, kCheckLimitMs);
  // A request that could not be set up says nothing about the network, so the drive stays online.
  if (!req.ok()) return true;
  CURL* h = req.handle();
  const std::string url = platform::GetSettings().service_url + "/";
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // A pooled connection may be the very one the network dropped, so the check has to make its own,
  // and it leaves none behind for later calls.
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  // libcurl calls the transfer callback only with NOPROGRESS off; a nonzero answer from it aborts
  // the transfer, so the end of the process need not wait out the 10 s.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                   +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return Link().Exiting() ? 1 : 0; });
  const Request::Outcome out = req.Perform();
  // Only a connection that could not be made counts: a busy server that took
  // the request and answers late is there.
  return !IsUnreachable(out);
}

}  // namespace

Reach::Reach() : probe_(UsageProbe), check_(ConnectCheck) {}

Reach::~Reach() { StopProbe(); }

bool Reach::MayCall() const { return !Offline() || tl_probing; }

base::Error Reach::Refusal() const {
  std::string why;
  {
    std::lock_guard<std::mutex> lock(mu_);
    why = why_;
  }
  return base::Error(base::ErrorKind::kUnreachable, "offline: the service is unreachable (" + why + ")");
}

void Reach::Note(const base::Status& outcome) {
  if (!outcome.ok() && outcome.error().kind() == base::ErrorKind::kUnreachable) Unreachable(outcome.error().message());
}

void Reach::Unreachable(const std::string& why) {
  if (tl_probing) return;  // the probe's own failures keep it probing
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The first failure wins: later ones leave the reason and the time as they are, and do not run
    // the `gone` callbacks again.
    if (offline_.load() || exiting_.load()) return;
    why_ = why;
    // Stored before the flag, so a thread that sees the drive offline also finds the time it
    // began.
    since_ms_.store(model::UnixMillis(), std::memory_order_release);
    offline_.store(true, std::memory_order_release);
    ClientLog().Info(base::Sprintf("offline: the service is unreachable: %s", why));
    if (!probing_ && !stop_) {
      // Joining under mu_ cannot deadlock: probing_ is cleared in the loop's last locked section,
      // so that thread needs the lock no more.
      if (probe_thread_.joinable()) probe_thread_.join();  // a probe that ended
      probing_ = true;
      probe_thread_ = std::thread([this] { ProbeLoop(); });
    }
  }
  std::lock_guard<std::mutex> told(gone_mu_);
  for (const auto& [id, gone] : gone_) gone();
}

void Reach::Suspect() {
  if (Offline() || tl_probing || Exiting()) return;
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  // The gap counts from the start of the last check: one begun at 20 s allows the next at 25 s, or
  // later if it is still running then.
  if (checking_ || stop_ || now - last_check_ < kSuspectAfter) return;
  if (check_thread_.joinable()) check_thread_.join();  // one that ended
  checking_ = true;
  last_check_ = now;
  check_thread_ = std::thread([this, check = check_] {
    tl_probing = true;  // the check's own failure is not a call's
    const bool reached = !check || check();
    // Cleared before Unreachable(), which would otherwise return at once and leave the drive
    // online.
    tl_probing = false;
    if (!reached) Unreachable("the service takes no new connection");
    std::lock_guard<std::mutex> done(mu_);
    checking_ = false;
  });
}

void Reach::ProbeLoop() {
  tl_probing = true;
  std::chrono::milliseconds pause = first_;
  for (;;) {
    Probe probe;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The predicate keeps the notifications meant for Unsubscribe from cutting the pause short.
      cv_.wait_for(lock, pause, [&] { return stop_; });
      if (stop_) break;
      probe = probe_;
      // With the defaults the pauses run 1, 2, 4, 8, 16 and then 30 s, since 32 is capped; the
      // first probe too comes after a pause.
      pause = std::min(pause * 2, most_);
    }
    if (!probe || !probe()) continue;
    std::vector<std::pair<int, std::function<void()>>> told;
    {
      std::lock_guard<std::mutex> lock(mu_);
      offline_.store(false, std::memory_order_release);
      since_ms_.store(0, std::memory_order_release);
      ClientLog().Info("online: the service answers again");
      cv_.notify_all();
      // Copied so that the callbacks run without mu_ and may themselves subscribe or unsubscribe.
      told.assign(subscribers_.begin(), subscribers_.end());
    }
    for (auto& [id, back] : told) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        // One unsubscribed since the copy was taken, perhaps by an earlier callback, is skipped.
        if (!subscribers_.count(id)) continue;
        running_callback_ = id;
      }
      back();
      std::lock_guard<std::mutex> lock(mu_);
      running_callback_ = -1;
      cv_.notify_all();
    }
    break;
  }
  std::lock_guard<std::mutex> lock(mu_);
  probing_ = false;
  cv_.notify_all();
}

int Reach::Subscribe(std::function<void()> back) {
  std::lock_guard<std::mutex> lock(mu_);
  const int id = next_id_++;
  subscribers_[id] = std::move(back);
  return id;
}

int Reach::SubscribeGone(std::function<void()> gone) {
  int id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Both kinds of callback draw from one counter, so Unsubscribe can tell from the id alone
    // which map holds it.
    id = next_id_++;
  }
  std::lock_guard<std::mutex> lock(gone_mu_);
  gone_[id] = std::move(gone);
  return id;
}

void Reach::Unsubscribe(int id) {
  {
    // Waits for a `gone` call under way.
    std::lock_guard<std::mutex> lock(gone_mu_);
    if (gone_.erase(id)) return;
  }
  std::unique_lock<std::mutex> lock(mu_);
  subscribers_.erase(id);
  if (tl_probing) return;  // from inside a callback: it is the one running
  cv_.wait(lock, [&] { return running_callback_ != id; });
}

void Reach::SetProbe(Probe probe) {
  std::lock_guard<std::mutex> lock(mu_);
  probe_ = std::move(probe);
}

void Reach::SetBackoff(std::chrono::milliseconds first, std::chrono::milliseconds most) {
  std::lock_guard<std::mutex> lock(mu_);
  first_ = first;
  most_ = most;
}

void Reach::StopProbe() {
  std::thread t, c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
    // The handles are moved out and joined after the lock is released, because both threads take
    // mu_ to finish.
    t = std::move(probe_thread_);
    c = std::move(check_thread_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  else if (t.joinable()) t.detach();
  if (c.joinable() && c.get_id() != std::this_thread::get_id()) c.join();
  else if (c.joinable()) c.detach();
  std::lock_guard<std::mutex> lock(mu_);
  // Lets a later failure start a probe again, as after Reset().
  stop_ = false;
}

void Reach::Reset() {
  StopProbe();
  std::lock_guard<std::mutex> lock(mu_);
  offline_.store(false);
  since_ms_.store(0);
  why_.clear();
}

void Reach::Shutdown() {
  // Set before the join, so that requests under way see it and give up.
  exiting_.store(true, std::memory_order_release);
  StopProbe();
}

Reach& Link() {
  // Never destroyed (threads may ask it at exit); its threads are stopped at
  // exit, before the TLS library's own clean-up, which is set up first.
  static Reach* reach = [] {
    OPENSSL_init_ssl(0, nullptr);
    auto* r = new Reach();
    // Exit handlers run in reverse order of registration, so this one, registered after the TLS
    // library's, runs before it.
    std::atexit([] { Link().Shutdown(); });
    return r;
  }();
  return *reach;
}

base::Error UnreachableError(const std::string& what) { return base::Error(base::ErrorKind::kUnreachable, what); }

}  // namespace zoapi
