/*
 * Queues faults for named targets and applies them to HTTP replies. Parse validates JSON into a
 * Fault, Add queues it, and Take counts a request and hands out the first fault queued for its
 * target. A hold is waited out inside Take, AnswerBeforeHandling acts on status and delay, and
 * SendBody on cut and throttle. One mutex guards the queue, the counts and the release counter;
 * delays and throttling sleep without it.
 */
#include "faults.h"

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

namespace emu {

base::Result<Fault> Faults::Parse(const nlohmann::json& j) {
  if (!j.is_object()) return base::Error("a fault is an object");
  Fault f;
  if (!j.contains("target") || !j["target"].is_string() || j["target"].get<std::string>().empty()) {
    return base::Error("target must be a non-empty text");
  }
  f.target = j["target"];
  static const std::map<std::string, Fault::Kind> kKinds = {{"status", Fault::Kind::kStatus},
                                                            {"code", Fault::Kind::kCode},
                                                            {"delay", Fault::Kind::kDelay},
                                                            {"cut", Fault::Kind::kCut},
                                                            {"throttle", Fault::Kind::kThrottle},
                                                            {"hold", Fault::Kind::kHold}};
  auto kind = j.value("kind", std::string());
  auto k = kKinds.find(kind);
  if (k == kKinds.end()) return base::Error("kind must be status, code, delay, cut, throttle or hold");
  f.kind = k->second;
  // A missing value becomes null, which suits a hold and fails the type checks of the other kinds.
  const auto& v = j.contains("value") ? j["value"] : nlohmann::json();
  if (f.kind == Fault::Kind::kCode) {
    if (f.target == "download" || f.target == "collector")
      return base::Error("code faults apply to operations and uploads");
    if (!v.is_string() || v.get<std::string>().empty())
      return base::Error("a code fault's value is a text code");
    f.code = v;
  } else if (f.kind == Fault::Kind::kHold) {
    if (!v.is_null()) return base::Error("a hold takes no value");
  } else {
    if (!v.is_number_integer()) return base::Error("value must be an integer");
    f.number = v;
    if (f.kind == Fault::Kind::kStatus && (f.number < 100 || f.number > 599))
      return base::Error("bad status");
    if (f.kind == Fault::Kind::kThrottle && f.number <= 0)
      return base::Error("throttle needs bytes per second > 0");
    // Zero is still allowed for a delay (no wait) and for a cut (no body byte is sent).
    if (f.number < 0) return base::Error("value must not be negative");
  }
  if (j.contains("count")) {
    if (!j["count"].is_number_integer() || j["count"].get<int64_t>() <= 0)
      return base::Error("count must be > 0");
    f.count = j["count"];
  }
  return f;
}

void Faults::Add(Fault f) {
  base::MutexLock l(&mu_);
  queue_.push_back(std::move(f));
}

void Faults::Clear() {
  base::MutexLock l(&mu_);
  queue_.clear();
  // Held requests wait for this number to change, so a notify without the increment would leave
  // them waiting. The request counts are kept.
  ++releases_;
  released_.notify_all();
}

void Faults::Release() {
  base::MutexLock l(&mu_);
  ++releases_;
  released_.notify_all();
}

std::optional<Fault> Faults::Take(const std::string& target) {
  base::MutexLock l(&mu_);
  // Counted before the queue is searched, so requests without a fault and requests still being
  // held show in Counts too.
  ++counts_[target];
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->target != target) continue;
    // Copied first, because erase destroys the queued element. A fault with count 3 is handed out
    // three times, its count going 2, 1, 0, and leaves the queue on the third.
    Fault f = *it;
    if (--it->count <= 0) queue_.erase(it);
    if (f.kind == Fault::Kind::kHold) {
      // Waits with mu_ (held by `l`) given up meanwhile, as a wait does.
      std::unique_lock<std::mutex> wait(mu_.native(), std::adopt_lock);
      // A hold ends at the first release after it began. If releases_ is 4 here, the next Release
      // makes it 5 and wakes this request; a hold that starts afterwards notes 5 and waits for 6.
      // Comparing numbers also sends spurious wake-ups back to waiting.
      const uint64_t seen = releases_;
      released_.wait(wait, [&]() NO_THREAD_SAFETY_ANALYSIS { return releases_ != seen; });
      wait.release();  // `l` still unlocks it
    }
    return f;
  }
  return std::nullopt;
}

nlohmann::json Faults::Counts() {
  base::MutexLock l(&mu_);
  // Starts as an object so that no requests yet gives {} and not null.
  nlohmann::json j = nlohmann::json::object();
  for (auto& [t, n] : counts_) j[t] = n;
  return j;
}

int64_t MonotonicNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Pace(int64_t rate, int64_t bytes, int64_t start_ns) {
  if (rate <= 0) return;
  // The due time is reckoned from the start of the whole transfer, so a late chunk shortens the
  // sleeps after it. At rate 1000, 250 bytes are due 250 ms after the start; if 100 ms have
  // passed, this sleeps 150 ms.
  int64_t due_ns = start_ns + bytes * 1'000'000'000 / rate;
  int64_t now = MonotonicNs();
  if (due_ns > now) std::this_thread::sleep_for(std::chrono::nanoseconds(due_ns - now));
}

void SendBody(httplib::Response& res, std::string body, const std::string& content_type,
              const std::optional<Fault>& fault) {
  bool shaped =
      fault && (fault->kind == Fault::Kind::kCut || fault->kind == Fault::Kind::kThrottle);
  if (!shaped || body.empty()) {
    res.set_content(std::move(body), content_type.c_str());
    return;
  }
  // The provider runs after this function has returned, so it shares ownership of the body and of
  // the start time.
  auto data = std::make_shared<std::string>(std::move(body));
  Fault f = *fault;
  auto start = std::make_shared<int64_t>(0);
  res.set_content_provider(data->size(), content_type.c_str(),
                           [data, f, start](size_t offset, size_t length, httplib::DataSink& sink) {
                             // The clock starts at the first chunk, so time spent before sending
                             // does not count towards the rate.
                             if (*start == 0) *start = MonotonicNs();
                             size_t n = std::min<size_t>(length, 16 * 1024);
                             if (f.kind == Fault::Kind::kCut) {
                               // Returning false aborts the transfer. With a cut at 20000 and a
                               // longer body, chunks of 16384 and 3616 bytes go out and the third
                               // call ends it; a cut at or past the body's size never takes
                               // effect.
                               if (offset >= static_cast<size_t>(f.number)) return false;
                               n = std::min(n, static_cast<size_t>(f.number) - offset);
                             } else {
                               // A chunk is at most a tenth of a second's worth, so a slow rate
                               // trickles instead of coming in bursts: 1000 bytes per second gives
                               // chunks of 100, each due 100 ms after the last. The minimum of 1
                               // keeps rates below 10 moving.
                               n = std::min<size_t>(n, std::max<int64_t>(1, f.number / 10));
                               Pace(f.number, static_cast<int64_t>(offset + n), *start);
                             }
                             return sink.write(data->data() + offset, n);
                           });
}

bool AnswerBeforeHandling(const std::optional<Fault>& fault, httplib::Response& res) {
  if (fault && fault->kind == Fault::Kind::kStatus) {
    res.status = static_cast<int>(fault->number);
    return true;
  }
  if (fault && fault->kind == Fault::Kind::kDelay) {
    std::this_thread::sleep_for(std::chrono::milliseconds(fault->number));
  }
  return false;
}

}  // namespace emu
