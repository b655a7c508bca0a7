// The file record BzAttr: what the program knows of one cloud file or folder.
// A node of the mounted tree and the upload tasks of its file share one; the
// client's downloads keep the file's address and download state in it. It
// declares its fields once (kFields), which gives its stored JSON form (in a
// task's document) and its Go-style text forms.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "base/fields.h"
#include "base/thread_annotations.h"
#include "wire/json_record.h"
#include "wire/time.h"

namespace zoapi {

// Download state of a file (BzAttr::DownloadStatus); stored as its number.
enum class DownloadStatus : int64_t {
  kUnset = 0,   // no listing or download has set it yet
  kIdle = 7,    // nothing in trouble
  kBusy = 8,    // a download is fetching its address or retrying
  kFailed = 9,  // a download failed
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
  // (The type is named in full: inside the record, DownloadStatus is the member.)
  zoapi::DownloadStatus DownloadStatus GUARDED_BY(download_lock) = zoapi::DownloadStatus::kUnset;
  std::string DownLoadUrl GUARDED_BY(download_lock);
  static constexpr auto kFields = std::make_tuple(
      base::Field{"FileId", &BzAttr::FileId}, base::Field{"Fid", &BzAttr::Fid},
      base::Field{"FileName", &BzAttr::FileName}, base::Field{"Path", &BzAttr::Path},
      base::Field{"IsDir", &BzAttr::IsDir}, base::Field{"CreateTime", &BzAttr::CreateTime},
      base::Field{"Size", &BzAttr::Size}, base::Field{"ThumbUrl", &BzAttr::ThumbUrl},
      base::Field{"FileType", &BzAttr::FileType}, base::Field{"DownloadStatus", &BzAttr::DownloadStatus},
      base::Field{"DownLoadUrl", &BzAttr::DownLoadUrl});
  static constexpr const char* kTypeName = "model.BzAttr";

  zoapi::DownloadStatus GetDownloadStatus() const EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    return DownloadStatus;
  }
  void SetDownloadStatus(zoapi::DownloadStatus status) EXCLUDES(download_lock) {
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
  // Fid as it is now (an upload worker may be setting it).
  std::string GetFid() const EXCLUDES(download_lock) {
    base::MutexLock lock(&download_lock);
    return Fid;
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

}  // namespace zoapi
