// The file operations' requests (listing, folder creation, rename, move and
// delete) in a per-call form. The drive's operations (Zolan::ReadDir, MkDir,
// ReName, Move, Delete) make them with the client's token and defaults; the
// upload workers place an uploaded file with them in a form of their own
// (the upload's channel, a shorter limit, the upload log, no reports).
//
// A request reads nothing from a client and keeps nothing: it builds its own
// envelope for the form's token, so any thread may make one at any time, and
// no lock is held while it posts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "wire/envelope.h"
#include "wire/model.h"
#include "wire/post.h"

namespace zoapi {

// How one request is made.
struct CallForm {
  // The access token: the request header, the envelope's key and the key of
  // the reply's data.
  std::string token;
  std::string channel = kChannel;    // the header's channel
  long timeout_ms = kPostTimeoutMs;  // the limit of the whole exchange
  // Takes each reply body (token members left out), and the client log then
  // gets none of the request's lines. Null: the client log gets the "post
  // data", "post status" and "post body" lines.
  std::function<void(const std::string&)> log_body;
  // Failures go to the log collector under the operation's name, refused
  // replies also as "post data".
  bool report = true;
};

// Where a request failed; each step gives its errors as they came.
enum class CallStep {
  kNone,      // it did not fail
  kEnvelope,  // the envelope could not be built ("genparams error: ..."); nothing was sent
  kPost,      // the exchange or the reply envelope (PostWith's errors)
  kDecode,    // the reply's data did not decrypt or read
};

// "QueryAllFiles": the whole folder `parent_id` in one request (pageSize
// 100000), read as it is parsed.
base::Result<model::ReadDirResp> ListFolder(const CallForm& form, const std::string& parent_id,
                                            CallStep* failed = nullptr);
// "CreateDirectory": a folder `name` in `parent_id` (empty: the root). `id`
// gets the new folder's identifier, as far as the reply gave one.
base::Status MakeFolder(const CallForm& form, const std::string& parent_id, const std::string& name,
                        std::string& id, CallStep* failed = nullptr);
// "RenameFileOrDirectory": entry `id` (`kind` 1 a file, 0 a folder) is named `name`.
base::Status RenameEntry(const CallForm& form, const std::string& id, const std::string& name, int64_t kind,
                         CallStep* failed = nullptr);
// "MoveFile": the folders `dir_list` and files `file_list` into folder `target_dir_id`.
base::Status MoveEntries(const CallForm& form, const std::vector<std::string>& dir_list,
                         const std::vector<std::string>& file_list, const std::string& target_dir_id,
                         CallStep* failed = nullptr);
// "DeleteFile": the folders `dir_list` and files `file_list`.
base::Status DeleteEntries(const CallForm& form, const std::vector<std::string>& dir_list,
                           const std::vector<std::string>& file_list, CallStep* failed = nullptr);

}  // namespace zoapi
