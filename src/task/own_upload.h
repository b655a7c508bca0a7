// An upload whose last part got no reply: the service makes the file once it
// has that part, whatever becomes of the reply, so what holds the name at the
// retry may be this very upload. Taken for another device's save, it would be
// kept beside itself and uploaded again; so before a retry judges the name,
// a new file there of our size is compared with ours by content.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "task/upload.h"

namespace task {

// Whether a failed attempt left no reply to judge (the exchange broke off,
// ran out of time, or its reply did not read): the service may have taken it.
bool ReplyLost(const base::Status& st);

// The content id of the file named `name` in folder `dir_id` when it is the
// upload of our cached file (`fd`, `size` bytes): a file of that size whose
// content is not `before` (what the name held before the attempt; empty:
// nothing) and whose bytes hash as ours. Empty when there is none.
base::Result<std::string> OwnUpload(const Env& env, const std::string& channel, const std::string& dir_id,
                                    const std::string& name, const std::string& before, int fd, int64_t size);

}  // namespace task
