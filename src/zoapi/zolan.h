// The service client: its operations on the signed-in account, on folders and
// files, downloads and the upload hand-off, and the one instance `Drive` every
// subsystem uses.
//
// Every operation reads the access token once at its start, under the client
// lock, and uses that value throughout; no lock is held while it posts.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "task/item_queue.h"
#include "buf/zobuf.h"
#include "task/records.h"
#include "task/upload.h"
#include "wire/client.h"
#include "wire/model.h"

namespace zoapi {

class Zolan : public ZolanCore {
 public:
  // Renames, moves, deletes and hand-offs act on the tasks of `queue`; null:
  // the process's queue (task::Queue()).
  explicit Zolan(task::ItemQueue* queue = nullptr) : queue_(queue) {}
  task::ItemQueue& queue() const { return queue_ ? *queue_ : task::Queue(); }

  // "AppQueryUserV2": sets AccessToken to `access_token`; the reply's DATA
  // becomes the decoded GetUserInfoResp.
  base::Result<model::BaseResp> GetUserInfo(const std::string& access_token);
  // "AppRefreshToken": sets AccessToken to `access_token` (the current one, for
  // the header); the reply comes back as received, DATA the plain token pair.
  base::Result<model::BaseResp> RefreshToken(const std::string& refresh_token, const std::string& access_token);
  // "AppLogout": sets AccessToken to `access_token`; the reply as received.
  base::Result<model::BaseResp> LogOut(const std::string& access_token);
  // "QueryCloudUsageInfo": sets AccessToken; DATA becomes the decoded CloudUsageInfoResp.
  base::Result<model::BaseResp> CloudUsageInfo(const std::string& access_token);
  // The usage in bytes with the token Drive holds. On an error *total and
  // *used are left as they were.
  base::Status StatFS(uint64_t* total, uint64_t* used);

  // ---- Folders and files. Paths are drive paths, used for the log and to
  // find upload tasks; identifiers are the service's ("0" the root). Callers
  // may hold the file-system lock; these take the task-list lock themselves.

  // "QueryAllFiles": the whole folder in one request (pageSize 100000). On an
  // error the caller takes an empty listing.
  base::Result<model::ReadDirResp> ReadDir(const std::string& parent_id, const std::string& path);
  // "CreateDirectory": the new folder's identifier. An empty parent is the root.
  base::Result<std::string> MkDir(const std::string& parent_id, const std::string& name);
  // "RenameFileOrDirectory" for an entry with an identifier; `kind` is 1 for a
  // file, 0 for a folder. An empty identifier is kNotFound, nothing sent.
  base::Status ReName(const std::string& parent_id, const std::string& path, const std::string& id,
                      const std::string& name, int64_t kind);
  // "MoveFile".
  base::Status Move(const std::string& src_parent_id, const std::string& src_path, const std::string& dst_path,
                    const std::vector<std::string>& dir_list, const std::vector<std::string>& file_list,
                    const std::string& target_dir_id);
  // "DeleteFile".
  base::Status Delete(const std::string& path, const std::vector<std::string>& dir_list,
                      const std::vector<std::string>& file_list);

  // ---- Downloads.

  // Appends the bytes `first`..`last` (inclusive) of the file to `out` as they
  // arrive, fetching the file's address once ("GetDownloadUrl", kept in
  // attr.DownLoadUrl, DownloadStatus 8 while fetching); an address the
  // download host refuses (403, 404, 410) is forgotten, so the next call asks
  // for a new one. On any failure
  // DownloadStatus becomes 9 before it returns; bytes already appended stay and
  // are always the file's own. On success `out` has grown by exactly the
  // range's length. A download whose buffer is finished by its reader stops
  // quietly and leaves DownloadStatus alone. Never appends after it returned.
  base::Status Download(const std::string& path, const std::string& fid, int64_t first, int64_t last,
                        buf::Zobuf& out, task::BzAttr& attr);

  // ---- Uploads.

  // Hands a written file over: a waiting task with its form fields, listed and
  // stored. Fails for an empty file and for a path that already has a task.
  base::Result<task::TaskPtr> Upload(const std::string& path, const std::string& parent_id,
                                     const std::string& temp_path, const std::string& file_name,
                                     std::shared_ptr<task::BzAttr> attr);
  // "GetZoneInfo": sets the upload address (UploadUrl()); the default address
  // stays when the request fails. Reports nothing to the caller.
  void GetUploadUrl();

 private:
  task::ItemQueue* const queue_;
};

// The usage of the service (KiB) in bytes: a total that does not read as an
// unsigned decimal counts as 0, and so does a negative used size.
void UsageBytes(const model::UsageInfo& usage, uint64_t* total, uint64_t* used);

// The part size of uploads.
using task::kPartSize;

// The service's file-type number of a name from its extension (letter case
// ignored): 1 pictures, 2 video, 3 audio, 4 documents, 6 drawings, 5 the rest.
int ParseFileType(const std::string& name);

// The upload address used when the upload zone cannot be asked (a setting).
std::string DefaultUploadUrl();

// The one client of the process; set up before main, never destroyed.
extern Zolan& Drive;

}  // namespace zoapi
