// The local API: the one receiver object `User`, its route table, the reply
// envelope and the login check. Handlers run one per request, side by side and
// beside the session keeper; they change the record only under its lock, and
// make no service call and no unmount while holding it.
#pragma once

#include <httplib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "conf/web_cnf.h"
#include "controller/route.h"
#include "task/conflicts.h"
#include "task/item_queue.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "wire/model.h"
#include "zoapi/reach.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"

namespace cache {
class ContentCache;
}

namespace router {
class StopChannel;
}

namespace controller {

class User;

// The default envelope: STATUS "200", MSG "success", LOGID "", RSP_CODE
// "0000", RSP_DESC "", DATA null.
model::BaseResp getResp();

// The page and API routes bound to `user`, in registration order.
std::vector<Route> Routes(std::shared_ptr<User> user);

class User {
 public:
  User(conf::WebCnf& cfg, zoapi::Zolan& drive, std::shared_ptr<router::StopChannel> is_up)
      : Cfg(cfg), Zodrive(drive), IsUp(std::move(is_up)) {}

  conf::WebCnf& Cfg;
  zoapi::Zolan& Zodrive;
  // One value sent on it stops the server; no handler sends.
  std::shared_ptr<router::StopChannel> IsUp;

  // GET "/" and "/main": static/index.html, read at every request.
  void LoginPage(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/sendToken": accessToken, refreshToken, expires.
  void SendToken(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/getUserInfo".
  void Info(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/getCloudUsageInfo".
  void CloudUsageInfo(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/logout".
  void LogOut(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/logout": changes nothing; answers 405 in plain text.
  void LogOutByLink(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/getDrives": a bare JSON array of free letters, or null.
  void GetDrives(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/mount": operation ("0" unmount, "1" mount), driveLetter.
  void Mount(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/uploadList?page=N".
  void UploadList(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/getTaskNum".
  void GetTaskNum(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/proceedTask": isClear ("1" drop the stored uploads, "0" resume them).
  void ProceedTask(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/uploadQueue": every waiting, uploading and failed upload.
  void UploadQueue(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/retryUpload": id, a failed upload that waits again.
  void RetryUpload(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/discardUpload": id, a failed upload dropped with its data.
  void DiscardUpload(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/driveInfo": where drives appear, read from this process alone
  // (no service call), so the page can poll it cheaply: DriveInfoData and
  // "lastMp", the letter last mounted ("X:" or ""), also after an unmount.
  void DriveInfo(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/openFolder": opens the mounted drive's folder with the
  // desktop's opener; RSP_CODE "1005" when no drive is mounted.
  void OpenFolder(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/clearCache": see ClearCacheReply.
  void ClearCache(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/stopKeepingFolder": path; see StopKeepingReply.
  void StopKeepingFolder(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/conflicts": see ConflictsData. Read from the upload queue's
  // store, so it answers whether a drive is mounted or not.
  void Conflicts(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/dismissConflict": id; see DismissConflictReply.
  void DismissConflict(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/settings": see SettingsData.
  void Settings(const httplib::Request& req, httplib::Response& res);
  // POST "/zofs/settings": errorReports, notifications ("1" on, "0" off; each
  // optional: absent or empty; any other value 400); saved at once; DATA as the GET's.
  void SaveSettings(const httplib::Request& req, httplib::Response& res);
  // GET "/zofs/storedUploads": what "drop" (proceedTask isClear=1) would
  // lose, see StoredUploadsData; 401 while signed out. Changes nothing.
  void StoredUploads(const httplib::Request& req, httplib::Response& res);

 private:
  // The user information reply when the session is valid; otherwise the
  // session has been reset and there is none.
  std::optional<model::BaseResp> checkLogin() EXCLUDES(Cfg.mu);
  void Save() EXCLUDES(Cfg.mu);
};

// The upload list's DATA for `active` tasks (waiting or uploading, in queue order)
// and the raw `page` query value.
model::Json UploadListData(const std::vector<task::Task>& active, const std::string& page);

// The upload queue's DATA: {"list": [...], "total": n}, every entry in queue
// order with the folder part of its path.
model::Json UploadQueueData(const std::vector<task::ItemQueue::Entry>& entries);

// What the user can do with a failed upload.
enum class FailedUpload { kRetry, kDiscard };

// Does `action` on the failed upload `id` of `q` and gives the reply: DATA
// {"ok": true}; RSP_CODE "1004" when `q` holds no failed upload `id`; 400 for
// an empty id. The queue takes its lock inside Retry or Discard.
model::BaseResp ActOnFailedUpload(task::ItemQueue& q, const std::string& id, FailedUpload action);

// While the service cannot be reached: since when, in ms since the epoch, and
// how many uploads are not finished (waiting, uploading or failed).
struct OfflineState {
  int64_t sinceMs = 0;
  int64_t waiting = 0;
};

// What `reach` says of the service now, with the unfinished uploads of `q`;
// nullopt while online.
std::optional<OfflineState> OfflineNow(const zoapi::Reach& reach, const task::ItemQueue& q);

// The drive info's DATA: {"mp": "X:" or "", "folder": the drive's folder or "",
// "mounted", "drivesDir", "signedIn", "sessionEnded", "offline", "cache"}. `mp` and
// `folder` are given only while the drive is mounted. "sessionEnded" is null,
// or {"why": "refused", "mp": the drive mounted then or "", "at": ms since the
// epoch} after the service refused a session, until a sign-out or a mount.
// "offline" is null while the service can be reached, else {"since": ms since
// the epoch, "waiting": uploads not finished}. "cache" is null without a
// `cache` (no drive mounted, or one being unmounted), else {"used",
// "budget", "kept": bytes, "contents": a count, "keptFolders": drive paths
// kept on this machine}. Written files waiting to upload are not in the
// cache: they are in the upload queue until uploaded.
// The files the drive's start found in its write-cache folder that no upload
// and no record of its own knows: [{file, size, mtime}].
model::Json RecoveredData(const std::vector<zofs::RecoveredFile>& files);
model::Json DriveInfoData(const std::string& mp, bool mounted, const std::string& drives_dir, bool signed_in,
                          const conf::SessionEnd& ended, const std::optional<OfflineState>& offline,
                          cache::ContentCache* cache);

// Clears `cache` (what open files use and kept folders hold stays; uploads
// waiting are not in it): DATA {"freed": bytes}; RSP_CODE "1005" without a
// cache (no drive mounted).
model::BaseResp ClearCacheReply(cache::ContentCache* cache);

// The drive folder `path` ("/a/b", as "keptFolders" lists it) is no longer
// kept on this machine: DATA {"ok": true}; RSP_CODE "1005" without a cache,
// 400 for a path that does not start with "/".
model::BaseResp StopKeepingReply(cache::ContentCache* cache, const std::string& path);

// The conflicts' DATA: {"conflicts": [{"id", "path", "keptAs", "at", "kind"},
// ...]}, oldest first, "at" in seconds since the epoch, both paths with
// forward slashes as the drive shows them.
model::Json ConflictsData(const std::vector<task::ConflictRecord>& records);

// The user has seen the conflict `id` of `store`: its record goes. DATA {"ok":
// true}; RSP_CODE "1004" when `store` records no conflict `id`; 400 for an
// empty id.
model::BaseResp DismissConflictReply(task::Store& store, const std::string& id);

// The settings' DATA: {"errorReports": bool, "notifications": bool}.
model::Json SettingsData(bool error_reports, bool notifications);
// A switch as a form sends it: "1" on, "0" off, anything else none.
std::optional<bool> SwitchValue(const std::string& form_value);

// The stored uploads' DATA: {"list": [{"fileName", "path" (its folder),
// "fileSize"}...], "total": n, "size": bytes together}.
model::Json StoredUploadsData(const std::vector<task::StoredUpload>& uploads);

// The folder part of a drive path, with forward slashes: "\a\b\f.txt" and
// "/a/b/f.txt" give "/a/b"; a file at the root gives "/".
std::string FolderOf(const std::string& path);

}  // namespace controller
