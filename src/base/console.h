// Lines for standard output and standard error, written by one thread of their
// own. Whoever started the program may never read them (a launcher, a pipe
// nobody drains): a drive or upload thread that printed would then wait in
// write(2) for good, and with it the file-system request it serves. So a line
// is only put in a bounded buffer; when the buffer is full the line is dropped
// and counted, and once there is room again a line says how many were lost.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace base {

class ConsoleWriter {
 public:
  // Lines go to file descriptors; the buffer holds at most `capacity` bytes.
  explicit ConsoleWriter(size_t capacity);
  // Writes what is buffered, then ends its thread: waits while a reader
  // holds the output back.
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues `line` (a line feed is added when it has none) for `fd`; never
  // waits for the writing.
  void Line(int fd, std::string_view line);
  // Waits until every queued line is written, at most `limit`; false when
  // some are left.
  bool Flush(std::chrono::milliseconds limit);
  // Lines dropped so far, all descriptors together.
  uint64_t Dropped() const;

 private:
  void Run();

  const size_t capacity_;
  mutable std::mutex mu_;  // guards the members below; taken alone
  std::condition_variable cv_;
  std::deque<std::pair<int, std::string>> lines_;
  size_t bytes_ = 0;         // in lines_
  bool writing_ = false;     // the thread holds a line it took from lines_
  bool stopping_ = false;
  std::map<int, uint64_t> unsaid_;  // drops by descriptor not yet told
  uint64_t dropped_ = 0;
  std::thread thread_;
};

// The process's writer for standard output (1) and standard error (2), 1 MiB;
// made on first use and never destroyed. At exit it is given a moment to
// write what it holds.
ConsoleWriter& TheConsole();

// Writes what the process's writer holds, waiting at most `limit` (before an
// exit that skips the exit handlers).
void FlushConsole(std::chrono::milliseconds limit);

}  // namespace base
