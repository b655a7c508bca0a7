// The worker: one taken task, its cached file read in parts and sent with
// retries, and how its run ends (done, failed, waiting again, cancelled).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "cache/content_cache.h"
#include "base/gofmt.h"
#include "platform/settings.h"
#include "task/conflicts.h"
#include "task/handoff.h"
#include "task/own_upload.h"
#include "task/placement.h"
#include "task/src_queue.h"
#include "task/upload.h"
#include "task/upload_log.h"
#include "wire/client.h"
#include "wire/envelope.h"
#include "wire/time.h"

namespace task {

namespace fs = std::filesystem;

using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The task's cached file, opened for reading: only a regular file inside the
// write-cache folder, never through a link, and exactly as long as recorded (a
// shorter or longer file would be uploaded as another file than announced).
base::Status OpenCacheFile(const std::string& path, int64_t size, Fd& out) {
  fs::path p = CacheFileInside(path);
  if (p.empty()) return Error(ErrorKind::kLocalIo, Sprintf("open %s: not a cache file of the drive", path));
  out.fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return Error(ErrorKind::kLocalIo, Sprintf("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return Error(ErrorKind::kLocalIo, Sprintf("stat %s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kLocalIo, Sprintf("open %s: not a regular file", path));
  if (st.st_size != size)
    return Error(ErrorKind::kLocalIo,
                 Sprintf("read %s: the file has %d bytes, not the %d recorded", path, int64_t{st.st_size}, size));
  return base::Ok();
}

// The cached file is still exactly as long as recorded: its parts are read
// while they are sent, and a file that changed length would be uploaded as
// another file than announced.
base::Status CheckLength(int fd, const std::string& path, int64_t size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(ErrorKind::kLocalIo, Sprintf("stat %s: %s", path, std::strerror(errno)));
  if (st.st_size < size)
    return Error(ErrorKind::kLocalIo, Sprintf("read %s: the file ends before its recorded %d bytes", path, size));
  if (st.st_size > size)
    return Error(ErrorKind::kLocalIo, Sprintf("read %s: the file is longer than its recorded %d bytes", path, size));
  return base::Ok();
}

// Removes the task's cached file, never anything outside the write-cache folder.
void RemoveCache(const std::string& path) {
  if (auto st = TryRemoveCacheFile(path); !st.ok())
    UploadLog()->Error(Sprintf("can't delete cache file:%s,cause:%s", path, st.error().message()));
  else
    UploadLog()->Info(Sprintf("file:%s remove OK!", path));
}

// Ends the run of `t` with `status` and drops the cached file of a task that
// ended done or cancelled. A failure's text is kept for the upload list.
// A failure that may go away is tried again by itself later (task/retry.h).
TaskStatus End(const Env& env, Task& t, TaskStatus status, const base::Status& why = base::Ok()) {
  TaskStatus final_status;
  if (status == TaskStatus::kFailed && !why.ok()) {
    int64_t next_try = 0;
    final_status = env.queue->EndFailed(t, why.error(), env.now(), next_try);
    if (next_try != 0)
      UploadLog()->Info(Sprintf("%s failed (%s); next try at %s", t.Path, why.error().message(),
                                model::FormatRfc3339Nano(model::Time{.sec = next_try})));
  } else {
    final_status = env.queue->EndUpload(t, status, why);
  }
  if (final_status == TaskStatus::kDone || final_status == TaskStatus::kCancelled) RemoveCache(t.FilePath);
  return final_status;
}

// Sends every part of `t`; on success `fid` is the uploaded content,
// `keptAs` the conflict name it was uploaded under (empty: its own name) and
// `remadeDir` the folder made again that it was uploaded into (empty: its
// own). On failure the run has been ended.
base::Status UploadParts(const Env& env, Task& t, Context& ctx, std::string& fid, std::string& keptAs,
                         std::string& remadeDir);

// Carries out what was recorded while `t` waited (a rename or move, or the
// file's deletion) on its uploaded content `fid`, then ends the run. A change
// recorded while it placed is placed too.
// The service could not be reached: the task waits for the network rather
// than spending its tries (the scheduler starts it again once back online).
bool Unreached(const base::Status& st) { return !st.ok() && st.error().kind() == ErrorKind::kUnreachable; }

std::string DirPart(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

base::Status Finish(const Env& env, Task& t, Context& ctx, const std::string& fid, const std::string& keptAs,
                    const std::string& remadeDir) {
  ItemQueue& q = *env.queue;
  std::vector<std::string> placed;  // folders this run's placements moved it into
  for (;;) {
    int64_t version;
    bool deleted;
    base::Result<Placement> p = q.StartPlacing(t, fid, version, deleted);
    if (p.ok()) p->alsoIn = placed;
    // Uploaded into its folder made again: that one stands for the gone one.
    if (p.ok() && !remadeDir.empty()) {
      if (p->finalDir == p->uploadedDir) p->finalDir = remadeDir;
      p->uploadedDir = remadeDir;
    }
    // Uploaded beside another device's version: it stays under its conflict
    // name, unless the user gave it another name or folder meanwhile.
    const bool moved = p.ok() && p->Needed();
    if (p.ok() && !keptAs.empty()) {
      if (!moved) p->finalName = keptAs;
      p->uploadedName = keptAs;
    }
    std::string placedAs;
    base::Status st = !p.ok() ? base::Status(p.error())
                      : deleted ? DeleteUploaded(env, *p, ctx)
                                : Place(env, *p, ctx, &placedAs);
    if (!st.ok()) {
      const std::string where = p.ok() ? Sprintf("%s in folder %s", p->uploadedName, p->uploadedDir) : t.Path;
      const Error failed = st.error().Relabelled(
                         deleted ? Sprintf("%s was deleted during its upload, but the uploaded copy (%s) could not "
                                           "be deleted: %s", t.Path, where, st.error().message())
                                 : Sprintf("%s was uploaded but could not be given its new name or folder; it is "
                                           "on the service as %s: %s", t.Path, where, st.error().message()));
      // Placed again later (Retry, or the next run), never uploaded again.
      q.SetUploadedFid(t, fid);
      End(env, t, ctx.Stopping() || Unreached(st) ? TaskStatus::kWaiting : TaskStatus::kFailed, failed);
      return failed;
    }
    if (p.ok() && !deleted) placed.push_back(p->finalDir);
    const std::optional<TaskStatus> final_status = q.EndIfUnchanged(t, version, deleted);
    if (!final_status) continue;  // renamed, moved or deleted meanwhile
    if (*final_status == TaskStatus::kDone && !deleted && p.ok()) {
      const std::string& path = p->finalPath;
      if (!placedAs.empty()) {
        (void)RecordConflict(q.store(), {.path = path, .keptAs = DirPart(path) + placedAs, .at = env.now(),
                                         .kind = "changed"});
      } else if (!keptAs.empty() && !moved) {
        (void)RecordConflict(q.store(), {.path = path, .keptAs = DirPart(path) + keptAs, .at = env.now(),
                                         .kind = "changed"});
      } else if (!keptAs.empty()) {
        UploadLog()->Info(Sprintf("%s was changed elsewhere as well; this version, renamed here meanwhile, is at %s "
                                  "and the other keeps its name",
                                  t.Path, path));
      }
    }
    // Uploaded content is the cache's content of its new id: reading the
    // file just saved costs no download.
    if (*final_status == TaskStatus::kDone && !deleted && cache::AdoptUploaded(fid, t.FilePath, t.FileSize))
      return base::Ok();
    if (*final_status == TaskStatus::kDone || *final_status == TaskStatus::kCancelled) RemoveCache(t.FilePath);
    return base::Ok();
  }
}

}  // namespace

std::string formatFileSize(int64_t v) {
  const double d = static_cast<double>(v);
  if (v < 1024) return Sprintf("%.2fB", d);
  if (v < (int64_t{1} << 20)) return Sprintf("%.2fKB", d / 1024);
  if (v < (int64_t{1} << 30)) return Sprintf("%.2fMB", d / (1 << 20));
  if (v < (int64_t{1} << 40)) return Sprintf("%.2fGB", d / (1 << 30));
  if (v < (int64_t{1} << 50)) return Sprintf("%.2fTB", d / static_cast<double>(int64_t{1} << 40));
  return Sprintf("%.2fEB", d / static_cast<double>(int64_t{1} << 50));
}

Env Env::Completed() const {
  Env e = *this;
  if (!e.queue) e.queue = &Queue();
  if (!e.token) e.token = [] { return std::string(); };
  if (!e.sleep) e.sleep = [](int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
  if (!e.now) e.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  if (e.workers <= 0) e.workers = platform::GetSettings().upload_workers;
  return e;
}

base::Status work(const Env& env, const TaskPtr& tp, Context& ctx) {
  Task& t = *tp;
  std::string fid = env.queue->UploadedFidOf(t);
  std::string keptAs, remadeDir;
  if (fid.empty()) {
    if (auto st = UploadParts(env, t, ctx, fid, keptAs, remadeDir); !st.ok()) return st;
    if (t.Attr) t.Attr->SetUploadedFid(fid);
  }
  return Finish(env, t, ctx, fid, keptAs, remadeDir);
}

namespace {

// The name a run uploads under: the task's own, or, once another device's
// version was found there, a conflict name with an upload of its own.
struct UploadName {
  std::string name;
  std::string uniqueId;
  std::string info;  // the FileInfo JSON in the clear, naming `name`
};

// The upload's FileInfo JSON `info` with `change` made to it.
base::Result<std::string> ChangedInfo(const std::string& info, const std::function<void(model::FileInfo&)>& change) {
  auto j = model::Parse(info);
  model::FileInfo fi;
  if (!j.ok() || !model::FromJson(*j, fi).ok()) return Error(ErrorKind::kLocalIo, "fileInfo does not read");
  change(fi);
  return zoapi::ParamJson(fi);
}

// The header channel of the task's requests.
std::string ChannelOf(const Task& t) {
  const std::string channel = FieldOf(t.FormField, "channel");
  return channel.empty() ? std::string(zoapi::kChannel) : channel;
}

// Before the upload takes its name (at its first part, and again before each
// attempt of its last, where the service would replace the file): a file
// there with other content than this version's base was saved by another
// device, and this version goes beside it. Tasks that record no base replace
// as they always did. Answers whether the name changed; `atName` gets the
// content listed at the name it now goes under (empty: none, or not listed).
base::Result<bool> Claim(const Env& env, const Task& t, Context& ctx, const std::string& dir, UploadName& up,
                         std::string& keptAs, std::string& atName) {
  atName.clear();
  if (!t.HasBase) return false;
  const std::string channel = ChannelOf(t);
  // What this version may replace at its own name: the content it started
  // from, what an earlier version saved here became (it superseded that
  // upload, which may have landed all the same), or anything else uploaded
  // from here (a file the user replaced here, by a rename or a delete and a
  // new file). A conflict name is new: any file there keeps it.
  const std::string lastHere = t.Attr ? t.Attr->GetFid() : "";
  auto ours = [&](const std::string& fid) {
    return (!t.BaseFid.empty() && fid == t.BaseFid) || (!lastHere.empty() && fid == lastHere) || UploadedHere(fid);
  };
  auto check = CheckName(env, ctx, channel, dir, up.name,
                         keptAs.empty() ? std::function<bool(const std::string&)>(ours) : nullptr);
  if (!check.ok()) return check.error();
  if (!check->taken) {
    atName = check->fidAt;
    return false;
  }
  keptAs = check->FreeConflictName(t.FileName, static_cast<std::time_t>(env.now()));
  auto uid = NewUniqueId();
  if (!uid.ok()) return uid.error();
  auto text = ChangedInfo(up.info, [&](model::FileInfo& fi) { fi.FileName = keptAs; });
  if (!text.ok()) return text.error();
  UploadLog()->Warning(Sprintf("%s: another device saved %s meanwhile; this version is uploaded beside it as %s",
                               t.Path, up.name, keptAs));
  up = UploadName{keptAs, *uid, *text};
  return true;
}

// The service refused a part: when that is because its folder `dir` was
// deleted elsewhere, the folder is made again (RemadeFolder) and the upload
// goes there, as an upload of its own. Answers whether it moved (`dir` and
// `up` then name the new folder).
base::Result<bool> Rehome(const Env& env, const Context& ctx, const Task& t, std::string& dir, UploadName& up) {
  auto made = RemadeFolder(env, ctx, ChannelOf(t), dir, DirPart(t.Path));
  if (!made.ok()) return made.error();
  if (made->empty()) return false;
  auto uid = NewUniqueId();
  if (!uid.ok()) return uid.error();
  auto text = ChangedInfo(up.info, [&](model::FileInfo& fi) { fi.DirectoryId = *made; });
  if (!text.ok()) return text.error();
  UploadLog()->Warning(Sprintf("%s: its folder was deleted elsewhere; the file is uploaded into the folder made "
                               "again",
                               t.Path));
  dir = *made;
  up.uniqueId = *uid;
  up.info = *text;
  return true;
}

base::Status UploadParts(const Env& env, Task& t, Context& ctx, std::string& fid, std::string& keptAs,
                         std::string& remadeDir) {
  Fd file;
  if (auto st = OpenCacheFile(t.FilePath, t.FileSize, file); !st.ok()) {
    End(env, t, TaskStatus::kFailed, st);
    return st;
  }
  const int64_t total = (t.FileSize + kPartSize - 1) / kPartSize;
  if (t.FileSize <= 0 || FieldOf(t.FormField, "totalPart") != std::to_string(total)) {
    const Error bad(Sprintf("task %s: totalPart %s does not fit its %d bytes", t.Path,
                            FieldOf(t.FormField, "totalPart"), t.FileSize));
    End(env, t, TaskStatus::kFailed, bad);
    return bad;
  }
  auto info = TaskFileInfo(t);
  if (!info.ok()) {
    End(env, t, TaskStatus::kFailed, info.error());
    return info.error();
  }
  // Each attempt goes to the upload address of now: the one stored with the
  // task may be long gone (an upload left by an earlier run, resumed after
  // the address changed).
  std::string url = zoapi::UploadUrl();
  if (url.empty()) url = platform::GetSettings().upload_url;

  UploadName up{t.FileName, FieldOf(t.FormField, "uniqueId"), *info};
  std::string dir;
  {
    auto j = model::Parse(*info);
    model::FileInfo fi;
    if (j.ok() && model::FromJson(*j, fi).ok()) dir = fi.DirectoryId;
  }
  model::UploadResp reply;
  int64_t failures = 0;
  int64_t sent = 0;
  std::string atName;  // the content at the name the last part goes under, as listed before its attempt
  // Not knowing what the name holds, nothing is sent: the task waits
  // (unreachable, a refused session, a stop) or fails, kept, for Retry.
  auto unknown = [&](const Error& e) {
    const bool wait = Unreached(e) || ctx.Stopping() || e.kind() == ErrorKind::kRefusedToken;
    End(env, t, wait ? TaskStatus::kWaiting : TaskStatus::kFailed, wait ? base::Ok() : base::Status(e));
    return e;
  };
  for (int64_t i = 1; i <= total; ++i) {
    if (ctx.Draining()) {
      // The program stops: no part starts now. The task waits for the next
      // start, which sends it again from its first part.
      End(env, t, TaskStatus::kWaiting);
      return Error(ErrorKind::kCancelled, Sprintf("%s: the upload stops with the program before part %d", t.Path, i));
    }
    // From the check on, a rename onto this name in the drive waits until
    // the last part has landed.
    if (i == total) env.queue->SetLanding(t, true);
    const int64_t offset = (i - 1) * kPartSize;
    const int64_t n = std::min(kPartSize, t.FileSize - offset);
    const PartSource part{file.fd, offset, n, t.FilePath};
    if (auto st = CheckLength(file.fd, t.FilePath, t.FileSize); !st.ok()) {
      End(env, t, TaskStatus::kFailed, st);
      return st;
    }

    base::Status st;
    // All parts again, under the new name or into the new folder: the last
    // part found another device's save, or the folder was made again.
    bool restart = false;
    bool lost = false;     // the last attempt of the last part got no reply
    for (int64_t attempt = 1;; ++attempt) {
      if (lost) {
        // The service may have made the file all the same: ours is no
        // other device's save, and needs no second upload.
        auto own = OwnUpload(env, ChannelOf(t), dir, up.name, atName, file.fd, t.FileSize);
        if (!own.ok()) return unknown(own.error());
        if (!own->empty()) {
          reply.Data.Fid = *own;
          st = base::Ok();
          break;
        }
      }
      // Every attempt of the last part may take the name, and another device
      // may save it during the wait before a retry: the name is checked
      // before each of them (and before the first part's first attempt).
      if (i == total || (i == 1 && attempt == 1)) {
        auto claimed = Claim(env, t, ctx, dir, up, keptAs, atName);
        if (!claimed.ok()) return unknown(claimed.error());
        if (*claimed && i > 1) {
          restart = true;
          break;
        }
      }
      // Every attempt goes with the session as it is now.
      const std::string token = env.token();
      if (auto key = zoapi::CheckTokenKey(token); !key.ok()) {
        st = Error(ErrorKind::kRefusedToken, "no usable access token: " + key.error().message());
      } else {
        auto fields = AttemptFields(t.FormField, i, n, up.info, token);
        fields["fileName"] = up.name;
        fields["uniqueId"] = up.uniqueId;
        st = _postFile(env, t, fields, url, part, failures, ctx, reply, i == total);
      }
      if (st.ok()) break;
      lost = i == total && ReplyLost(st);
      if (st.error().kind() == ErrorKind::kLocalIo) break;  // the file, not the network: no retry helps
      if (RefusedParams(st.error())) {
        auto moved = Rehome(env, ctx, t, dir, up);
        if (!moved.ok()) return unknown(moved.error());
        if (*moved) {
          remadeDir = dir;
          restart = true;
          break;
        }
      }
      if (st.error().kind() == ErrorKind::kRefusedToken || Unreached(st) || ctx.Stopping()) {
        // Not the task's fault: it waits for a worker (and a session, or the
        // network) again.
        End(env, t, TaskStatus::kWaiting);
        return st;
      }
      if (ctx.Cancelled() || failures >= kMaxFailures) break;
      if (ctx.Draining()) {
        End(env, t, TaskStatus::kWaiting);  // no retry at the stop: the next start tries again
        return st;
      }
      env.sleep(failures * 5);
      if (ctx.Stopping() || ctx.Draining()) {
        End(env, t, TaskStatus::kWaiting);
        return st;
      }
    }
    if (restart) {
      env.queue->SetLanding(t, false);
      // The parts sent went to the old name's upload: all of them again.
      env.queue->AddProgress(t, -sent);
      sent = 0;
      i = 0;
      continue;
    }
    if (!st.ok()) {
      End(env, t, TaskStatus::kFailed, st);
      return st;
    }
    env.queue->AddProgress(t, n);
    sent += n;
  }
  env.queue->SetLanding(t, false);
  fid = reply.Data.Fid;
  NoteUploadedHere(fid);
  return base::Ok();
}

}  // namespace



namespace {

// The start line's record: every field by name, the shared records by address.
std::string StartLine(const Task& copy, const void* cancel) {
  std::string out = "{";
  bool first = true;
  base::ForEachField<Task>([&](const auto& f) {
    if (!first) out += " ";
    first = false;
    out += std::string(f.name) + ":";
    const auto& v = copy.*(f.member);
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (base::IsSharedPtr<V>::value) {
      out += v ? Sprintf("0x%x", reinterpret_cast<uintptr_t>(v.get())) : std::string("<nil>");
    } else {
      out += base::GoRender(v, base::Verb::kPlusV);
    }
  });
  return out + " Cancel:" + (cancel ? Sprintf("0x%x", reinterpret_cast<uintptr_t>(cancel)) : "<nil>") + "}";
}

}  // namespace

bool run(const Env& env, std::shared_ptr<Context> ctx) {
  ItemQueue& q = *env.queue;
  Task copy;
  // The task holds the operation, not the context: the worker owns that.
  std::weak_ptr<Context> weak = ctx;
  TaskPtr t = q.StartNext(
      [weak] {
        if (auto c = weak.lock()) c->Cancel();
      },
      copy);
  if (!t) return false;
  UploadLog()->Info(Sprintf("[work] Start task: %s,", StartLine(copy, ctx.get())));
  const int64_t start = env.now();
  base::Status st = work(env, t, *ctx);
  if (!st.ok()) UploadLog()->Error(st.error().message());
  UploadLog()->Info(Sprintf("[work] End task fileName: %s, 上传大小: %dbyte, 耗时: %vs", t->FileName, t->FileSize,
                            env.now() - start));
  return q.StatusOf(*t) != TaskStatus::kWaiting;
}

}  // namespace task
