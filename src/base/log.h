// Log lines in the two layouts the program writes, and the leveled file logger.
//
//   key=value:  time="2023-05-09T14:43:33+08:00" level=info msg="[ZOAPI] ..."
//   pattern:    [INFO]: 2023-05-09 14:43:33 - message
//
// Lines are written whole: concurrent writers never interleave within a line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
}

namespace base {

enum class Level { kDebug = 0, kInfo = 1, kWarning = 2, kError = 3 };

using Clock = std::chrono::system_clock;

// RFC 3339 local time to the second: 2023-05-09T14:43:33+08:00, or ...Z in UTC.
std::string Rfc3339Local(Clock::time_point t);
// Local "2023-05-09 14:43:33".
std::string DateTimeLocal(Clock::time_point t);

// The key=value line, with its line feed. A value is quoted (Go-style) unless
// it is non-empty and made only of letters, digits and - . _ / @ ^ +. An empty
// message leaves the msg pair out.
std::string KeyValueLine(Clock::time_point t, Level level, std::string_view msg);
// The "[%lvl%]: %time% - %msg%\n" line. Control characters in the message
// (but a final line feed) are written as escapes (\n, \r, \x1b), so no text
// from outside can make a line of its own.
std::string PatternLine(Clock::time_point t, Level level, std::string_view msg);

enum class Layout { kKeyValue, kPattern };

// When lines reach the file: each at once, or (a log written on a hot path)
// kept in a buffer that is written at every warning or error, once a second,
// at Flush and when full.
enum class Flushing { kEachLine, kBuffered };

// How big a log grows: past `max_bytes` the file is renamed NAME.1.log (older
// ones NAME.2.log …) and a new one begun; `files` old ones are kept.
struct Rotation {
  size_t max_bytes = 10 * 1024 * 1024;
  size_t files = 3;
};

// A leveled logger appending to one file, rotated by size. A file that cannot
// be opened loses the lines; logging never fails the caller. Thread-safe. One
// logger per file: two on one file would rotate it under each other.
class Logger {
 public:
  // Opens (creates with mode 0600, appends) `path`.
  Logger(const std::string& path, Layout layout, Level threshold, Flushing flushing = Flushing::kEachLine,
         Rotation rotation = {});
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Log(Level level, std::string_view msg);
  void Debug(std::string_view msg) { Log(Level::kDebug, msg); }
  void Info(std::string_view msg) { Log(Level::kInfo, msg); }
  void Warning(std::string_view msg) { Log(Level::kWarning, msg); }
  void Error(std::string_view msg) { Log(Level::kError, msg); }
  void Flush();
  bool is_open() const { return logger_ != nullptr; }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  Level threshold_;
};

// A developer's console line on standard output (a line feed is added).
// Neither this nor Diag waits for the output to be read (console.h).
void Console(std::string_view line);

// A shell diagnostic on standard error, prefixed like Go's log package:
// "2023/05/09 14:43:33 message\n".
void Diag(std::string_view msg);

}  // namespace base
