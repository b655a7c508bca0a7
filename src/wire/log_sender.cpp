#include "wire/log_sender.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <memory>

#include "conf/web_cnf.h"
#include "wire/client_log.h"
#include "wire/http.h"

namespace zoapi {

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string FormEscape(CURL* h, const std::string& s) {
  char* raw = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  if (!raw) return "";
  std::string out;
  // curl escapes a space as %20 and a literal "+" as %2B, so this is exact.
  for (const char* p = raw; *p; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(raw);
  return out;
}

bool IsHttps(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() < kScheme.size()) return false;
  for (size_t i = 0; i < kScheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  return true;
}

}  // namespace

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CURL* h = curl_easy_init();
  if (!h) return "";
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEscape(h, name) + "=" + FormEscape(h, value);
  }
  curl_easy_cleanup(h);
  return out;
}

LogSender::LogSender(SendFn send, size_t capacity) : send_(std::move(send)), capacity_(capacity) {}

LogSender::~LogSender() { Stop(); }

bool LogSender::Enqueue(CollectorRecord record) {
  uint64_t reported = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      // Stop() is joining the thread; count the record with the others lost.
      ++dropped_;
      return false;
    }
    if (queue_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    queue_.push_back(std::move(record));
    std::swap(reported, dropped_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
  }
  cv_.notify_all();
  if (reported > 0)
    ClientLog().Error(base::Sprintf("log collector: %d records dropped", reported));
  return true;
}

void LogSender::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return (queue_.empty() && !busy_) || !thread_.joinable(); });
}

void LogSender::Stop() {
  std::thread done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    done = std::move(thread_);
  }
  cv_.notify_all();
  if (done.joinable()) done.join();
  std::lock_guard<std::mutex> lock(mu_);
  dropped_ += queue_.size();
  queue_.clear();
  stopping_ = false;
  cv_.notify_all();
}

void LogSender::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    CollectorRecord record = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    send_(record);
    lock.lock();
    busy_ = false;
    cv_.notify_all();
  }
  busy_ = false;
}

void PostRecord(const CollectorRecord& record) {
  if (!IsHttps(record.url)) {
    // One line per address, not one per record.
    static std::mutex said_mu;
    static std::string said;
    std::lock_guard<std::mutex> lock(said_mu);
    if (said != record.url) {
      said = record.url;
      ClientLog().Error(base::Sprintf("log collector: %q is not an https address; no record is sent", record.url));
    }
    return;
  }
  // The user may have turned error reports off since the record was queued:
  // the switch as the file holds it now decides.
  if (!conf::ReadSwitches().ErrorReports) return;
  // The account as the file holds it now: the user may have signed in or out
  // since the record was queued. Without a readable file the names go empty.
  std::string phone, user;
  if (auto account = conf::ReadAccount(); account.ok()) {
    phone = account->PhoneNum;
    user = account->UserName;
  }
  std::string form =
      EncodeForm({{"phoneNum", phone}, {"userName", user}, {"data", record.data}, {"apiUrl", record.label}});

  Request req(PoolKind::kCollector, kSendLogTimeoutMs);
  if (!req.ok()) return;
  CURL* h = req.handle();
  req.SetHeaders({"Content-Type: application/x-www-form-urlencoded; param=value", "Expect:", "Accept:"});
  curl_easy_setopt(h, CURLOPT_URL, record.url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  // Records are rare; an idle connection left open would only tie up the collector.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  (void)req.Perform();  // a collector that cannot be reached loses the record
}

LogSender& TheLogSender() {
  // Never destroyed: records may still be queued from threads that outlive
  // static destruction. Tests stop its thread with Stop().
  static LogSender* sender = new LogSender(&PostRecord, kLogQueueCapacity);
  return *sender;
}

void FlushLogSender() { TheLogSender().Flush(); }

void SendLogJson(const std::string& url, const std::string& label, const std::string& data) {
  // Off when it failed: never sent, even should the switch be on again by the
  // time the sender gets to it. Failures are rare; the read is of a small file.
  if (!conf::ReadSwitches().ErrorReports) return;
  (void)TheLogSender().Enqueue(CollectorRecord{url, label, data});
}

}  // namespace zoapi
