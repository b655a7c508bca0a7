// The session keeper: the mount check at start, the token refresh loop, one
// renewal, and the session reset. All of them change the shared record under
// its lock and save it in the same holding, and keep the access token of
// zoapi::Drive equal to the record's. Neither lock is held while the other is
// taken, nor across a service call or an unmount.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"
#include "conf/web_cnf.h"
#include "wire/model.h"

namespace tools {

// The longest token lifetime taken (ten years): a larger one, from a hand-over,
// a renewal reply or the file, is taken as this, so that times computed from
// it cannot overflow.
inline constexpr int64_t kMaxLifetime = 10LL * 365 * 24 * 3600;
inline int64_t ClampLifetime(int64_t seconds) { return seconds > kMaxLifetime ? kMaxLifetime : seconds; }

// The loop's period for the ExpiresIn read at its start: ExpiresIn - 20 s;
// 80 s when ExpiresIn is not positive; half of ExpiresIn, rounded up, for a
// lifetime of 1 to 20 s (renewing before the token lapses, never at once).
std::chrono::seconds RefreshPeriod(int64_t expires_in);

// A periodic timer as the loop sees it: ticks at start + k * period. A tick
// that falls due while a renewal runs is held back (only one) and served as
// soon as it ends; the others of that time are dropped.
class Ticker {
 public:
  using Clock = std::chrono::steady_clock;
  Ticker(Clock::time_point start, Clock::duration period);
  // Takes the next tick, given that nothing is running at `now`: `now` itself
  // when a tick is held back, else the time of the next tick.
  Clock::time_point Next(Clock::time_point now);

 private:
  Clock::time_point next_;
  Clock::duration period_;
};

// The new tokens in a renewal reply's data.
struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};
// A missing member reads as "" or 0. Data that is not a JSON object is an error.
base::Result<TokenPair> ReadTokenPair(const model::Json& data);

// The one writer of the session tokens, which live in the record (and its
// file) and in zoapi::Drive (every service call): sets both to `access` and
// `refresh` (empty values end the session). `also` makes further changes of the
// record in the same holding of its lock (it may assume the lock is held); the
// record is then saved, and only after its lock is released Drive's token is
// set (the two locks are never held together). With `only_if`, nothing is
// written unless the record still holds that access token (a newer session
// handed over meanwhile is not overwritten); answers whether it wrote.
bool WriteSession(conf::WebCnf& record, const std::string& access, const std::string& refresh,
                  const std::function<void()>& also = {}, const std::string* only_if = nullptr)
    EXCLUDES(record.mu);

// Whether a failed session call means the session is over: only the service's
// invalid-token answer (code "1001", or HTTP 401) does. Any other failure
// (transport, another code or status, an unreadable reply) keeps it.
bool SessionRefused(const base::Error& e);

// Checks the stored session, renews it, mounts the drive again when the record
// says it was mounted and its letter is free, saves, then opens the browser.
void CheckMount(conf::WebCnf& record) EXCLUDES(record.mu);
// One renewal. Empty stored tokens and a refused renewal reset the session;
// any other failure (out of reach, another code, a reply without a usable
// token pair) keeps it and says what happened on standard error.
void Refresh(conf::WebCnf& record) EXCLUDES(record.mu);
// Ends the session whose access token `found` was found invalid (or empty):
// unmounts the drive (waiting for it), forgets the tokens (record and Drive)
// and the mount, notes in the record's Ended that the service refused a
// session (and which drive was mounted), saves. A session handed over after
// `found` was read is newer and is left alone, mount included.
void Reset(conf::WebCnf& record, const std::string& found) EXCLUDES(record.mu);

// Wakes a waiting loop when it is to end.
class StopSignal {
 public:
  // Sleeps until `t`; false when stopped before or meanwhile.
  bool SleepUntil(std::chrono::steady_clock::time_point t);
  void Stop();
  bool stopped();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The refresh loop with the period taken from ExpiresIn now; runs until `stop`
// (in the program: for the life of the process).
void RefreshProcess(conf::WebCnf& record, StopSignal& stop) EXCLUDES(record.mu);
void RunRefreshLoop(conf::WebCnf& record, std::chrono::seconds period, StopSignal& stop)
    EXCLUDES(record.mu);

// Owns the two background threads of the session keeper: the mount check and
// then the refresh loop, both started by the constructor.
class SessionKeeper {
 public:
  explicit SessionKeeper(conf::WebCnf& record);
  // Stop()
  ~SessionKeeper();
  SessionKeeper(const SessionKeeper&) = delete;
  SessionKeeper& operator=(const SessionKeeper&) = delete;

  // Ends the loop at its next wait and joins both threads; a renewal or mount
  // check under way finishes first.
  void Stop();
  // The loop's period, fixed at start.
  std::chrono::seconds period() const { return period_; }

 private:
  std::chrono::seconds period_;
  StopSignal stop_;
  std::thread check_;
  std::thread loop_;
};

}  // namespace tools
