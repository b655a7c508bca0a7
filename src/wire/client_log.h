// The client log: <state dir>/zolanfs/zoapi.log in the key=value layout at level info.
// Opened once, on first use; the folder is not made here, and a file that
// cannot be opened loses the lines.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/result.h"

namespace zoapi {

inline constexpr base::Level kClientLogLevel = base::Level::kInfo;

base::Logger& ClientLog();
// Opens the client log again under the current home folder (tests only).
void ReopenClientLogForTest();

// "[ZOAPI] " and the formatted message, at level info.
template <class... Args>
void logit(std::string_view format, const Args&... args) {
  ClientLog().Info(base::Sprintf("[ZOAPI] %s", base::Sprintf(format, args...)));
}

// The outcome text of a log line: "OK", or "error: " and the message.
std::string strerr(const base::Status& err);
template <class T>
std::string strerr(const base::Result<T>& r) {
  return r.ok() ? strerr(base::Ok()) : strerr(base::Status(r.error()));
}

using StartTime = std::chrono::steady_clock::time_point;
inline StartTime Now() { return std::chrono::steady_clock::now(); }
// Seconds since `start`, with fractions.
double cost(StartTime start);
// Whole milliseconds since `start`.
inline int64_t CostMs(StartTime start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace zoapi
