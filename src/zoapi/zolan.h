// The service client: its operations on the signed-in account, on folders and
// files (file_ops.h has their requests in a per-call form), downloads, the
// upload address, and the one instance `Drive` every subsystem uses. It knows
// nothing of the upload queue: handing a file over is the queue's
// (task/handoff.h), and a rename or move of a file whose upload is pending is
// recorded in its task by the file system.
//
// Every operation reads the access token once at its start, under the client
// lock, and uses that value throughout; no lock is held while it posts, and
// nothing of one operation is kept for the next, so any number of threads may
// call at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "buf/zobuf.h"
#include "wire/client.h"
#include "wire/model.h"
#include "zoapi/file_record.h"

namespace zoapi {

class Zolan : public ZolanCore {
 public:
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

  // ---- Folders and files. Paths are drive paths, used for the log;
  // identifiers are the service's ("0" the root). Callers may hold the
  // file-system lock.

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
  // attr.DownLoadUrl, DownloadStatus kBusy while fetching); an address the
  // download host refuses (403, 404, 410) is forgotten, so the next call asks
  // for a new one. On any failure DownloadStatus becomes kFailed before it
  // returns; bytes already appended stay and are always the file's own. On
  // success `out` has grown by exactly the range's length. A download whose
  // buffer is finished by its reader stops quietly and leaves DownloadStatus
  // alone. Never appends after it returned.
  base::Status Download(const std::string& path, const std::string& fid, int64_t first, int64_t last,
                        buf::Zobuf& out, BzAttr& attr);

  // ---- Uploads.

  // "GetZoneInfo": sets the upload address (UploadUrl()); the default address
  // stays when the request fails. Reports nothing to the caller.
  void GetUploadUrl();
};

// The usage of the service (KiB) in bytes: a total that does not read as an
// unsigned decimal counts as 0, and so does a negative used size.
void UsageBytes(const model::UsageInfo& usage, uint64_t* total, uint64_t* used);

// The upload address used when the upload zone cannot be asked (a setting).
std::string DefaultUploadUrl();

// The one client of the process; set up before main, never destroyed.
extern Zolan& Drive;

}  // namespace zoapi
