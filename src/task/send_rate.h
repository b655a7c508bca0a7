// The speed of a part on its way: bytes sent over the last few seconds, not
// since the part began, so a link that slows down shows it soon.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

namespace task {

class SendRate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit SendRate(Clock::duration window = std::chrono::seconds(3)) : window_(window) {}

  // `sent` bytes in all had gone out at `at` (times never go back).
  void Add(Clock::time_point at, int64_t sent);
  // Bytes a second over the window that ends at the last Add; 0 before two
  // samples apart in time.
  int64_t PerSecond() const;

 private:
  struct Sample {
    Clock::time_point at;
    int64_t sent;
  };
  const Clock::duration window_;
  // The first sample is the last one at or before the window's start.
  std::deque<Sample> samples_;
};

}  // namespace task
