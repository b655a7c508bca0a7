// Posting an envelope to a dispatcher and reading the reply envelope.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/result.h"
#include "wire/envelope.h"
#include "wire/model.h"

namespace zoapi {

inline constexpr long kPostTimeoutMs = 60000;

// How a post differs between calls: the client's take the defaults, the upload
// workers' placement requests a form of their own (zoapi/file_ops.h).
struct PostOptions {
  long timeout_ms = kPostTimeoutMs;
  // Writes the "post data" and "post status" lines to the client log.
  bool log_request = true;
  // Sends the request of a refused reply code to the log collector.
  bool report_refusal = true;
  // Takes the reply body of a 200 reply, token members left out. When empty,
  // the client log gets "post body  <body>".
  std::function<void(const std::string&)> log_body;
  // Asked while the exchange runs (about once a second, and whenever bytes
  // move) with how long it has run; false gives the exchange up, which then
  // fails with kUnreachable ("given up: the service is unreachable"). Null:
  // it runs to its end or its time limit.
  std::function<bool(std::chrono::milliseconds ran)> keep_going;
};

// Posts `in` as JSON to `url` with exactly the given headers (names in their
// canonical form) and no others. `reply` is always set: empty when nothing
// could be read. Errors: the making, sending or reading step with its cause,
// "resp.StatusCode N" (body left unread), or the message of a reply code
// other than "0000" ("" for a code not in the table).
base::Status Post(const std::string& url, const HeaderMap& headers, const model::BaseInParams& in,
                  model::BaseResp& reply);
base::Status PostWith(const std::string& url, const HeaderMap& headers, const model::BaseInParams& in,
                      model::BaseResp& reply, const PostOptions& options);

}  // namespace zoapi
