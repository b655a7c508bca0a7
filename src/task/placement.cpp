// The placement requests (listing, move, rename, delete of an uploaded file,
// each one of the client's file operations in the workers' form) and the
// tries around them.
#include "task/placement.h"

#include <algorithm>

#include <chrono>
#include <ctime>
#include <set>

#include "base/gofmt.h"
#include "task/conflicts.h"
#include "task/upload_log.h"
#include "wire/envelope.h"
#include "zoapi/file_ops.h"

namespace task {

using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

// The form of every placement request: the task's channel, the current
// session's token, a 10 s limit, reply bodies to the upload log and nothing
// to the log collector.
zoapi::CallForm Form(const Env& env, const std::string& channel) {
  zoapi::CallForm form;
  form.token = env.token();
  form.channel = channel;
  form.timeout_ms = kPlacementTimeoutMs;
  form.log_body = [](const std::string& body) { UploadLog()->Info("post body " + body); };
  form.report = false;
  return form;
}

// The same error with `label` in front of its text.
Error Labelled(const std::string& label, const Error& e) {
  return e.Relabelled(Sprintf("%s %s", label, e.message()));
}

// The error of request `label` that failed at `step`, as the upload log tells it.
Error Failure(const char* label, zoapi::CallStep step, const Error& e) {
  switch (step) {
    case zoapi::CallStep::kEnvelope: return Labelled(std::string(label) + " genParams err:", e);
    case zoapi::CallStep::kDecode: return Error(ErrorKind::kBadReply, Sprintf("%s Decrypt err: %s", label, e.message()));
    default: return Labelled(std::string(label) + " post err:", e);
  }
}

// `st` of request `label`, worded by Failure when it failed.
base::Status Worded(const char* label, zoapi::CallStep step, const base::Status& st) {
  return st.ok() ? st : base::Status(Failure(label, step, st.error()));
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
    if (i >= kPlacementTries || ctx.Stopping() || r.error().kind() == base::ErrorKind::kUnreachable) return r;
    env.sleep(i * 5);
    if (ctx.Stopping()) return r;
  }
}

// Where the uploaded file of `p` is now: in the folder it was uploaded into,
// or (a try that moved it already) in the one it must end in.
struct Found {
  model::File file;
  std::string dir;
  std::vector<model::File> siblings;  // the files of `dir`, as listed
};

base::Result<Found> Locate(const Env& env, const Placement& p) {
  std::vector<model::File> listed;
  auto in_uploaded = getFileId(env, p.channel, p.uploadedDir, p.fid, p.uploadedName, &listed);
  if (in_uploaded.ok() || in_uploaded.error().kind() != ErrorKind::kNotFound) {
    if (!in_uploaded.ok()) return in_uploaded.error();
    return Found{*in_uploaded, p.uploadedDir, std::move(listed)};
  }
  std::vector<std::string> elsewhere{p.finalDir};
  elsewhere.insert(elsewhere.end(), p.alsoIn.begin(), p.alsoIn.end());
  std::vector<std::string> tried{p.uploadedDir};
  base::Result<model::File> last = in_uploaded.error();
  for (const auto& dir : elsewhere) {
    if (std::find(tried.begin(), tried.end(), dir) != tried.end()) continue;
    tried.push_back(dir);
    last = getFileId(env, p.channel, dir, p.fid, p.uploadedName, &listed);
    if (last.ok()) return Found{*last, dir, std::move(listed)};
    if (last.error().kind() != ErrorKind::kNotFound) return last.error();
  }
  return last.error();
}

// A folder's listing in the workers' form, tried as each placement step is;
// `what` names the step in the error.
base::Result<model::ReadDirResp> ListTried(const Env& env, const Context& ctx, const std::string& channel,
                                           const std::string& dir_id, const char* what) {
  return Tried(env, ctx, [&]() -> base::Result<model::ReadDirResp> {
    zoapi::CallStep step = zoapi::CallStep::kNone;
    auto l = zoapi::ListFolder(Form(env, channel), dir_id, &step);
    if (!l.ok()) return Failure(what, step, l.error());
    return l;
  });
}

}  // namespace

base::Result<Placement> PlacementOf(const ItemQueue& q, const Task& t, const std::string& fid) {
  q.Held(t);
  auto info_json = TaskFileInfo(t);
  if (!info_json.ok()) return info_json.error();
  auto j = model::Parse(*info_json);
  model::FileInfo info;
  if (!j.ok() || !model::FromJson(*j, info).ok())
    return Error(ErrorKind::kLocalIo, "fileInfo of " + t.Path + " does not read");
  Placement p;
  p.channel = FieldOf(t.FormField, "channel");
  if (p.channel.empty()) p.channel = zoapi::kChannel;
  p.fid = fid;
  p.uploadedDir = info.DirectoryId;
  p.uploadedName = t.FileName;
  p.finalDir = t.TargetDirId.empty() ? p.uploadedDir : t.TargetDirId;
  p.finalName = t.ReName.empty() ? p.uploadedName : t.ReName;
  std::string at = t.MovePath.empty() ? t.Path : t.MovePath;
  if (!t.ReName.empty()) at = at.substr(0, at.rfind('/') + 1) + t.ReName;
  p.finalPath = at;
  return p;
}

base::Result<model::File> getFileId(const Env& env, const std::string& channel, const std::string& dir_id,
                                    const std::string& fid, const std::string& name,
                                    std::vector<model::File>* listed) {
  zoapi::CallStep step = zoapi::CallStep::kNone;
  auto listing = zoapi::ListFolder(Form(env, channel), dir_id, &step);
  if (!listing.ok()) return Failure("getFileId", step, listing.error());
  if (listed) *listed = listing->Files;
  const model::File* by_name = nullptr;
  for (const auto& f : listing->Files) {
    if (f.Type != 1) continue;
    if (!fid.empty() && f.Fid == fid) return f;
    if (f.Name == name) by_name = &f;
  }
  if (by_name) return *by_name;
  return Error(ErrorKind::kNotFound, Sprintf("getFileId: no file %s (fid %s) in folder %s", name, fid, dir_id));
}

base::Status move(const Env& env, const std::string& channel, const std::string& id,
                  const std::string& target_dir_id) {
  zoapi::CallStep step = zoapi::CallStep::kNone;
  base::Status st = zoapi::MoveEntries(Form(env, channel), {}, {id}, target_dir_id, &step);
  return Worded("move", step, st);
}

base::Status reName(const Env& env, const std::string& channel, const std::string& id, const std::string& name) {
  const auto start = std::chrono::steady_clock::now();
  zoapi::CallStep step = zoapi::CallStep::kNone;
  base::Status st = zoapi::RenameEntry(Form(env, channel), id, name, 1, &step);
  st = Worded("rename", step, st);
  logit("rename(id:%s, newName:%s) %s <<%0.2f>>", id, name, st.ok() ? std::string("OK") : st.error().message(),
        Since(start));
  return st;
}

base::Result<NameCheck> CheckName(const Env& env, const Context& ctx, const std::string& channel,
                                  const std::string& dir_id, const std::string& name,
                                  const std::function<bool(const std::string& fid)>& ours,
                                  const std::string& ourId) {
  auto listing = ListTried(env, ctx, channel, dir_id, "check name");
  if (!listing.ok()) return listing.error();
  return NameCheck::Of(listing->Files, name, ours, ourId);
}

NameCheck NameCheck::Of(const std::vector<model::File>& files, const std::string& name,
                        const std::function<bool(const std::string& fid)>& ours, const std::string& ourId) {
  NameCheck out;
  for (const auto& f : files) {
    out.names.push_back(f.Name);
    if (f.Type != 1 || f.Name != name) continue;
    out.fidAt = f.Fid;
    if (!ourId.empty() && f.Id == ourId) continue;
    if (!ours || !ours(f.Fid)) out.taken = true;
  }
  return out;
}

std::string NameCheck::FreeConflictName(const std::string& name, std::time_t when) const {
  const std::set<std::string> used(names.begin(), names.end());
  return ConflictName(name, when, [&](const std::string& n) { return used.count(n) > 0; });
}

bool RefusedParams(const base::Error& e) {
  return (e.kind() == ErrorKind::kHttpStatus && e.status() == 400) ||
         ((e.kind() == ErrorKind::kRefused || e.kind() == ErrorKind::kHttpStatus) && e.code() == model::kCodeBadParams);
}

namespace {

// Whether folder `dir_id` is gone from the service: its listing is refused
// (RefusedParams). A listing that fails otherwise is that error.
base::Result<bool> FolderGone(const Env& env, const Context& ctx, const std::string& channel,
                              const std::string& dir_id) {
  return Tried(env, ctx, [&]() -> base::Result<bool> {
    zoapi::CallStep step = zoapi::CallStep::kNone;
    auto l = zoapi::ListFolder(Form(env, channel), dir_id, &step);
    if (l.ok()) return false;
    if (RefusedParams(l.error())) return true;  // an answer, not a failure to try again
    return Failure("list folder", step, l.error());
  });
}

// The folder at drive path `dir_path` ("/a/b/"; "/" the root) on the service:
// each level is listed from the root, and one that is missing is made.
base::Result<std::string> MakeFolderPath(const Env& env, const Context& ctx, const std::string& channel,
                                         const std::string& dir_path) {
  std::string id = "0";
  for (size_t at = 0; at < dir_path.size();) {
    const size_t end = std::min(dir_path.find('/', at), dir_path.size());
    const std::string name = dir_path.substr(at, end - at);
    at = end + 1;
    if (name.empty()) continue;
    auto listing = ListTried(env, ctx, channel, id, "list folder");
    if (!listing.ok()) return listing.error();
    std::string next;
    for (const auto& f : listing->Files)
      if (f.Type != 1 && f.Name == name) next = f.Id;
    if (next.empty()) {
      base::Status made = Tried(env, ctx, [&]() -> base::Status {
        zoapi::CallStep step = zoapi::CallStep::kNone;
        base::Status st = zoapi::MakeFolder(Form(env, channel), id, name, next, &step);
        return Worded("mkdir", step, st);
      });
      if (!made.ok()) return made.error();
      if (next.empty()) return Error(ErrorKind::kBadReply, Sprintf("mkdir %s: the reply names no folder", name));
    }
    id = next;
  }
  return id;
}

}  // namespace

base::Result<std::string> RemadeFolder(const Env& env, const Context& ctx, const std::string& channel,
                                       const std::string& dir_id, const std::string& dir_path) {
  auto gone = FolderGone(env, ctx, channel, dir_id);
  if (!gone.ok()) return gone.error();
  if (!*gone) return std::string();
  auto made = MakeFolderPath(env, ctx, channel, dir_path);
  if (!made.ok()) return made.error();
  if (*made == dir_id) return std::string();
  UploadLog()->Warning(Sprintf("folder %s was deleted elsewhere; it is made again (id %s) for the files saved "
                               "into it here",
                               dir_path, *made));
  return made;
}

base::Status Place(const Env& env, const Placement& p, const Context& ctx, std::string* keptAs) {
  if (keptAs) keptAs->clear();
  if (!p.Needed()) return base::Ok();
  auto found = Tried(env, ctx, [&] { return Locate(env, p); });
  if (!found.ok()) return found.error();
  const std::string id = found->file.Id;
  // Another file at the final name (made elsewhere meanwhile) keeps it; one
  // uploaded from here was replaced by the user's rename.
  std::string finalName = p.finalName;
  std::string finalDir = p.finalDir;
  if (found->dir != p.finalDir || found->file.Name != p.finalName) {
    // A rename within the folder judges by the listing that found the file;
    // a move lists the folder it goes to.
    NameCheck check;
    if (found->dir == p.finalDir) {
      check = NameCheck::Of(found->siblings, p.finalName, UploadedHere, id);
    } else {
      auto listed = CheckName(env, ctx, p.channel, finalDir, p.finalName, UploadedHere, id);
      if (!listed.ok() && RefusedParams(listed.error())) {
        auto remade = RemadeFolder(env, ctx, p.channel, finalDir, p.finalPath.substr(0, p.finalPath.rfind('/') + 1));
        if (!remade.ok()) return remade.error();
        if (!remade->empty()) {
          finalDir = *remade;
          listed = CheckName(env, ctx, p.channel, finalDir, p.finalName, UploadedHere, id);
        }
      }
      if (!listed.ok()) return listed.error();
      check = std::move(*listed);
    }
    if (check.taken) {
      finalName = check.FreeConflictName(p.finalName, static_cast<std::time_t>(env.now()));
      if (keptAs) *keptAs = finalName;
    }
  }
  if (found->dir != p.finalDir) {
    auto moved = Tried(env, ctx, [&] { return move(env, p.channel, id, finalDir); });
    if (!moved.ok()) return moved;
  }
  if (found->file.Name != finalName) {
    auto named = Tried(env, ctx, [&] { return reName(env, p.channel, id, finalName); });
    if (!named.ok()) return named;
  }
  return base::Ok();
}

base::Status DeleteUploaded(const Env& env, const Placement& p, const Context& ctx) {
  auto found = Tried(env, ctx, [&] { return Locate(env, p); });
  if (!found.ok()) return found.error().kind() == ErrorKind::kNotFound ? base::Ok() : base::Status(found.error());
  // Found by name only: a newer upload of that name replaced its content.
  if (!p.fid.empty() && found->file.Fid != p.fid) return base::Ok();
  return Tried(env, ctx, [&] {
    zoapi::CallStep step = zoapi::CallStep::kNone;
    base::Status st = zoapi::DeleteEntries(Form(env, p.channel), {}, {found->file.Id}, &step);
    return Worded("delete", step, st);
  });
}

}  // namespace task
