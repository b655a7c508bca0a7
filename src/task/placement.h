// Placement after upload: the rename or move the user made while a file waited
// for its upload is carried out on the service once the content is there; an
// upload whose file the user deleted meanwhile is deleted again.
//
// The requests are the client's file operations (zoapi/file_ops.h) in the
// workers' own form: the task's channel, the current session's token, a 10 s
// limit; reply bodies go to the upload log, nothing to the log collector.
// They run without the task-list lock.
//
// The uploaded file is looked up once per try, by the fid of its upload (by
// its hand-off name when no entry has that fid), in the folder it was
// uploaded into and then in the folder it must end in; the same id serves the
// move and the rename. The upload's last reply names only the content (its
// fid), never the entry, so a placement cannot do without that listing; one
// with nothing to change makes no request at all. Each step is tried three
// times, 5 s and 10 s apart.
#pragma once

#include <ctime>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/result.h"
#include "task/records.h"
#include "task/upload.h"
#include "wire/model.h"

namespace task {

inline constexpr long kPlacementTimeoutMs = 10000;
inline constexpr int64_t kPlacementTries = 3;

// Where one uploaded file is and where it must end.
struct Placement {
  std::string channel;       // header channel of every request
  std::string fid;           // the content of the upload
  std::string uploadedDir;   // the folder it was uploaded into
  std::string uploadedName;  // the name it was uploaded with
  std::string finalDir;      // the folder it must end in
  std::string finalName;     // the name it must end with
  std::string finalPath;     // the drive path it ends at (for what the user is told)
  // Folders an earlier placement of this run may have moved it into (the
  // file was moved again meanwhile); it is looked for there too.
  std::vector<std::string> alsoIn;

  bool Needed() const { return finalDir != uploadedDir || finalName != uploadedName; }
};

// The placement of listed task `t` of `q` whose content is `fid`, as recorded
// now; a worker takes it under the lock and places without it.
base::Result<Placement> PlacementOf(const ItemQueue& q, const Task& t, const std::string& fid) REQUIRES(q.mu);

// The entry of the uploaded file in folder `dir_id`: the one whose fid is
// `fid`, else the last one named `name`. Not found: kNotFound.
// `listed`, when given, receives the folder's files.
base::Result<model::File> getFileId(const Env& env, const std::string& channel, const std::string& dir_id,
                                    const std::string& fid, const std::string& name,
                                    std::vector<model::File>* listed = nullptr);
// Moves file `id` into folder `target_dir_id`.
base::Status move(const Env& env, const std::string& channel, const std::string& id,
                  const std::string& target_dir_id);
// Gives file `id` the name `name`.
base::Status reName(const Env& env, const std::string& channel, const std::string& id, const std::string& name);

// What folder `dir_id` holds at `name`, for a version about to take that
// name: `taken` when a file of that name holds content `ours` does not own
// (another device saved it since this version started; null `ours`: any file
// of that name, as for a conflict name), and every name in the folder, for a
// conflict name that is free.
struct NameCheck {
  bool taken = false;
  std::vector<std::string> names;
  std::string fidAt;  // the content of the file of that name (empty: none)

  // Judges the listed `files` as above.
  static NameCheck Of(const std::vector<model::File>& files, const std::string& name,
                      const std::function<bool(const std::string& fid)>& ours, const std::string& ourId = "");
  // The conflict name of `name` at `when` that no listed entry has.
  std::string FreeConflictName(const std::string& name, std::time_t when) const;
};
// The listing is tried as a placement step is; the entry `ourId` is never
// counted as taken.
base::Result<NameCheck> CheckName(const Env& env, const Context& ctx, const std::string& channel,
                                  const std::string& dir_id, const std::string& name,
                                  const std::function<bool(const std::string& fid)>& ours,
                                  const std::string& ourId = "");

// Whether the service refused a request's parameters (HTTP 400 or a reply
// with code 1000): what it answers, among others, for a folder that is gone.
bool RefusedParams(const base::Error& e);
// Folder `dir_id`, where files saved here go, when another device deleted
// it: the user's files are worth more than that delete, so the folder at
// drive path `dir_path` ("/a/b/") is made again on the service (each level
// listed from the root, what is missing made) and its id given, with a line
// in the upload log. Empty when `dir_id` is still there.
base::Result<std::string> RemadeFolder(const Env& env, const Context& ctx, const std::string& channel,
                                       const std::string& dir_id, const std::string& dir_path);

// Moves and renames the uploaded file as `p` says, with the tries above; the
// scheduler's stop ends the tries at once. Each failed try is an upload-log
// line; the error is the last try's. A file of the final name that is not
// this upload keeps its name: this one takes a conflict name (ConflictName),
// given in `keptAs` (else it is left empty).
base::Status Place(const Env& env, const Placement& p, const Context& ctx, std::string* keptAs = nullptr);
// Deletes the uploaded file of `p`, found by its content id only: a file of
// its name holding other content is someone else's (a newer version of it).
base::Status DeleteUploaded(const Env& env, const Placement& p, const Context& ctx);

}  // namespace task
