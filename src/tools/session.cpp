#include "tools/session.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>

#include "base/gofmt.h"
#include "base/log.h"
#include "tools/browser.h"
#include "tools/drives.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"

namespace tools {

namespace {

using Clock = std::chrono::steady_clock;

// A JSON value as Go prints a decoded interface{} with %v: numbers are floats,
// objects are maps with sorted keys.
std::string GoText(const model::Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) return base::GoFloat(v.get<double>());
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + GoText(v[i]);
    return out + "]";
  }
  if (v.is_object()) {
    std::map<std::string, std::string> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = GoText(it.value());
    return base::Sprintf("%v", sorted);
  }
  return "<nil>";
}

std::string ReadText(const model::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) return it->dump();
  return "";
}

int64_t ReadInteger(const model::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? 0
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (!std::isfinite(d) || d < -9.2e18 || d > 9.2e18) return 0;
    return static_cast<int64_t>(d);
  }
  if (it->is_string()) {
    std::string s = it->get<std::string>();
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    int64_t n = 0;
    auto [end, ec] = std::from_chars(b, e, n);
    return ec == std::errc() && end == e && b != e ? n : 0;
  }
  return 0;
}

// The renewal request and the reading of its reply.
base::Result<std::pair<TokenPair, model::Json>> Renew(const std::string& refresh_token,
                                                      const std::string& access_token) {
  auto reply = zoapi::Drive.RefreshToken(refresh_token, access_token);
  if (!reply.ok()) return reply.error();
  const model::Json& data = reply->Rsp.Data;
  auto pair = ReadTokenPair(data);
  if (!pair.ok()) return pair.error();
  // Taking empty tokens would end the session on a reply that did not refuse it.
  if (pair->access_token.empty() || pair->refresh_token.empty())
    return base::Error(base::ErrorKind::kBadReply, "the renewal reply carries no token pair");
  return std::make_pair(*pair, data);
}

}  // namespace

std::chrono::seconds RefreshPeriod(int64_t expires_in) {
  expires_in = ClampLifetime(expires_in);
  if (expires_in <= 0) return std::chrono::seconds(80);
  if (expires_in <= 20) return std::chrono::seconds((expires_in + 1) / 2);
  return std::chrono::seconds(expires_in - 20);
}

Ticker::Ticker(Clock::time_point start, Clock::duration period)
    : next_(start + period), period_(period) {}

Clock::time_point Ticker::Next(Clock::time_point now) {
  if (next_ > now) {
    Clock::time_point at = next_;
    next_ += period_;
    return at;
  }
  // Held back: served now; the ticks that fell due since it are dropped.
  auto missed = (now - next_) / period_ + 1;
  next_ += missed * period_;
  return now;
}

base::Result<TokenPair> ReadTokenPair(const model::Json& data) {
  if (!data.is_object()) return base::Error(base::ErrorKind::kBadReply, "the renewal reply carries no token object");
  return TokenPair{ReadText(data, "access_token"), ReadText(data, "refresh_token"),
                   ClampLifetime(ReadInteger(data, "expires_in"))};
}

bool WriteSession(conf::WebCnf& record, const std::string& access, const std::string& refresh,
                  const std::function<void()>& also, const std::string* only_if) {
  {
    base::MutexLock lock(&record.mu);
    if (only_if && record.AccessToken != *only_if) return false;
    record.AccessToken = access;
    record.RefreshToken = refresh;
    if (also) also();
    conf::SaveCnf(record);
  }
  zoapi::Drive.SetAccessToken(access);
  return true;
}

void Reset(conf::WebCnf& record, const std::string& found) {
  {
    base::MutexLock lock(&record.mu);
    if (record.AccessToken != found) return;  // a newer session: not ours to end
  }
  zofs::Unmout();
  const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
  (void)WriteSession(
      record, "", "",
      [&] {
        record.mu.AssertHeld();
        // An empty token was no session: nothing ended that the user would miss.
        if (!found.empty()) record.Ended = {"refused", record.IsMount == 1 ? record.MountPoint : "", now_ms};
        record.ExpiresIn = 100;
        record.IsMount = 0;
        record.MountPoint.clear();
        record.DownDone = 0;
      },
      &found);
}

bool SessionRefused(const base::Error& e) {
  // Anything else (another code, a server error, an odd reply) may pass; ending
  // the session on it would drop the user's drive for a service hiccup.
  return e.kind() == base::ErrorKind::kRefusedToken ||
         (e.kind() == base::ErrorKind::kHttpStatus && e.status() == 401);
}

void CheckMount(conf::WebCnf& record) {
  // No drive of this run is mounted yet: whatever a stopped run left goes.
  zofs::ReleaseStaleMounts();
  std::string access, refresh;
  {
    base::MutexLock lock(&record.mu);
    access = record.AccessToken;
    refresh = record.RefreshToken;
  }
  auto user = zoapi::Drive.GetUserInfo(access);  // Drive takes the stored token
  if (!user.ok()) {
    base::Diag("CheckMount GetUserInfo err: " + user.error().message());
    if (SessionRefused(user.error())) {
      Reset(record, access);
      OpenBrowser(record);
      return;
    }
    // Offline at start: the session and the mount are kept; the refresh loop
    // tries again.
  }

  std::optional<TokenPair> renewed;
  if (!refresh.empty() && !access.empty()) {
    auto r = Renew(refresh, access);
    if (r.ok())
      renewed = r->first;
    else
      base::Diag("CheckMount RefreshToken err: " + r.error().message());
  }

  std::string mount_on;
  const std::string checked = access;
  if (renewed) {
    access = renewed->access_token;
    refresh = renewed->refresh_token;
  }
  // A session handed over while this check ran is newer: it is kept as it is.
  (void)WriteSession(
      record, access, refresh,
      [&] {
        record.mu.AssertHeld();
        if (renewed) record.ExpiresIn = renewed->expires_in;
        if (record.IsMount != 1) {
          record.MountPoint.clear();
        } else if (CheckLogicalDrive(record.MountPoint)) {
          mount_on = record.MountPoint;
        } else {
          record.IsMount = 0;
          record.MountPoint.clear();
        }
      },
      &checked);
  if (!mount_on.empty()) {
    zoapi::Drive.GetUploadUrl();
    MountRecorded(record, mount_on, std::make_shared<std::atomic<int>>(0));
  }
  OpenBrowser(record);
}

void Refresh(conf::WebCnf& record) {
  std::string access, refresh;
  {
    base::MutexLock lock(&record.mu);
    access = record.AccessToken;
    refresh = record.RefreshToken;
  }
  if (access.empty() || refresh.empty()) {
    Reset(record, access);
    base::Diag("[Refresh] accessToken or refreshToken is empty");
    return;
  }
  auto r = Renew(refresh, access);
  if (!r.ok()) {
    // A blip keeps the session (and the drive): the next tick tries again.
    if (SessionRefused(r.error())) Reset(record, access);
    base::Diag(base::Sprintf("RefreshToken err: %v", r.error()));
    return;
  }
  // The console sees the rest of the reply's data, never a token.
  base::Console("data: " + GoText(model::WithoutTokens(r->second)));
  const TokenPair& pair = r->first;
  (void)WriteSession(
      record, pair.access_token, pair.refresh_token,
      [&] {
        record.mu.AssertHeld();
        record.ExpiresIn = pair.expires_in;
      },
      &access);
  base::Diag("refresh success.");
}

bool StopSignal::SleepUntil(std::chrono::steady_clock::time_point t) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_until(lock, t, [this] { return stopped_; });
}

void StopSignal::Stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopSignal::stopped() {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

void RefreshProcess(conf::WebCnf& record, StopSignal& stop) {
  int64_t expires_in;
  {
    base::MutexLock lock(&record.mu);
    expires_in = record.ExpiresIn;
  }
  RunRefreshLoop(record, RefreshPeriod(expires_in), stop);
}

void RunRefreshLoop(conf::WebCnf& record, std::chrono::seconds period, StopSignal& stop) {
  Ticker ticker(Clock::now(), period);
  if (!stop.SleepUntil(Clock::now() + std::chrono::seconds(2))) return;
  while (stop.SleepUntil(ticker.Next(Clock::now()))) Refresh(record);
}

SessionKeeper::SessionKeeper(conf::WebCnf& record) {
  int64_t expires_in;
  {
    base::MutexLock lock(&record.mu);
    expires_in = record.ExpiresIn;
  }
  // The period comes from the value held at start, before the mount check's
  // renewal can change it.
  period_ = RefreshPeriod(expires_in);
  check_ = std::thread([&record] { CheckMount(record); });
  loop_ = std::thread([this, &record] { RunRefreshLoop(record, period_, stop_); });
}

SessionKeeper::~SessionKeeper() { Stop(); }

void SessionKeeper::Stop() {
  stop_.Stop();
  if (check_.joinable()) check_.join();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tools
