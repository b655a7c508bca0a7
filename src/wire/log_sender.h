// The remote log sender: posts a failure record, with the signed-in user's
// phone number and user name, to the log collector as a URL-encoded form.
//
// Records go through a bounded queue to one sender thread, so an operation
// (which may hold the drive's lock) never waits on the collector. When the
// queue is full the record is dropped and counted; the count goes to the client
// log once the queue has room again. Each send gives up after kSendLogTimeoutMs.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "platform/settings.h"
#include "wire/json_record.h"

namespace zoapi {

inline constexpr long kSendLogTimeoutMs = 5000;
inline constexpr size_t kLogQueueCapacity = 256;

// application/x-www-form-urlencoded, fields in the order of their names,
// names and values percent-encoded with "+" for a space.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

struct CollectorRecord {
  std::string url;
  std::string label;
  std::string data;  // JSON text
};

// A bounded queue of records and the one thread that sends them, in order.
class LogSender {
 public:
  using SendFn = std::function<void(const CollectorRecord&)>;
  LogSender(SendFn send, size_t capacity);
  ~LogSender();  // Stop()
  LogSender(const LogSender&) = delete;
  LogSender& operator=(const LogSender&) = delete;

  // Queues the record and returns at once; false when it was dropped (queue
  // full or stopped). Starts the thread on first use.
  bool Enqueue(CollectorRecord record);
  // Waits until every queued record has been sent (or given up).
  void Flush();
  // Ends the thread after the record in flight; queued records are dropped.
  // A later Enqueue starts it again.
  void Stop();

 private:
  void Loop();

  const SendFn send_;
  const size_t capacity_;
  std::mutex mu_;  // guards the members below; taken alone
  std::condition_variable cv_;
  std::deque<CollectorRecord> queue_;
  bool busy_ = false;  // a record is being sent
  bool stopping_ = false;
  uint64_t dropped_ = 0;  // not yet reported
  std::thread thread_;
};

// Posts one record to the collector and waits for it (the sender thread's work).
// Only to an https address: records name the user, so any other address is
// refused, with one line in the client log (once per address).
void PostRecord(const CollectorRecord& record);

// The process-wide sender, made on first use.
LogSender& TheLogSender();
// Waits until the collector has been sent every record queued so far (tests).
void FlushLogSender();

// Queues the JSON text `data` under `label` for `url`.
void SendLogJson(const std::string& url, const std::string& label, const std::string& data);

// `value` is a record (sent as its JSON object) or text (sent as a JSON string).
template <class T>
void _sendLog(const std::string& url, const std::string& label, const T& value) {
  if constexpr (std::is_convertible_v<const T&, std::string_view>)
    SendLogJson(url, label, model::Dump(model::Json(std::string(std::string_view(value)))));
  else
    SendLogJson(url, label, model::Marshal(value));
}

template <class T>
void SendLog(const std::string& label, const T& value) {
  _sendLog(platform::GetSettings().log_collector_url, label, value);
}

// What the collector learns of a failed call: the operation key, the HTTP
// status (0 when none arrived), the reply code, the error's text and the
// milliseconds it took. Never a parameter, a token or the request itself.
struct CallReport {
  std::string Key;
  int64_t Status = 0;
  std::string Code;
  std::string Error;
  int64_t CostMs = 0;
  static constexpr auto kFields = std::make_tuple(
      base::Field{"Key", &CallReport::Key, "key"}, base::Field{"Status", &CallReport::Status, "status"},
      base::Field{"Code", &CallReport::Code, "code"},
      base::Field{"Error", &CallReport::Error, "error", base::kOmitEmpty},
      base::Field{"CostMs", &CallReport::CostMs, "costMs"});
  static constexpr const char* kTypeName = "zoapi.CallReport";
};

}  // namespace zoapi
