/*
 * Builds finished log lines from a time, a level and a message, and sends them to a size-rotated
 * file or to the terminal. Logger::Log hands the raw message to an spdlog logger, whose sink calls
 * back into LayoutFormatter, which has KeyValueLine or PatternLine write the whole line. Levels
 * therefore pass through ToSpd on the way in and FromSpd on the way out. A Logger whose file could
 * not be opened holds a null logger_, which its methods test before use. Console and Diag bypass
 * spdlog.
 */
#include "base/log.h"

#include <fcntl.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/console.h"
#include "base/gofmt.h"

namespace base {

namespace {

std::tm LocalTm(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

bool NeedsQuoting(std::string_view v) {
  if (v.empty()) return false;
  // Bytes are taken as unsigned because std::isalnum is undefined for negative values, which plain
  // char can give for UTF-8 text.
  for (unsigned char c : v) {
    if (std::isalnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '/': case '@': case '^': case '+':
        continue;
      default:
        return true;
    }
  }
  return false;
}

std::string KvValue(std::string_view v) {
  return NeedsQuoting(v) ? GoQuote(v) : std::string(v);
}

const char* LevelName(Level l) {
  switch (l) {
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarning: return "warning";
    case Level::kError: return "error";
  }
  return "info";
}

const char* LevelUpper(Level l) {
  switch (l) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarning: return "WARNING";
    case Level::kError: return "ERROR";
  }
  return "INFO";
}

// Undoes ToSpd for the four levels; trace joins debug, and whatever is above warn, critical
// included, comes out as kError.
Level FromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarning;
    default: return Level::kError;
  }
}

spdlog::level::level_enum ToSpd(Level l) {
  switch (l) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarning: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Renders spdlog's records in one of our layouts.
class LayoutFormatter final : public spdlog::formatter {
 public:
  explicit LayoutFormatter(Layout layout) : layout_(layout) {}
  // Uses the record's own time, so a buffered line shows when it was logged, not when it reached
  // the file.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string line = layout_ == Layout::kKeyValue ? KeyValueLine(msg.time, FromSpd(msg.level), text)
                                                    : PatternLine(msg.time, FromSpd(msg.level), text);
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LayoutFormatter>(layout_);
  }

 private:
  Layout layout_;
};

}  // namespace

std::string Rfc3339Local(Clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff counts seconds east of UTC. For -12600 the sign is set apart first, then 12600 /
  // 3600 gives 3 and the remaining 1800 / 60 gives 30, so the suffix is -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

std::string DateTimeLocal(Clock::time_point t) {
  std::tm tm = LocalTm(t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string KeyValueLine(Clock::time_point t, Level level, std::string_view msg) {
  // The time always comes out quoted, since its colons are outside the set NeedsQuoting accepts.
  std::string line = "time=" + KvValue(Rfc3339Local(t)) + " level=" + LevelName(level);
  // An empty message leaves the msg pair out altogether.
  if (!msg.empty()) line += " msg=" + KvValue(msg);
  return line + "\n";
}

namespace {

// Control characters of a message written visibly: a name holding a line
// break or an escape sequence (it may come from the service or another
// device) must not forge or hide lines of the log. A message's own final
// line feed stays.
std::string Visible(std::string_view msg) {
  // Only one line feed is set aside: of two at the end, the first is written as an escape and the
  // second kept.
  const bool finalLf = !msg.empty() && msg.back() == '\n';
  if (finalLf) msg.remove_suffix(1);
  std::string out;
  out.reserve(msg.size());
  // Tabs pass through, and so do bytes from 0x80 up, which keeps UTF-8 names readable.
  for (unsigned char c : msg) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if ((c < 0x20 && c != '\t') || c == 0x7f) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  if (finalLf) out += '\n';
  return out;
}

}  // namespace

std::string PatternLine(Clock::time_point t, Level level, std::string_view msg) {
  // The placeholders are replaced once each, time first, then message, then level.
  std::string line = "[%lvl%]: %time% - %msg%\n";
  // Replaces the first match only. %time% is gone before the message comes in, and the template's
  // %lvl% stands ahead of the message, so a message reading "%lvl% %time%" is left as it is.
  auto replace = [&line](std::string_view key, std::string_view value) {
    size_t at = line.find(key);
    if (at != std::string::npos) line.replace(at, key.size(), value);
  };
  replace("%time%", DateTimeLocal(t));
  replace("%msg%", Visible(msg));
  replace("%lvl%", LevelUpper(level));
  return line;
}

Logger::Logger(const std::string& path, Layout layout, Level threshold, Flushing flushing, Rotation rotation)
    : threshold_(threshold) {
  // Create with owner-only rights before the sink opens it: logs name the user's files.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::close(fd);
  try {
    static std::atomic<int> counter{0};
    // Files a rotation begins are owner-only too.
    spdlog::file_event_handlers owner_only;
    // Runs whenever the sink opens a file, the first time included, so an existing file with wider
    // rights is narrowed too; the mode given to open() applies only to a file it creates.
    owner_only.after_open = [](const spdlog::filename_t&, std::FILE* f) { ::fchmod(::fileno(f), 0600); };
    auto sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(path, rotation.max_bytes, rotation.files,
                                                                      false, owner_only);
    // The counter keeps names distinct: the registry throws on a name it already holds, and the
    // destructor drops by name.
    logger_ = std::make_shared<spdlog::logger>("zolanfs-" + std::to_string(counter++), sink);
    logger_->set_formatter(std::make_unique<LayoutFormatter>(layout));
    logger_->set_level(ToSpd(threshold));
    if (flushing == Flushing::kEachLine) {
      logger_->flush_on(spdlog::level::trace);
    } else {
      logger_->flush_on(spdlog::level::warn);
      // The registry's flusher writes registered loggers' buffers every second.
      spdlog::register_logger(logger_);
      // flush_every sets one timer for the whole registry, so the first buffered logger starts it
      // and later ones share it.
      static std::once_flag timer;
      std::call_once(timer, [] { spdlog::flush_every(std::chrono::seconds(1)); });
    }
  } catch (const std::exception&) {
    logger_.reset();
  }
}

// Writes out what is still buffered, then leaves the registry, whose shared pointer would
// otherwise keep the file open after this object is gone. For a logger never registered the drop
// changes nothing.
Logger::~Logger() {
  if (!logger_) return;
  logger_->flush();
  spdlog::drop(logger_->name());
}

void Logger::Log(Level level, std::string_view msg) {
  if (!logger_ || level < threshold_) return;
  try {
    // The message goes in as an argument, not as the format string, so braces in it are plain
    // text.
    logger_->log(ToSpd(level), "{}", msg);
  } catch (const std::exception&) {
    // A log that cannot be written loses the line.
  }
}

void Logger::Flush() {
  if (logger_) logger_->flush();
}

void Console(std::string_view line) {
  std::string out(line);
  out += '\n';
  TheConsole().Line(STDOUT_FILENO, out);
}

void Diag(std::string_view msg) {
  std::tm tm = LocalTm(Clock::now());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = std::string(buf) + std::string(msg);
  if (line.empty() || line.back() != '\n') line += '\n';
  TheConsole().Line(STDERR_FILENO, line);
}

}  // namespace base
