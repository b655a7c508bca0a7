// The steps every service call shares: post a built envelope to the endpoint
// of its operation key with the operation's token; on failure report the
// operation key, status, code and timing to the log collector (never the
// parameters), unless the call's form says otherwise (file_ops.h).
#pragma once

#include <chrono>
#include <string>

#include "base/gofmt.h"
#include "base/result.h"
#include "wire/client_log.h"
#include "wire/decrypt.h"
#include "wire/log_sender.h"
#include "wire/post.h"
#include "zoapi/reach.h"

namespace zoapi::internal {

// Posts `in` to the endpoint of `key` with `token`, as `options` say. A
// failure is reported as `label` when `report`.
inline base::Result<model::BaseResp> PostEnvelope(const std::string& key, const std::string& label,
                                                  const model::BaseInParams& in, const std::string& token,
                                                  const PostOptions& options, bool report) {
  model::BaseResp reply;
  // Offline, a call answers at once rather than after its time limit.
  if (!Link().MayCall()) return Link().Refusal();
  const StartTime start = Now();
  PostOptions watched = options;
  // A call that waits long has the network checked; once it is known gone,
  // the call gives up rather than wait out its limit.
  watched.keep_going = [](std::chrono::milliseconds ran) {
    if (!Link().MayCall() || Link().Exiting()) return false;
    if (ran >= Reach::kSuspectAfter) Link().Suspect();
    return true;
  };
  base::Status st = PostWith(GetApiUrl(key), GetPostHeader(token), in, reply, watched);
  Link().Note(st);
  if (!st.ok()) {
    const base::Error& e = st.error();
    if (report) {
      int64_t status = 0;  // none arrived
      if (e.kind() == base::ErrorKind::kHttpStatus) status = e.status();
      else if (e.kind() == base::ErrorKind::kRefusedToken || e.kind() == base::ErrorKind::kRefused ||
               e.kind() == base::ErrorKind::kBadReply)
        status = 200;
      SendLog(label, CallReport{key, status, reply.Rsp.RspCode, e.message(), CostMs(start)});
    }
    return e;
  }
  return reply;
}

// A built envelope posted with the client's defaults, failures reported.
template <class P>
base::Result<model::BaseResp> PostCall(const std::string& key, const std::string& label,
                                       const base::Result<model::BaseInParams>& in, const P& /*params*/,
                                       const std::string& token) {
  if (!in.ok()) return in.error();
  return PostEnvelope(key, label, *in, token, PostOptions{}, true);
}

// The "9002" form of a reply whose data does not decode.
inline base::Error DecryptFailure(const base::Error& cause) {
  return base::Error(base::ErrorKind::kBadReply, base::Sprintf("%s ,err: %v", model::RspMsg(model::kCodeDecryptFailed), cause));
}

}  // namespace zoapi::internal
