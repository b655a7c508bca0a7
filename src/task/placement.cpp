// The placement requests (listing, move, rename, delete of an uploaded file)
// and the tries around them.
#include "task/placement.h"

#include <algorithm>

#include <chrono>

#include "base/gofmt.h"
#include "task/upload_log.h"
#include "wire/client.h"
#include "wire/decrypt.h"
#include "wire/envelope.h"
#include "wire/post.h"

namespace task {

using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

constexpr int64_t kListPageSize = 100000;

// The same error with `label` in front of its text.
Error Labelled(const char* label, const Error& e) {
  return Error(e.kind(), Sprintf("%s %s", label, e.message()), e.status());
}

// One request with the current session's token; `out` (may be null) is
// filled from the reply's data.
template <class P, class R>
base::Status Call(const Env& env, const std::string& channel, const std::string& key, const char* label,
                  const P& params, R* out) {
  const std::string token = env.token();
  auto in = zoapi::GenEnvelope(key, params, token, channel);
  if (!in.ok()) return Labelled((std::string(label) + " genParams err:").c_str(), in.error());
  model::BaseResp reply;
  zoapi::PostOptions options{kPlacementTimeoutMs, false, false,
                             [](const std::string& body) { UploadLog()->Info("post body " + body); }};
  if (auto st = zoapi::PostWith(zoapi::GetApiUrl(key), zoapi::GetPostHeader(token), *in, reply, options); !st.ok())
    return Labelled((std::string(label) + " post err:").c_str(), st.error());
  if (out) {
    if (auto st = zoapi::Decrypt(zoapi::DataText(reply.Rsp.Data), zoapi::GetAESKey(token), *out); !st.ok())
      return Error(ErrorKind::kBadReply, Sprintf("%s Decrypt err: %s", label, st.error().message()));
  }
  return base::Ok();
}

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `step` up to kPlacementTries times, 5 s then 10 s apart; each failure
// is logged. The scheduler's stop ends the tries.
template <class F>
auto Tried(const Env& env, const Context& ctx, F step) -> decltype(step()) {
  for (int64_t i = 1;; ++i) {
    auto r = step();
    if (r.ok()) return r;
    UploadLog()->Info(r.error().message());
    if (i >= kPlacementTries || ctx.Stopping()) return r;
    env.sleep(i * 5);
    if (ctx.Stopping()) return r;
  }
}

// Where the uploaded file of `p` is now: in the folder it was uploaded into,
// or (a try that moved it already) in the one it must end in.
struct Found {
  model::File file;
  std::string dir;
};

base::Result<Found> Locate(const Env& env, const Placement& p) {
  auto in_uploaded = getFileId(env, p.channel, p.uploadedDir, p.fid, p.uploadedName);
  if (in_uploaded.ok() || in_uploaded.error().kind() != ErrorKind::kNotFound) {
    if (!in_uploaded.ok()) return in_uploaded.error();
    return Found{*in_uploaded, p.uploadedDir};
  }
  std::vector<std::string> elsewhere{p.finalDir};
  elsewhere.insert(elsewhere.end(), p.alsoIn.begin(), p.alsoIn.end());
  std::vector<std::string> tried{p.uploadedDir};
  base::Result<model::File> last = in_uploaded.error();
  for (const auto& dir : elsewhere) {
    if (std::find(tried.begin(), tried.end(), dir) != tried.end()) continue;
    tried.push_back(dir);
    last = getFileId(env, p.channel, dir, p.fid, p.uploadedName);
    if (last.ok()) return Found{*last, dir};
    if (last.error().kind() != ErrorKind::kNotFound) return last.error();
  }
  return last.error();
}

}  // namespace

base::Result<Placement> PlacementOf(const ItemQueue& q, const Task& t, const std::string& fid) {
  q.Held(t);
  auto info_json = TaskFileInfo(t);
  if (!info_json.ok()) return info_json.error();
  auto j = model::Parse(*info_json);
  model::FileInfo info;
  if (!j.ok() || !model::FromJson(*j, info).ok())
    return Error(ErrorKind::kBadReply, "fileInfo of " + t.Path + " does not read");
  Placement p;
  p.channel = FieldOf(t.FormField, "channel");
  if (p.channel.empty()) p.channel = zoapi::kChannel;
  p.fid = fid;
  p.uploadedDir = info.DirectoryId;
  p.uploadedName = t.FileName;
  p.finalDir = t.TargetDirId.empty() ? p.uploadedDir : t.TargetDirId;
  p.finalName = t.ReName.empty() ? p.uploadedName : t.ReName;
  return p;
}

base::Result<model::File> getFileId(const Env& env, const std::string& channel, const std::string& dir_id,
                                    const std::string& fid, const std::string& name) {
  model::ReadDirParams params;
  params.ClientId = zoapi::kClientId;
  params.SpaceType = "0";
  params.ParentDirectoryId = dir_id;
  params.PageSize = kListPageSize;
  model::ReadDirResp listing;
  if (auto st = Call(env, channel, "QueryAllFiles", "getFileId", params, &listing); !st.ok()) return st.error();
  const model::File* by_name = nullptr;
  for (const auto& f : listing.Files) {
    if (f.Type != 1) continue;
    if (!fid.empty() && f.Fid == fid) return f;
    if (f.Name == name) by_name = &f;
  }
  if (by_name) return *by_name;
  return Error(ErrorKind::kNotFound, Sprintf("getFileId: no file %s (fid %s) in folder %s", name, fid, dir_id));
}

base::Status move(const Env& env, const std::string& channel, const std::string& id,
                  const std::string& target_dir_id) {
  model::MoveParams params;
  params.ClientId = zoapi::kClientId;
  params.SourceType = "0";
  params.TargetType = "0";
  params.TargetDirId = target_dir_id;
  params.FileList = {id};
  return Call<model::MoveParams, model::ReadDirResp>(env, channel, "MoveFile", "move", params, nullptr);
}

base::Status reName(const Env& env, const std::string& channel, const std::string& id, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  model::ReNameParams params;
  params.ClientId = zoapi::kClientId;
  params.SpaceType = "0";
  params.Type = "1";
  params.Name = name;
  params.Id = id;
  base::Status st =
      Call<model::ReNameParams, model::ReadDirResp>(env, channel, "RenameFileOrDirectory", "rename", params, nullptr);
  logit("rename(id:%s, newName:%s) %s <<%0.2f>>", id, name, st.ok() ? std::string("OK") : st.error().message(),
        Since(start));
  return st;
}

base::Status Place(const Env& env, const Placement& p, const Context& ctx) {
  if (!p.Needed()) return base::Ok();
  auto found = Tried(env, ctx, [&] { return Locate(env, p); });
  if (!found.ok()) return found.error();
  const std::string id = found->file.Id;
  if (found->dir != p.finalDir) {
    auto moved = Tried(env, ctx, [&] { return move(env, p.channel, id, p.finalDir); });
    if (!moved.ok()) return moved;
  }
  if (found->file.Name != p.finalName) {
    auto named = Tried(env, ctx, [&] { return reName(env, p.channel, id, p.finalName); });
    if (!named.ok()) return named;
  }
  return base::Ok();
}

base::Status DeleteUploaded(const Env& env, const Placement& p, const Context& ctx) {
  auto found = Tried(env, ctx, [&] { return Locate(env, p); });
  if (!found.ok()) return found.error().kind() == ErrorKind::kNotFound ? base::Ok() : base::Status(found.error());
  model::DeleteParams params;
  params.ClientId = zoapi::kClientId;
  params.SpaceType = "0";
  params.FileList = {found->file.Id};
  return Tried(env, ctx, [&] {
    return Call<model::DeleteParams, model::ReadDirResp>(env, p.channel, "DeleteFile", "delete", params, nullptr);
  });
}

}  // namespace task
