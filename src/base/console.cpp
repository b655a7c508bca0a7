/*
 * Line puts text on a bounded queue under mu_, and one thread in Run takes it off and writes it
 * with the lock released, so a stalled output holds up that thread and not the callers of Line.
 * bytes_ counts the queued text plus the line being written. The one cv_ serves both sides: it
 * wakes Run for a new line or the stop, and Flush when a line is done.
 */
#include "base/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace base {

// thread_ is declared last, so every member Run touches is built before the thread starts.
ConsoleWriter::ConsoleWriter(size_t capacity) : capacity_(capacity), thread_([this] { Run(); }) {}

ConsoleWriter::~ConsoleWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void ConsoleWriter::Line(int fd, std::string_view line) {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t& unsaid = unsaid_[fd];
    std::string notice;
    if (unsaid > 0)
      notice = "[console] " + std::to_string(unsaid) + " line(s) dropped here: the output was not read in time\n";
    // Notice and line are taken or dropped together, which puts the count exactly at the gap. A
    // line longer than capacity_ is dropped even when nothing is queued.
    if (bytes_ + notice.size() + text.size() > capacity_) {
      ++unsaid;
      ++dropped_;
      return;
    }
    if (!notice.empty()) {
      bytes_ += notice.size();
      lines_.emplace_back(fd, std::move(notice));
      unsaid = 0;
    }
    bytes_ += text.size();
    lines_.emplace_back(fd, std::move(text));
  }
  cv_.notify_all();
}

bool ConsoleWriter::Flush(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // An empty queue is not enough: Run pops a line before writing it, and writing_ covers that
  // stretch.
  return cv_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
}

uint64_t ConsoleWriter::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void ConsoleWriter::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !lines_.empty(); });
    if (lines_.empty()) return;  // stopping, all written
    auto [fd, text] = std::move(lines_.front());
    lines_.pop_front();
    writing_ = true;
    lock.unlock();
    // The buffer's room comes back only once the line is out, so a reader
    // that holds the output back bounds what waits here.
    size_t done = 0;
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;  // a closed or failing output loses the line
      done += static_cast<size_t>(w);
    }
    lock.lock();
    writing_ = false;
    bytes_ -= text.size();
    cv_.notify_all();
  }
}

ConsoleWriter& TheConsole() {
  static ConsoleWriter* console = [] {
    auto* c = new ConsoleWriter(size_t{1} << 20);
    std::atexit([] { FlushConsole(std::chrono::seconds(2)); });
    return c;
  }();
  return *console;
}

void FlushConsole(std::chrono::milliseconds limit) { (void)TheConsole().Flush(limit); }

}  // namespace base
