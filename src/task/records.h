// The program's shared records for files and uploads: BzAttr (what is known of
// one cloud file or folder, shared by a node of the mounted tree and its upload
// task) and Task (one upload and the rename or move to apply after it), with
// their status values. Each declares its fields once (kFields), which gives its
// stored JSON form and its Go-style text forms.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "base/thread_annotations.h"
#include "wire/json_record.h"
#include "wire/time.h"

namespace task {

using base::Field;
using base::kOmitEmpty;
using StringList = std::vector<std::string>;

// Download state of a file (BzAttr::DownloadStatus).
enum : int64_t {
  kDownloadIdle = 7,      // nothing in trouble
  kDownloadBusy = 8,      // a download is fetching its address or retrying
  kDownloadFailed = 9,    // a download failed
};

// Task status values (Task::Status). 0 and 1 are set by the file system for a
// node's own record; the queue moves a listed task through 2 to 6.
enum : int64_t {
  kTaskLocal = 0,      // content only local
  kTaskOnService = 1,  // entry exists on the service
  kTaskWaiting = 2,
  kTaskUploading = 3,
  kTaskDone = 4,
  kTaskCancelled = 5,
  kTaskFailed = 6,
};

// The lock of a record's download members. Copying the record copies the
// values, never the lock.
class DownloadLock : public base::Mutex {
 public:
  DownloadLock() = default;
  DownloadLock(const DownloadLock&) : base::Mutex() {}
  DownloadLock& operator=(const DownloadLock&) { return *this; }
};

// What the program knows of one cloud file or folder. Stored under the field
// names.
//
// Downloads of several slices and the reader of the file share one record:
// DownloadStatus and DownLoadUrl are guarded by the record's own download lock
// (taken alone, never across I/O); read and write them through the accessors.
// The other fields belong to whoever holds the record's owner lock (the file
// system's lock for a node's record).
struct BzAttr {
  std::string FileId;
  std::string Fid;
  std::string FileName;
  std::string Path;
  bool IsDir = false;
  model::Time CreateTime;
  int64_t Size = 0;
  std::string ThumbUrl;
  std::string FileType;
  mutable DownloadLock download_lock;  // not a field: guards the two members below
  // Not a field: held by a download while it asks the service for the address,
  // so the slices of one file downloading at once ask once. Taken before
  // download_lock, never with the file system's lock.
  mutable DownloadLock address_lock;
  int64_t DownloadStatus GUARDED_BY(download_lock) = 0;
  std::string DownLoadUrl GUARDED_BY(download_lock);
  static constexpr auto kFields = std::make_tuple(
      Field{"FileId", &BzAttr::FileId}, Field{"Fid", &BzAttr::Fid}, Field{"FileName", &BzAttr::FileName},
      Field{"Path", &BzAttr::Path}, Field{"IsDir", &BzAttr::IsDir}, Field{"CreateTime", &BzAttr::CreateTime},
      Field{"Size", &BzAttr::Size}, Field{"ThumbUrl", &BzAttr::ThumbUrl}, Field{"FileType", &BzAttr::FileType},
      Field{"DownloadStatus", &BzAttr::DownloadStatus}, Field{"DownLoadUrl", &BzAttr::DownLoadUrl});
  static constexpr const char* kTypeName = "model.BzAttr";

  int64_t GetDownloadStatus() const EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    return DownloadStatus;
  }
  void SetDownloadStatus(int64_t status) EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    DownloadStatus = status;
  }
  std::string GetDownLoadUrl() const EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    return DownLoadUrl;
  }
  void SetDownLoadUrl(std::string url) EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    DownLoadUrl = std::move(url);
  }
  // The content identifier of a finished upload. The download address of the
  // earlier content goes in the same holding, so no reader pairs the new Fid
  // with the old address.
  void SetUploadedFid(std::string fid) EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    Fid = std::move(fid);
    DownLoadUrl.clear();
  }
};

// One upload, and the rename or move to apply once it is uploaded.
//
// What a rename or move records (ItemQueue::ReName, ItemQueue::Move): ReName
// is the name the file must end with and MovePath the drive path it must end
// at (both empty: as handed over); TargetDirId is the service folder it must
// end in (empty: the folder it was uploaded into).
//
// A task belongs to one queue: `mu` is that queue's task-list lock, bound when
// the queue makes or lists the record and never changed after. The fields that
// several threads read or write while it is listed are GUARDED_BY it and are
// changed only through ItemQueue methods that REQUIRE the lock. The others are
// written once, before the task is listed, and only read after.
struct Task {
  base::Mutex* mu = nullptr;  // not a field: the owning queue's lock

  std::string FileName;
  std::string FilePath;
  int64_t FileSize = 0;
  std::string Path;
  std::string Ratio GUARDED_BY(mu);
  std::string Speed GUARDED_BY(mu);
  int64_t UpSize GUARDED_BY(mu) = 0;
  int64_t Status GUARDED_BY(mu) = 0;
  std::shared_ptr<BzAttr> Attr;  // shared with the file's node
  std::string ReName GUARDED_BY(mu);
  std::string MovePath GUARDED_BY(mu);
  std::string Id;
  int64_t IsDir GUARDED_BY(mu) = 0;
  std::string ClientId GUARDED_BY(mu);
  std::string AccessToken GUARDED_BY(mu);
  StringList DirList GUARDED_BY(mu);
  StringList FileList GUARDED_BY(mu);
  std::string TargetDirId GUARDED_BY(mu);
  std::string ParentId GUARDED_BY(mu);
  std::map<std::string, std::string> FormField;
  std::string ApiUrl;
  // The content identifier of a finished upload whose rename or move is still
  // to be done: such a task is placed again, never uploaded again.
  std::string UploadedFid GUARDED_BY(mu);
  std::function<void()> Cancel GUARDED_BY(mu);  // cancels the running upload; never stored

  // Not stored either (memory only):
  std::string doc GUARDED_BY(mu);    // the name of the document this task wrote; empty: none
  bool earlier GUARDED_BY(mu) = false;  // read from a document of an earlier run
  // An earlier run's upload listed so that the drive shows its file, waiting
  // for the user's word (resume or drop): no worker takes it meanwhile.
  bool held GUARDED_BY(mu) = false;
  bool deleted GUARDED_BY(mu) = false;  // cancelled because the user deleted the file
  int64_t placeVersion GUARDED_BY(mu) = 0;  // counts the renames and moves recorded
  // The folders and names its placements (each a move, then a rename) may
  // have given the upload on the service on the way to where it ends.
  std::vector<std::string> placeDirs GUARDED_BY(mu), placeNames GUARDED_BY(mu);
  std::string error GUARDED_BY(mu);  // why the last run failed, for the upload list

  static constexpr auto kFields = std::make_tuple(
      Field{"FileName", &Task::FileName, "fileName"}, Field{"FilePath", &Task::FilePath, "filePath", kOmitEmpty},
      Field{"FileSize", &Task::FileSize, "fileSize"}, Field{"Path", &Task::Path, "path"},
      Field{"Ratio", &Task::Ratio, "ratio", kOmitEmpty}, Field{"Speed", &Task::Speed, "speed", kOmitEmpty},
      Field{"UpSize", &Task::UpSize, "upSize"}, Field{"Status", &Task::Status, "status"},
      Field{"BzAttr", &Task::Attr, "bzAttr", kOmitEmpty}, Field{"ReName", &Task::ReName, "reName", kOmitEmpty},
      Field{"MovePath", &Task::MovePath, "movePath", kOmitEmpty}, Field{"Id", &Task::Id, "id", kOmitEmpty},
      Field{"IsDir", &Task::IsDir, "isDir", kOmitEmpty}, Field{"ClientId", &Task::ClientId, "clientId", kOmitEmpty},
      Field{"AccessToken", &Task::AccessToken, "accessToken", kOmitEmpty},
      Field{"DirList", &Task::DirList, "dirList", kOmitEmpty},
      Field{"FileList", &Task::FileList, "fileList", kOmitEmpty},
      Field{"TargetDirId", &Task::TargetDirId, "targetDirId", kOmitEmpty},
      Field{"ParentId", &Task::ParentId, "parentId", kOmitEmpty},
      Field{"FormField", &Task::FormField, "formField", kOmitEmpty},
      Field{"ApiUrl", &Task::ApiUrl, "apiUrl", kOmitEmpty},
      Field{"UploadedFid", &Task::UploadedFid, "uploadedFid", kOmitEmpty});
  static constexpr const char* kTypeName = "model.Task";
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace task
