// The drive, its cache on this machine, and the upload-queue endpoints.
#include <atomic>
#include <chrono>
#include <thread>

#include "cache/content_cache.h"
#include "controller/form.h"
#include "controller/reply.h"
#include "controller/user.h"
#include "platform/browser.h"
#include "platform/settings.h"
#include "task/item_queue.h"
#include "task/src_queue.h"
#include "tools/drives.h"
#include "zoapi/reach.h"
#include "zofs/mount.h"

namespace controller {

namespace {

constexpr char kLetterTaken[] = "盘符已被占用，请换一个";
constexpr char kNoLetter[] = "未选择盘符，请选择盘符";

model::Json TaskNumData(int64_t n) {
  model::Json data = model::Json::object();
  data["taskNum"] = n;
  return data;
}

model::BaseResp NotMounted() { return Coded("200", "The drive is not mounted.", "1005"); }

// The mounted drive's cache, held for a request (an unmount closes it only
// after); null while no drive is mounted, and from the moment an unmount is
// asked for, though the cache stays open until the drive has ended.
std::shared_ptr<cache::ContentCache> MountedCache() {
  std::shared_ptr<cache::ContentCache> held = cache::Current();
  return held && zofs::IsMounted() ? held : nullptr;
}

model::Json CacheData(cache::ContentCache* cache) {
  if (!cache) return nullptr;
  const cache::ContentCache::Usage usage = cache->GetUsage();
  model::Json data = model::Json::object();
  data["used"] = usage.used;
  data["budget"] = usage.budget;
  data["kept"] = usage.kept;
  data["contents"] = usage.contents;
  data["keptFolders"] = cache->KeptFolders();
  return data;
}

}  // namespace

std::string FolderOf(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  p.resize(slash);
  return p.empty() ? "/" : p;
}

model::Json UploadListData(const std::vector<task::Task>& active, const std::string& page_text) {
  // Members in name order.
  model::Json data = model::Json::object();
  data["curPage"] = 0;
  data["list"] = model::Json::array();
  data["total"] = 0;
  const int64_t n = static_cast<int64_t>(active.size());
  if (n == 0) return data;

  const int64_t page = page_text.empty() ? 1 : ParseFormInt(page_text);
  const int64_t selected = page < 1 ? 1 : page;
  int64_t from = 0, to = n;
  bool none = false;
  if (n >= 10) {
    const int64_t pages = (n + 9) / 10;
    if (selected > pages) {
      none = true;
    } else {
      from = (selected - 1) * 10;
      to = std::min(n, selected * 10);
    }
  }
  data["curPage"] = page;
  data["total"] = n;
  if (none) {
    data["list"] = nullptr;
  } else {
    for (int64_t i = from; i < to; ++i) data["list"].push_back(model::ToJson(active[static_cast<size_t>(i)]));
  }
  return data;
}

model::Json UploadQueueData(const std::vector<task::ItemQueue::Entry>& entries) {
  model::Json list = model::Json::array();
  for (const auto& e : entries) {
    model::Json row = model::Json::object();
    row["id"] = e.id;
    row["fileName"] = e.fileName;
    row["path"] = FolderOf(e.path);
    row["fileSize"] = e.fileSize;
    row["upSize"] = e.upSize;
    row["status"] = static_cast<int64_t>(e.status);  // the UI knows the numbers
    row["speed"] = e.speed;
    row["error"] = e.error;
    row["placing"] = e.placing;
    // Bytes a second while it uploads, for the page to word in its own units.
    row["rate"] = e.rate;
    if (e.status == task::TaskStatus::kFailed) {
      row["reason"] = e.reason;
      row["safe"] = e.localReadable;  // false: its local copy is what failed
      if (e.nextTry != 0) row["nextTry"] = e.nextTry;  // absent: it waits for the user
    }
    list.push_back(std::move(row));
  }
  model::Json data = model::Json::object();
  data["list"] = list;
  data["total"] = list.size();
  return data;
}

model::BaseResp ActOnFailedUpload(task::ItemQueue& q, const std::string& id, FailedUpload action) {
  if (id.empty()) return Coded("400", "Bad Request", "400");
  std::string path;
  for (const auto& e : q.Entries())
    if (e.id == id) path = e.path;
  const bool done = action == FailedUpload::kRetry ? q.Retry(id) : q.Discard(id);
  if (!done) return Coded("200", "No failed upload with that id.", "1004");
  // Discarded: the drive no longer shows the bytes that were dropped.
  if (action == FailedUpload::kDiscard) zofs::ForgetDiscarded(path);
  model::BaseResp reply = getResp();
  reply.Rsp.Data = model::Json::object();
  reply.Rsp.Data["ok"] = true;
  return reply;
}

void User::GetDrives(const httplib::Request&, httplib::Response& res) {
  if (!checkLogin()) return Send(res, NotLoggedIn());
  auto letters = tools::GetLogicalDrives();
  SendJson(res, letters.empty() ? model::Json(nullptr) : model::Json(letters));
}

void User::Mount(const httplib::Request& req, httplib::Response& res) {
  if (!checkLogin()) {
    Send(res, NotLoggedIn());
    return Save();
  }
  Zodrive.GetUploadUrl();

  const std::string operation = PostForm(req, "operation");
  std::string letter = PostForm(req, "driveLetter");
  if (letter.empty()) {
    auto free = tools::GetLogicalDrives();
    if (!free.empty()) letter = free.front();
  }
  if (operation != "0" && operation != "1") {
    Send(res, Coded("200", "Bad Request", "1000"));
    return Save();
  }

  std::shared_ptr<std::atomic<int>> status;
  if (operation == "0") {
    {
      base::MutexLock lock(&Cfg.mu);
      Cfg.IsMount = 0;
      Cfg.MountPoint.clear();
      conf::SaveCnf(Cfg);
    }
    std::thread([] { zofs::Unmout(); }).detach();
  } else {
    std::string token;
    {
      // The check and the change in one holding: two requests never both mount.
      base::MutexLock lock(&Cfg.mu);
      // A record that says "mounted" with no drive (a mount that failed) is not believed.
      if (Cfg.IsMount == 1 && !zofs::IsMounted()) Cfg.IsMount = 0;
      if (Cfg.IsMount != 1) {
        if (!tools::CheckLogicalDrive(letter)) {
          conf::SaveCnf(Cfg);
          return Send(res, letter.empty() ? Coded("200", kNoLetter, "1002") : Coded("200", kLetterTaken, "1001"));
        }
        Cfg.IsMount = 1;
        Cfg.MountPoint = letter;
        Cfg.LastMountPoint = letter;  // offered first again after an unmount
        Cfg.Ended = {};  // a drive is back: nothing left to offer again
        token = Cfg.AccessToken;
        status = std::make_shared<std::atomic<int>>(0);
        conf::SaveCnf(Cfg);
      }
    }
    if (status) {
      Zodrive.SetAccessToken(token);
      tools::MountRecorded(Cfg, letter, status);
    }
  }

  // An early failure of the mount shows in its status within this second.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  model::Json data = model::Json::object();
  {
    base::MutexLock lock(&Cfg.mu);
    data["mp"] = Cfg.MountPoint;
  }
  data["status"] = status ? std::to_string(status->load()) : "0";
  model::BaseResp reply = getResp();
  reply.Rsp.Data = data;
  Send(res, reply);
  Save();
}

std::optional<OfflineState> OfflineNow(const zoapi::Reach& reach, const task::ItemQueue& q) {
  // The time first: it is set before the drive goes offline and cleared after
  // it is back, so a time read before Offline() answers true is this outage's.
  const int64_t since = reach.OfflineSinceMs();
  if (!reach.Offline() || since == 0) return std::nullopt;
  // The queue's entries are exactly its waiting, uploading and failed uploads.
  return OfflineState{since, static_cast<int64_t>(q.Entries().size())};
}

model::Json DriveInfoData(const std::string& mp, bool mounted, const std::string& drives_dir, bool signed_in,
                          const conf::SessionEnd& ended, const std::optional<OfflineState>& offline,
                          cache::ContentCache* cache) {
  model::Json data = model::Json::object();
  const bool shown = mounted && !mp.empty();
  data["mp"] = shown ? mp : "";
  data["folder"] = shown ? zofs::DriveFolder(mp) : "";
  data["mounted"] = shown;
  data["drivesDir"] = drives_dir;
  data["signedIn"] = signed_in;
  data["sessionEnded"] = nullptr;
  if (!ended.why.empty()) {
    data["sessionEnded"] = {{"why", ended.why}, {"mp", ended.mountPoint}, {"at", ended.atMs}};
  }
  data["offline"] = nullptr;
  if (offline) data["offline"] = {{"since", offline->sinceMs}, {"waiting", offline->waiting}};
  data["cache"] = CacheData(cache);
  return data;
}

model::Json RecoveredData(const std::vector<zofs::RecoveredFile>& files) {
  model::Json list = model::Json::array();
  for (const auto& f : files) list.push_back({{"file", f.file}, {"size", f.size}, {"mtime", f.mtime}});
  return list;
}

model::BaseResp ClearCacheReply(cache::ContentCache* cache) {
  if (!cache) return NotMounted();
  model::BaseResp reply = getResp();
  reply.Rsp.Data = model::Json::object();
  reply.Rsp.Data["freed"] = cache->Clear();
  return reply;
}

model::BaseResp StopKeepingReply(cache::ContentCache* cache, const std::string& path) {
  if (!cache) return NotMounted();
  if (!path.starts_with('/')) return Coded("400", "Bad Request", "400");
  if (auto st = cache->SetKeptFolder(path, false); !st.ok()) return Coded("500", st.error().message(), "500");
  model::BaseResp reply = getResp();
  reply.Rsp.Data = model::Json::object();
  reply.Rsp.Data["ok"] = true;
  return reply;
}

void User::DriveInfo(const httplib::Request&, httplib::Response& res) {
  std::string mp, last_mp;
  bool recorded, signed_in;
  conf::SessionEnd ended;
  {
    base::MutexLock lock(&Cfg.mu);
    mp = Cfg.MountPoint;
    recorded = Cfg.IsMount == 1;
    signed_in = !Cfg.AccessToken.empty();
    ended = Cfg.Ended;
    last_mp = Cfg.LastMountPoint;
  }
  // The record alone could say "mounted" for a drive that is already gone.
  const bool mounted = recorded && zofs::IsMounted();
  const std::shared_ptr<cache::ContentCache> held = mounted ? MountedCache() : nullptr;
  model::BaseResp reply = getResp();
  reply.Rsp.Data = DriveInfoData(mp, mounted, platform::GetSettings().drives_dir, signed_in, ended,
                                 OfflineNow(zoapi::Link(), task::Queue()), held.get());
  // The letter the picker offers first when it is free.
  reply.Rsp.Data["lastMp"] = last_mp;
  reply.Rsp.Data["openForWriting"] = mounted ? zofs::OpenForWriting() : 0;
  reply.Rsp.Data["recovered"] = RecoveredData(zofs::RecoveredFiles());
  Send(res, reply);
}

void User::OpenFolder(const httplib::Request&, httplib::Response& res) {
  std::string mp;
  bool recorded;
  {
    base::MutexLock lock(&Cfg.mu);
    mp = Cfg.MountPoint;
    recorded = Cfg.IsMount == 1;
  }
  // Only ever the drive's own folder: nothing in the request names what is opened.
  if (!recorded || mp.empty() || !zofs::IsMounted()) return Send(res, NotMounted());
  platform::OpenUrl(zofs::DriveFolder(mp));
  model::BaseResp reply = getResp();
  reply.Rsp.Data = model::Json::object();
  reply.Rsp.Data["folder"] = zofs::DriveFolder(mp);
  Send(res, reply);
}

void User::ClearCache(const httplib::Request&, httplib::Response& res) {
  const std::shared_ptr<cache::ContentCache> held = MountedCache();
  Send(res, ClearCacheReply(held.get()));
}

void User::StopKeepingFolder(const httplib::Request& req, httplib::Response& res) {
  const std::shared_ptr<cache::ContentCache> held = MountedCache();
  Send(res, StopKeepingReply(held.get(), PostForm(req, "path")));
}

void User::UploadList(const httplib::Request& req, httplib::Response& res) {
  std::vector<task::Task> active = task::Queue().Unfinished();
  for (task::Task& entry : active) entry.Path = FolderOf(entry.Path);
  model::BaseResp reply = getResp();
  reply.Rsp.Data = UploadListData(active, Query(req, "page"));
  Send(res, reply);
}

void User::GetTaskNum(const httplib::Request&, httplib::Response& res) {
  model::BaseResp reply = getResp();
  reply.Rsp.Data = TaskNumData(task::Queue().GetTaskSize());
  Send(res, reply);
}

void User::ProceedTask(const httplib::Request& req, httplib::Response& res) {
  model::BaseResp reply = getResp();
  reply.Rsp.Data = TaskNumData(task::Queue().GetTaskSize());
  const std::string action = PostForm(req, "isClear");
  if (action == "1") {
    task::Queue().Clear();
  } else if (action == "0") {
    task::SetQueue();
  } else {
    reply.Status = "400";
    reply.Msg = "Bad Request";
    reply.Rsp.RspCode = "400";
  }
  Send(res, reply);
}

void User::UploadQueue(const httplib::Request&, httplib::Response& res) {
  const std::vector<task::ItemQueue::Entry> entries = task::Queue().Entries();
  model::BaseResp reply = getResp();
  reply.Rsp.Data = UploadQueueData(entries);
  Send(res, reply);
}

void User::RetryUpload(const httplib::Request& req, httplib::Response& res) {
  Send(res, ActOnFailedUpload(task::Queue(), PostForm(req, "id"), FailedUpload::kRetry));
}

void User::DiscardUpload(const httplib::Request& req, httplib::Response& res) {
  Send(res, ActOnFailedUpload(task::Queue(), PostForm(req, "id"), FailedUpload::kDiscard));
}

}  // namespace controller
