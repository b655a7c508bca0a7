// The upload queue's record Task (one upload and the rename or move to apply
// after it), with its status values. It declares its fields once (kFields),
// which gives its stored JSON form and its Go-style text forms. The file
// record a task shares with its file's node, BzAttr, is the client's
// (zoapi/file_record.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/fields.h"
#include "base/thread_annotations.h"
#include "wire/json_record.h"
#include "wire/time.h"
#include "zoapi/file_record.h"

namespace task {

using base::Field;
using base::kOmitEmpty;
using StringList = std::vector<std::string>;
// The file record the queue's tasks share with the drive's nodes.
using zoapi::BzAttr;

// A task's status (Task::Status), stored as its number. kLocal and
// kOnService are set by the file system for a node's own record; the queue
// moves a listed task through kWaiting to kFailed.
enum class TaskStatus : int64_t {
  kLocal = 0,      // content only local
  kOnService = 1,  // entry exists on the service
  kWaiting = 2,
  kUploading = 3,
  kDone = 4,
  kCancelled = 5,
  kFailed = 6,
};

// Its number, for messages and test output.
inline std::ostream& operator<<(std::ostream& os, TaskStatus s) { return os << static_cast<int64_t>(s); }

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
  TaskStatus Status GUARDED_BY(mu) = TaskStatus::kLocal;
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
  // The service content this version of the file started from (HasBase:
  // recorded; BaseFid empty: a file new here). Before the upload replaces the
  // service's file of its name, a different content there means another
  // device changed it meanwhile: this version is then kept beside it. A task
  // of an older version records none and replaces as it always did.
  std::string BaseFid;
  bool HasBase = false;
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
  bool failureTold GUARDED_BY(mu) = false;  // its failure was told to the subscribers
  std::string reason GUARDED_BY(mu);  // the same in plain words (task/retry.h)
  bool localReadable GUARDED_BY(mu) = true;  // the failure was not its local copy's
  // A failed task that tries again by itself: when (seconds since 1970; 0:
  // it waits for the user), and how many automatic tries in a row failed
  // without getting further than the one before.
  int64_t nextTry GUARDED_BY(mu) = 0;
  int64_t retryStep GUARDED_BY(mu) = 0;
  int64_t inFlight GUARDED_BY(mu) = 0;  // bytes of the part on its way, counted in UpSize
  int64_t rate GUARDED_BY(mu) = 0;      // bytes a second over the last seconds
  // Its worker is sending the last part: whatever file holds the name on the
  // service when it lands takes its content.
  bool landing GUARDED_BY(mu) = false;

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
      Field{"UploadedFid", &Task::UploadedFid, "uploadedFid", kOmitEmpty},
      Field{"BaseFid", &Task::BaseFid, "baseFid", kOmitEmpty}, Field{"HasBase", &Task::HasBase, "hasBase", kOmitEmpty});
  static constexpr const char* kTypeName = "model.Task";
};

using TaskPtr = std::shared_ptr<Task>;

}  // namespace task
