// The remote log sender: posts a failure record, with the signed-in user's
// phone number and user name, to the log collector as a URL-encoded form.
// It never fails its caller and gives up after kSendLogTimeoutMs, so a dead
// collector holds an operation up for a few seconds at most.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "platform/settings.h"
#include "wire/json_record.h"

namespace zoapi {

inline constexpr long kSendLogTimeoutMs = 5000;

// application/x-www-form-urlencoded, fields in the order of their names,
// names and values percent-encoded with "+" for a space.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields);

// Sends the JSON text `data` under `label` to `url`.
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

// The request JSON of a refused call, sent as one JSON string.
inline void SendPostLog(const std::string& label, const std::string& request_json) {
  _sendLog(platform::GetSettings().log_collector_url, label, request_json);
}

}  // namespace zoapi
