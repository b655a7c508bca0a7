// Listing, folder creation, rename, move and delete on the service. The file
// system records what happens to a file whose upload has not finished in its
// upload task (task::ItemQueue) itself: such a file has no service id yet.
#include <cstdio>

#include "zoapi/service_call.h"
#include "base/log.h"
#include "wire/client_log.h"
#include "zoapi/zolan.h"

namespace zoapi {

using internal::Failed;
using internal::PostCall;

namespace {

// The reply of "CreateDirectory".
struct MkDirResp {
  std::string Id;
  static constexpr auto kFields = std::make_tuple(base::Field{"Id", &MkDirResp::Id, "id"});
  static constexpr const char* kTypeName = "zoapi.MkDirResp";
};

constexpr int64_t kListPageSize = 100000;

base::Error DecodeFailure(const base::Status& cause) {
  return base::Error(base::ErrorKind::kBadReply, base::Sprintf("resp decrypt data error: %s", cause.error().message()));
}

}  // namespace

base::Result<model::ReadDirResp> Zolan::ReadDir(const std::string& parent_id, const std::string& path) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "QueryAllFiles";
  model::ReadDirParams params;
  params.ClientId = ClientId;
  params.SpaceType = "0";
  params.ParentDirectoryId = parent_id;
  params.PageSize = kListPageSize;

  base::Result<model::ReadDirResp> result = [&]() -> base::Result<model::ReadDirResp> {
    auto reply = PostCall(key, "ReadDir", GenParams(key, params, token), params, token);
    if (!reply.ok()) return reply.error();
    model::ReadDirResp listing;
    if (auto st = DecryptListed(DataText(reply->Rsp.Data), GetAESKey(token), listing, &model::ReadDirResp::Files);
        !st.ok())
      return DecodeFailure(st);
    return listing;
  }();
  logit("readdir (%s, parentId: %s): record: %d, %s. <<%.2f>>", path, parent_id,
        result.ok() ? result->Files.size() : size_t{0}, strerr(result), cost(start));
  return result;
}

base::Result<std::string> Zolan::MkDir(const std::string& parent_id, const std::string& name) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "CreateDirectory";
  model::MkDirParams params;
  params.ClientId = ClientId;
  params.SpaceType = "0";
  params.ParentDirectoryId = parent_id.empty() ? "0" : parent_id;
  params.DirectoryName = name;

  MkDirResp made;
  base::Status result = [&]() -> base::Status {
    auto reply = PostCall(key, "MkDir", GenParams(key, params, token), params, token);
    if (!reply.ok()) return reply.error();
    if (auto st = Decrypt(DataText(reply->Rsp.Data), GetAESKey(token), made); !st.ok()) {
      SendLog(GetApiUrl(key), made);
      return DecodeFailure(st);
    }
    return base::Ok();
  }();
  logit("mkdir (%s,%s): %s %s. <<%.2f>>", parent_id, name, made.Id, strerr(result), cost(start));
  if (!result.ok()) return result.error();
  return made.Id;
}

base::Status Zolan::ReName(const std::string& /*parent_id*/, const std::string& /*path*/, const std::string& id,
                           const std::string& name, int64_t kind) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "RenameFileOrDirectory";

  base::Status result = [&]() -> base::Status {
    // A file not on the service yet is renamed in its upload task instead.
    if (id.empty()) return base::Error(base::ErrorKind::kNotFound, "no service id to rename");
    model::ReNameParams params;
    params.ClientId = ClientId;
    params.SpaceType = "0";
    params.Type = std::to_string(kind);
    params.Name = name;
    params.Id = id;
    return Failed(PostCall(key, "ReName", GenParams(key, params, token), params, token));
  }();
  logit("rename (id:%s,name:%s,isDir:%d): %s. <<%.2f>>", id, name, kind, strerr(result), cost(start));
  return result;
}

base::Status Zolan::Move(const std::string& /*src_parent_id*/, const std::string& src_path, const std::string& dst_path,
                         const std::vector<std::string>& dir_list, const std::vector<std::string>& file_list,
                         const std::string& target_dir_id) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "MoveFile";
  model::MoveParams params;
  params.ClientId = ClientId;
  params.SourceType = "0";
  params.TargetType = "0";
  params.DirList = dir_list;
  params.FileList = file_list;
  params.TargetDirId = target_dir_id;

  base::Status result = [&]() -> base::Status {
    auto in = GenParams(key, params, token);
    if (!in.ok()) return in.error();
    base::Status posted = Failed(PostCall(key, "Move", in, params, token));
    base::Console(base::Sprintf("dirList: %v, fileList: %v, targetDirId: %v", dir_list, file_list, target_dir_id));
    return posted;
  }();
  logit("move (src:%s,dest:%s)  %s, <<%0.2f>>", src_path, dst_path, strerr(result), cost(start));
  return result;
}

base::Status Zolan::Delete(const std::string& path, const std::vector<std::string>& dir_list,
                           const std::vector<std::string>& file_list) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "DeleteFile";
  model::DeleteParams params;
  params.ClientId = ClientId;
  params.SpaceType = "0";
  params.DirList = dir_list;
  params.FileList = file_list;

  base::Status result = Failed(PostCall(key, "Delete", GenParams(key, params, token), params, token));
  logit("delete (%s): %s. <<%.2f>>", path, strerr(result), cost(start));
  return result;
}

}  // namespace zoapi
