// Listing, folder creation, rename, move and delete on the service: the
// requests in their per-call form, and the drive's operations on them. The
// file system records what happens to a file whose upload has not finished
// in its upload task itself: such a file has no service id yet.
#include "zoapi/file_ops.h"

#include "zoapi/service_call.h"
#include "base/log.h"
#include "wire/client.h"
#include "wire/client_log.h"
#include "zoapi/zolan.h"

namespace zoapi {

using internal::PostEnvelope;

namespace {

// The reply of "CreateDirectory".
struct MkDirResp {
  // MakeFolder copies this out whether or not the data decoded, so a reply that gave no identifier
  // leaves it empty.
  std::string Id;
  static constexpr auto kFields = std::make_tuple(base::Field{"Id", &MkDirResp::Id, "id"});
  static constexpr const char* kTypeName = "zoapi.MkDirResp";
};

// ListFolder makes one request and asks for no second page, so this is the most entries it
// requests for a folder.
constexpr int64_t kListPageSize = 100000;

// `e`, and `step` in `*failed`.
base::Error At(CallStep* failed, CallStep step, base::Error e) {
  // Callers that don't need the step pass null. The error goes through unchanged, so the result
  // can be returned as a Result or a Status alike.
  if (failed) *failed = step;
  return e;
}

// One request of operation `key`: its envelope for the form's token and
// channel, posted as the form says (a failure reported as `label`).
template <class P>
base::Result<model::BaseResp> Send(const CallForm& form, const std::string& key, const char* label, const P& params,
                                   CallStep* failed) {
  // Reset first, so a value left in the caller's variable by an earlier call cannot be taken for
  // this call's outcome.
  if (failed) *failed = CallStep::kNone;
  // A token that cannot give a key stops the request here, before anything is posted.
  auto in = GenEnvelope(key, params, form.token, form.channel);
  if (!in.ok()) return At(failed, CallStep::kEnvelope, in.error());
  // An empty std::function tests false, so !form.log_body is true exactly when the caller gave no
  // logger: either the client log gets the request's lines or the caller's function gets the
  // bodies. The values are positional and must keep the order PostOptions takes them in.
  const PostOptions options{form.timeout_ms, !form.log_body, form.report, form.log_body};
  auto reply = PostEnvelope(key, label, *in, form.token, options, form.report);
  // A reply the service refuses ends here too: in the tests, code 9999 fails as kPost, while code
  // 0000 with unreadable data passes and fails later, in ListFolder or MakeFolder, as kDecode.
  if (!reply.ok()) return At(failed, CallStep::kPost, reply.error());
  return reply;
}

// Drops the reply's data. Rename, move and delete only need to know that the service accepted the
// request, so they have no decode step and fail with kEnvelope or kPost only.
base::Status Sent(const base::Result<model::BaseResp>& reply) {
  return reply.ok() ? base::Ok() : base::Status(reply.error());
}

// The form of the drive's requests: the client's token now and its defaults.
CallForm DriveForm(const ZolanCore& client) {
  // The token is read once and copied, so the request header, the envelope key and the key for the
  // reply stay the same within one operation even if the client's token changes meanwhile. The
  // timeout, logger and reporting keep CallForm's defaults.
  CallForm form;
  form.token = client.Token();
  form.channel = client.Channel;
  return form;
}

// Only the drive's ReadDir and MkDir use this wording; ListFolder and MakeFolder give the cause as
// it came. The kind becomes kBadReply whatever the cause's kind was.
base::Error DecodeFailure(const base::Error& cause) {
  return base::Error(base::ErrorKind::kBadReply, base::Sprintf("resp decrypt data error: %s", cause.message()));
}

}  // namespace

// Posts the query, then decrypts the reply with the key of the same form.token that built the
// envelope. Unlike MakeFolder, it sends an empty parent_id as it is, so a caller wanting the root
// passes "0".
base::Result<model::ReadDirResp> ListFolder(const CallForm& form, const std::string& parent_id, CallStep* failed) {
  const std::string key = "QueryAllFiles";
  model::ReadDirParams params;
  params.ClientId = kClientId;
  params.SpaceType = "0";
  params.ParentDirectoryId = parent_id;
  params.PageSize = kListPageSize;
  auto reply = Send(form, key, "ReadDir", params, failed);
  // Send has already set `failed`, so the error is returned as it is.
  if (!reply.ok()) return reply.error();
  model::ReadDirResp listing;
  // A listing that fails to decode is dropped whole: the caller gets the error, not a partly
  // filled Files.
  if (auto st = DecryptListed(DataText(reply->Rsp.Data), GetAESKey(form.token), listing, &model::ReadDirResp::Files);
      !st.ok())
    return At(failed, CallStep::kDecode, st.error());
  return listing;
}

// `id` is written only once a reply was accepted. When the envelope or the post fails, it keeps
// the caller's value.
base::Status MakeFolder(const CallForm& form, const std::string& parent_id, const std::string& name,
                        std::string& id, CallStep* failed) {
  const std::string key = "CreateDirectory";
  model::MkDirParams params;
  params.ClientId = kClientId;
  params.SpaceType = "0";
  // The service knows the root as "0", so MkDir("", "new") creates /new.
  params.ParentDirectoryId = parent_id.empty() ? "0" : parent_id;
  params.DirectoryName = name;
  auto reply = Send(form, key, "MkDir", params, failed);
  if (!reply.ok()) return reply.error();
  MkDirResp made;
  base::Status st = Decrypt(DataText(reply->Rsp.Data), GetAESKey(form.token), made);
  // Copied before the status is checked, so an identifier read before a decode failure still
  // reaches the caller and MkDir's log line.
  id = made.Id;
  if (!st.ok()) {
    // Post failures are reported inside PostEnvelope; a decode failure happens after it, so it is
    // reported here. Its label is the operation's endpoint instead of "MkDir", and its content is
    // whatever was read into `made`.
    if (form.report) SendLog(GetApiUrl(key), made);
    return At(failed, CallStep::kDecode, st.error());
  }
  return base::Ok();
}

base::Status RenameEntry(const CallForm& form, const std::string& id, const std::string& name, int64_t kind,
                         CallStep* failed) {
  model::ReNameParams params;
  params.ClientId = kClientId;
  params.SpaceType = "0";
  // Sent as decimal text: kind 1 goes out as "1".
  params.Type = std::to_string(kind);
  params.Name = name;
  params.Id = id;
  // The first name is the service's operation, the second the label its failures are reported
  // under; the log collector shows "ReName" with the key "RenameFileOrDirectory".
  return Sent(Send(form, "RenameFileOrDirectory", "ReName", params, failed));
}

// Both lists go out as given, an empty one as []. Members of MoveParams not set here are sent too:
// the body ends with an empty familyId and fromFamilyId.
base::Status MoveEntries(const CallForm& form, const std::vector<std::string>& dir_list,
                         const std::vector<std::string>& file_list, const std::string& target_dir_id,
                         CallStep* failed) {
  model::MoveParams params;
  params.ClientId = kClientId;
  params.SourceType = "0";
  params.TargetType = "0";
  params.DirList = dir_list;
  params.FileList = file_list;
  params.TargetDirId = target_dir_id;
  return Sent(Send(form, "MoveFile", "Move", params, failed));
}

// One request covers folders and files together, so there is a single status for the whole of both
// lists.
base::Status DeleteEntries(const CallForm& form, const std::vector<std::string>& dir_list,
                           const std::vector<std::string>& file_list, CallStep* failed) {
  model::DeleteParams params;
  params.ClientId = kClientId;
  params.SpaceType = "0";
  params.DirList = dir_list;
  params.FileList = file_list;
  return Sent(Send(form, "DeleteFile", "Delete", params, failed));
}

// The folder is chosen by parent_id alone; `path` appears only in the log line.
base::Result<model::ReadDirResp> Zolan::ReadDir(const std::string& parent_id, const std::string& path) {
  const StartTime start = Now();
  CallStep failed = CallStep::kNone;
  base::Result<model::ReadDirResp> result = ListFolder(DriveForm(*this), parent_id, &failed);
  // Envelope and post errors already carry their own text, such as "resp.StatusCode 500", so only
  // a decode error is reworded.
  if (!result.ok() && failed == CallStep::kDecode) result = DecodeFailure(result.error());
  // Files may be read only from a successful result; a failure logs a count of 0.
  logit("readdir (%s, parentId: %s): record: %d, %s. <<%.2f>>", path, parent_id,
        result.ok() ? result->Files.size() : size_t{0}, strerr(result), cost(start));
  return result;
}

base::Result<std::string> Zolan::MkDir(const std::string& parent_id, const std::string& name) {
  const StartTime start = Now();
  CallStep failed = CallStep::kNone;
  std::string id;
  base::Status result = MakeFolder(DriveForm(*this), parent_id, name, id, &failed);
  if (!result.ok() && failed == CallStep::kDecode) result = DecodeFailure(result.error());
  // Logged before the early return below, so failures leave a line as well.
  logit("mkdir (%s,%s): %s %s. <<%.2f>>", parent_id, name, id, strerr(result), cost(start));
  if (!result.ok()) return result.error();
  return id;
}

// The request names the entry by `id` alone, so the parent and path are ignored. An empty id fails
// as kNotFound without a request, but is still logged.
base::Status Zolan::ReName(const std::string& /*parent_id*/, const std::string& /*path*/, const std::string& id,
                           const std::string& name, int64_t kind) {
  const StartTime start = Now();
  const CallForm form = DriveForm(*this);
  // A file not on the service yet is renamed in its upload task instead.
  base::Status result = id.empty() ? base::Status(base::Error(base::ErrorKind::kNotFound, "no service id to rename"))
                                   : RenameEntry(form, id, name, kind);
  logit("rename (id:%s,name:%s,isDir:%d): %s. <<%.2f>>", id, name, kind, strerr(result), cost(start));
  return result;
}

// The service gets only the lists and the target folder's id; the two paths are for the log, and
// the source parent is ignored.
base::Status Zolan::Move(const std::string& /*src_parent_id*/, const std::string& src_path, const std::string& dst_path,
                         const std::vector<std::string>& dir_list, const std::vector<std::string>& file_list,
                         const std::string& target_dir_id) {
  const StartTime start = Now();
  CallStep failed = CallStep::kNone;
  base::Status result = MoveEntries(DriveForm(*this), dir_list, file_list, target_dir_id, &failed);
  // The console shows what was sent; nothing was when no envelope was built.
  if (failed != CallStep::kEnvelope)
    base::Console(base::Sprintf("dirList: %v, fileList: %v, targetDirId: %v", dir_list, file_list, target_dir_id));
  logit("move (src:%s,dest:%s)  %s, <<%0.2f>>", src_path, dst_path, strerr(result), cost(start));
  return result;
}

// The failed step is not asked for, since nothing here depends on it; `path` is only for the log.
base::Status Zolan::Delete(const std::string& path, const std::vector<std::string>& dir_list,
                           const std::vector<std::string>& file_list) {
  const StartTime start = Now();
  base::Status result = DeleteEntries(DriveForm(*this), dir_list, file_list);
  logit("delete (%s): %s. <<%.2f>>", path, strerr(result), cost(start));
  return result;
}

}  // namespace zoapi
