// What a failed upload does next, judged from its error's kind and code:
// tried again by itself after a wait that doubles (a cause that may go away:
// the network, a time limit, a busy or broken service), or kept for the
// user's word (a refusal that will not change, a local file that cannot be
// read). And the plain words the upload list says about it.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

namespace task {

// The first wait before an automatic try, and the longest.
inline constexpr int64_t kFirstRetrySeconds = 30;
inline constexpr int64_t kLongestRetrySeconds = 30 * 60;

// True when an upload that failed with `e` is tried again by itself; false
// when it waits for the user's Retry or Discard.
bool RetriesByItself(const base::Error& e);

// The wait before automatic try `step` (0 after the first failure in a row):
// 30 s, 1 min, 2, 4, 8, 16, then 30 min for every later one.
int64_t RetryDelay(int64_t step);

// What happened, in a few plain words without a closing full stop:
// "Service error (HTTP 500)", "Network error (the connection broke off)" ….
std::string Reason(const base::Error& e);

// False when the failure is the local copy itself (it cannot be read), so
// the page does not call the file safe.
bool LocalCopyReadable(const base::Error& e);

}  // namespace task
