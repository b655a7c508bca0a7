/*
 * Add trims a deque of running totals as it appends, so PerSecond only has to compare the oldest
 * and newest samples left.
 */
#include "task/send_rate.h"

namespace task {

void SendRate::Add(Clock::time_point at, int64_t sent) {
  samples_.push_back(Sample{at, sent});
  while (samples_.size() >= 2 && samples_[1].at <= at - window_) samples_.pop_front();
}

int64_t SendRate::PerSecond() const {
  if (samples_.size() < 2) return 0;
  const auto& first = samples_.front();
  const auto& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  // Samples taken at the same instant would otherwise divide by zero.
  if (seconds <= 0) return 0;
  return static_cast<int64_t>(static_cast<double>(last.sent - first.sent) / seconds);
}

}  // namespace task
