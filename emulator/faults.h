// Injected faults and request counts, per target: an operation key, "download",
// "upload", "collector" (or "login"). The next `count` requests of a target take
// the fault queued for it first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace httplib {
struct Response;
}

namespace emu {

struct Fault {
  enum class Kind { kStatus, kCode, kDelay, kCut, kThrottle, kHold };
  std::string target;
  Kind kind = Kind::kStatus;
  int64_t number = 0;  // status, delay in ms, bytes before the cut, bytes per second (none: hold)
  std::string code;    // for kCode
  int64_t count = 1;
};

// Applies the part of a fault that comes before the request is handled: a
// delay is slept; a status fault sets that status and answers true (the reply
// is decided, the request is not run).
bool AnswerBeforeHandling(const std::optional<Fault>& fault, httplib::Response& res);

class Faults {
 public:
  // Parses {"target","kind","value","count"}.
  static base::Result<Fault> Parse(const nlohmann::json& j);

  void Add(Fault f) EXCLUDES(mu_);
  // Drops the waiting faults and releases the held requests.
  void Clear() EXCLUDES(mu_);
  // Counts a request of `target` and takes the fault waiting for it, if any.
  // A hold is served here: the request waits (counted already) until Release
  // or Clear, so a test can act while it is in flight, then let it go on.
  std::optional<Fault> Take(const std::string& target) EXCLUDES(mu_);
  // Lets every held request go on.
  void Release() EXCLUDES(mu_);
  nlohmann::json Counts() EXCLUDES(mu_);

 private:
  base::Mutex mu_;
  std::deque<Fault> queue_ GUARDED_BY(mu_);
  std::map<std::string, int64_t> counts_ GUARDED_BY(mu_);
  std::condition_variable released_;  // with mu_
  uint64_t releases_ GUARDED_BY(mu_) = 0;
};

// Sets `body` as the reply, cut or throttled as `fault` says. The reply keeps
// the full Content-Length, so a cut shows as a connection closed mid-body.
void SendBody(httplib::Response& res, std::string body, const std::string& content_type,
              const std::optional<Fault>& fault);

// Sleeps so that `bytes` sent since `start_ns` keep to `rate` bytes per second.
void Pace(int64_t rate, int64_t bytes, int64_t start_ns);
int64_t MonotonicNs();

}  // namespace emu
