/*
 * Keeps the list of upload tasks in memory and mirrors each in the store, so that unfinished work
 * outlives the process. A waiting task is taken by StartNext, reports progress while it uploads,
 * and leaves through EndUpload, EndFailed or EndIfUnchanged, which all pass through EndRun; failed
 * ones return to waiting by Retry or RetryDue. One lock, mu, guards the list and the fields of its
 * tasks, and helpers that don't take it expect the caller to hold it. A running task that is
 * cancelled stays listed until its worker ends it, and successors wait for that. Listeners are
 * called under the lock whenever a task may have become startable.
 */
#include "task/item_queue.h"

#include <algorithm>
#include <cassert>

#include "platform/paths.h"
#include "base/gofmt.h"
#include "task/placement.h"
#include "task/retry.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "task/upload.h"
#include "task/upload_log.h"
#include "wire/envelope.h"

namespace task {

// Ties the task to this queue's lock but does not list it; HandOver or Enqueue does that.
TaskPtr ItemQueue::NewTask() const {
  auto t = std::make_shared<Task>();
  t->mu = &mu;
  return t;
}

// Holding mu protects nothing in a task tied to another queue's lock, so debug builds stop here on
// such a mix-up. With NDEBUG the assert vanishes and the cast keeps the parameter used.
void ItemQueue::Held(const Task& t) const {
  assert(t.mu == &mu && "a task of another queue");
  (void)t;
}

TaskStatus ItemQueue::StatusOf(const Task& t) const {
  base::MutexLock lock(&mu);
  Held(t);
  return t.Status;
}

void ItemQueue::SetStatus(Task& t, TaskStatus status) {
  base::MutexLock lock(&mu);
  Held(t);
  t.Status = status;
}

// Copies just the fields needed to show progress, so the caller can read them without the lock.
// Failed and held tasks are left out.
std::vector<Task> ItemQueue::Unfinished() const {
  base::MutexLock lock(&mu);
  std::vector<Task> out;
  for (const auto& t : Items) {
    Held(*t);
    if (t->held || (t->Status != TaskStatus::kWaiting && t->Status != TaskStatus::kUploading)) continue;
    out.push_back(Task{.FileName = t->FileName, .FileSize = t->FileSize, .Path = t->Path, .UpSize = t->UpSize,
                       .Status = t->Status});
  }
  return out;
}

// The vector is a snapshot but the tasks are shared: their fields can still change and still need
// the lock.
std::vector<TaskPtr> ItemQueue::Listed() const {
  base::MutexLock lock(&mu);
  return Items;
}

namespace {

// A cancelled task may stay listed while its worker winds down, but it no longer occupies its
// path. A failed one still does.
bool Live(TaskStatus status) { return status != TaskStatus::kCancelled; }

// The name at the end of a drive path.
std::string BaseName(const std::string& path) {
  size_t i = path.find_last_of("/\\");
  return i == std::string::npos ? path : path.substr(i + 1);
}

// The folder of a drive path: "/" for an entry of the root.
std::string DirOf(const std::string& path) {
  const size_t i = path.find_last_of('/');
  return i == std::string::npos || i == 0 ? std::string("/") : path.substr(0, i);
}

}  // namespace

std::vector<TaskPtr>::iterator ItemQueue::Find(const std::string& path) {
  return std::find_if(Items.begin(), Items.end(), [&](const TaskPtr& t) {
    mu.AssertHeld();  // the caller's holding
    Held(*t);
    return CurrentPath(*t) == path && Live(t->Status);
  });
}

// Path stays what the task was handed over with; MovePath, once set, is where a rename or move has
// put the file since.
std::string ItemQueue::CurrentPath(const Task& t) const {
  Held(t);
  return t.MovePath.empty() ? t.Path : t.MovePath;
}

std::vector<TaskPtr>::iterator ItemQueue::FindId(const std::string& id, TaskStatus status) {
  return std::find_if(Items.begin(), Items.end(), [&](const TaskPtr& t) {
    mu.AssertHeld();  // the caller's holding
    Held(*t);
    return t->Status == status && FieldOf(t->FormField, "uniqueId") == id;
  });
}

// EnqueueLocked drops a duplicate without a word, so the path is tested here first to give the
// caller an error. Both happen in one holding of the lock.
base::Status ItemQueue::HandOver(TaskPtr t) {
  base::MutexLock lock(&mu);
  if (t->mu == nullptr) t->mu = &mu;
  Held(*t);
  const std::string path = CurrentPath(*t);
  if (ExistsLocked(path)) return base::Error(base::Sprintf("task(%s) is exist", path));
  t->Status = TaskStatus::kWaiting;
  EnqueueLocked(std::move(t));
  return base::Ok();
}

void ItemQueue::Enqueue(TaskPtr t) {
  base::MutexLock lock(&mu);
  EnqueueLocked(std::move(t));
}

void ItemQueue::EnqueueLocked(TaskPtr t) {
  // Read from a document, or made before this queue: from now on its guarded
  // fields are ours. No other thread has seen it yet.
  if (t->mu == nullptr) t->mu = &mu;
  Held(*t);
  if (ExistsLocked(CurrentPath(*t))) return;
  Items.push_back(t);
  // A task that came from the store brings its document's name along and must not be written a
  // second time.
  if (t->doc.empty()) t->doc = WriterSrcQueue(store_, *t);
  Signal();
}

bool ItemQueue::Exists(const std::string& path) const {
  base::MutexLock lock(&mu);
  return ExistsLocked(path);
}

bool ItemQueue::ExistsLocked(const std::string& path) const {
  return std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& t) {
    mu.AssertHeld();  // the caller's holding
    Held(*t);
    return CurrentPath(*t) == path && Live(t->Status);
  });
}

// Tells whether a waiting task must let another finish first: a cancelled one of the same file, or
// one with the same original path that is running, winding down, or failed with its content
// already uploaded. Path is compared, not the current path. If "/a.txt" is renamed to "/b.txt"
// during its upload, a new "/a.txt" can be listed, but it starts only once the first has ended.
bool ItemQueue::OlderEnding(const TaskPtr& t) const {
  return std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& o) {
    mu.AssertHeld();  // the caller's holding
    Held(*o);
    if (o == t) return false;
    if (t->Attr && o->Attr == t->Attr && o->Status == TaskStatus::kCancelled) return true;
    return o->Path == t->Path && (o->Status == TaskStatus::kUploading || o->Status == TaskStatus::kCancelled ||
                                  (o->Status == TaskStatus::kFailed && !o->UploadedFid.empty()));
  });
}

TaskPtr ItemQueue::NextToStart() const {
  base::MutexLock lock(&mu);
  return NextToStartLocked();
}

// Goes by list order, but a task that is held or has to wait for another is passed over and does
// not block those behind it.
TaskPtr ItemQueue::NextToStartLocked() const {
  for (const auto& t : Items) {
    Held(*t);
    if (t->Status == TaskStatus::kWaiting && !t->held && !OlderEnding(t)) return t;
  }
  return nullptr;
}

bool ItemQueue::IsRun(int64_t limit) const {
  base::MutexLock lock(&mu);
  return RunningLocked() < limit;
}

int64_t ItemQueue::Startable(int64_t limit) const {
  base::MutexLock lock(&mu);
  return StartableLocked(limit);
}

int64_t ItemQueue::ToStart(int64_t workers, int64_t alive) const {
  base::MutexLock lock(&mu);
  // A live worker may not have taken its task yet, and counting only running tasks would start too
  // many. With 4 workers, 3 alive and 1 task running, 4 - 3 = 1 more may start.
  const int64_t free = workers - std::max(alive, RunningLocked());
  return free > 0 ? StartableLocked(free) : 0;
}

int64_t ItemQueue::StartableLocked(int64_t limit) const {
  int64_t n = 0;
  for (const auto& t : Items) {
    if (n >= limit) break;
    Held(*t);
    if (t->Status == TaskStatus::kWaiting && !t->held && !OlderEnding(t)) ++n;
  }
  return n;
}

// Both kinds of listener draw their ids from one counter, so an id given to the wrong unsubscribe
// call removes nothing.
int64_t ItemQueue::Subscribe(std::function<void()> fn) {
  base::MutexLock lock(&mu);
  const int64_t id = ++nextListener_;
  listeners_.emplace_back(id, std::move(fn));
  return id;
}

// Signal runs under the same lock, so this waits for a call under way, and the listener is not
// called after it returns.
void ItemQueue::Unsubscribe(int64_t id) {
  base::MutexLock lock(&mu);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

int64_t ItemQueue::SubscribeFailures(std::function<void(const Failure&)> fn) {
  base::MutexLock lock(&mu);
  const int64_t id = ++nextListener_;
  failureListeners_.emplace_back(id, std::move(fn));
  return id;
}

void ItemQueue::UnsubscribeFailures(int64_t id) {
  base::MutexLock lock(&mu);
  std::erase_if(failureListeners_, [id](const auto& l) { return l.first == id; });
}

// The caller holds mu. A listener must therefore not call back into a method that takes the lock,
// and must not subscribe or unsubscribe, which would change the list being walked.
void ItemQueue::Signal() const {
  for (const auto& [id, fn] : listeners_) fn();
}

int64_t ItemQueue::Running() const {
  base::MutexLock lock(&mu);
  return RunningLocked();
}

int64_t ItemQueue::RunningLocked() const {
  int64_t running = 0;
  for (const auto& t : Items) {
    Held(*t);
    if (t->Status == TaskStatus::kUploading) ++running;
  }
  return running;
}

// Only for a task without a running worker, because the file it uploads from is removed as well.
// The local TaskPtr keeps the task alive after the erase; the status is set for others who still
// hold it. Returns the next position, so loops can go on from there.
std::vector<TaskPtr>::iterator ItemQueue::Drop(std::vector<TaskPtr>::iterator it) {
  TaskPtr t = *it;
  Held(*t);
  it = Items.erase(it);
  t->Status = TaskStatus::kCancelled;
  DelSrcQueue(store_, t->doc);
  t->doc.clear();
  CleanUpCacheFile(t->FilePath);
  return it;
}

// The document goes at once, so a restart does not bring the upload back. The task itself stays
// listed as cancelled until its worker reaches EndRun.
void ItemQueue::CancelRunning(Task& t) {
  Held(t);
  DelSrcQueue(store_, t.doc);
  t.doc.clear();
  t.Status = TaskStatus::kCancelled;
  if (t.Cancel) t.Cancel();
}

bool ItemQueue::Pending(const std::shared_ptr<BzAttr>& attr) const {
  base::MutexLock lock(&mu);
  return PendingLocked(attr);
}

bool ItemQueue::Landing(const std::shared_ptr<BzAttr>& attr) const {
  if (!attr) return false;
  base::MutexLock lock(&mu);
  return std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& t) {
    mu.AssertHeld();
    Held(*t);
    return t->Attr == attr && t->landing;
  });
}

void ItemQueue::SetLanding(Task& t, bool landing) {
  base::MutexLock lock(&mu);
  Held(t);
  t.landing = landing;
}

// A cancelled task still counts while its worker is ending, unless its file was deleted. A null
// attr is refused first, or it would match tasks that have none.
bool ItemQueue::PendingLocked(const std::shared_ptr<BzAttr>& attr) const {
  if (!attr) return false;
  return std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& t) {
    mu.AssertHeld();  // the caller's holding
    Held(*t);
    return t->Attr == attr && !t->deleted;
  });
}

// The count of finished uploads and the departures are read in one holding, so no upload can end
// between the two.
ItemQueue::ListingMark ItemQueue::MarkListing() const {
  base::MutexLock lock(&mu);
  return ListingMark{uploadsDone_, Leaving()};
}

std::vector<ItemQueue::Departure> ItemQueue::Leaving() const {
  std::vector<Departure> out;
  for (const auto& t : Items) {
    Held(*t);
    // A listed cancelled task is one whose worker has not ended it yet.
    const bool running = t->Status == TaskStatus::kUploading || t->Status == TaskStatus::kCancelled;
    // The original path is reported once the file is deleted or known by another path: "/a.txt"
    // renamed to "/b.txt" yields a departure for "/a.txt".
    if (t->deleted || CurrentPath(*t) != t->Path) out.push_back(Departure{t->Path, running, t->UploadedFid, t->Attr});
    if (!running) continue;
    // A placement under way moves the upload first and names it after: until
    // its worker ends, it may show in any folder and under any name its
    // placements went through (a file renamed or deleted meanwhile never
    // gets there, or leaves again).
    for (const auto& dir : t->placeDirs) {
      // Every folder is combined with every name. For a move from "/d/a" to "/e/b" that gives
      // "/d/b" and "/e/a"; "/d/a" was handled above, and "/e/b" is where the file belongs unless
      // it was deleted. The root becomes an empty prefix, so no double slash arises.
      for (const auto& name : t->placeNames) {
        std::string at = (dir == "/" ? "" : dir) + "/" + name;
        if (at != t->Path && (t->deleted || at != CurrentPath(*t)))
          out.push_back(Departure{std::move(at), true, t->UploadedFid, t->Attr});
      }
    }
  }
  return out;
}

// Gives the original paths, not those after a rename or move.
std::vector<std::string> ItemQueue::HandedOver(const std::shared_ptr<BzAttr>& attr) const {
  base::MutexLock lock(&mu);
  std::vector<std::string> out;
  for (const auto& t : Items) {
    Held(*t);
    if (attr && t->Attr == attr && Live(t->Status) && !t->deleted) out.push_back(t->Path);
  }
  return out;
}

// Adds the start and the current goal without duplicates. Earlier goals are kept, so after several
// renames Leaving still knows each name a placement was started for.
void ItemQueue::NotePlacing(Task& t) {
  Held(t);
  auto note = [](std::vector<std::string>& v, std::string s) {
    if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
  };
  const std::string to = CurrentPath(t);
  note(t.placeDirs, DirOf(t.Path));
  note(t.placeDirs, DirOf(to));
  note(t.placeNames, BaseName(t.Path));
  note(t.placeNames, BaseName(to));
}

void ItemQueue::Supersede(const std::shared_ptr<BzAttr>& attr, const std::string& path,
                          const std::string& file_name) {
  base::MutexLock lock(&mu);
  // A null attr ends the loop at once, but the stored document for the path is still dropped
  // below.
  for (auto it = Items.begin(); attr && it != Items.end();) {
    Task& t = **it;
    Held(t);
    if (t.Attr != attr || t.Status == TaskStatus::kCancelled) {
      ++it;
    } else if (t.Status == TaskStatus::kUploading) {
      CancelRunning(t);  // its worker removes its snapshot
      ++it;
    } else {
      it = Drop(it);
    }
  }
  // An earlier run may have left a document for this path.
  DropStoredTask(*this, path, file_name);
}

void ItemQueue::Forget(const std::shared_ptr<BzAttr>& attr) {
  base::MutexLock lock(&mu);
  ForgetLocked(attr);
}

bool ItemQueue::ForgetDeleted(const std::shared_ptr<BzAttr>& attr, const std::string& path,
                              const std::string& file_name) {
  base::MutexLock lock(&mu);
  // Has to be read before ForgetLocked, which drops the file's tasks or marks them deleted, so
  // that none would count as pending afterwards.
  const bool pending = PendingLocked(attr);
  ForgetLocked(attr);
  DropStoredTask(*this, path, file_name);
  return pending;
}

void ItemQueue::ForgetLocked(const std::shared_ptr<BzAttr>& attr) {
  if (!attr) return;
  for (auto it = Items.begin(); it != Items.end();) {
    Task& t = **it;
    Held(t);
    if (t.Attr != attr) {
      ++it;
    } else if (t.Status == TaskStatus::kUploading || t.Status == TaskStatus::kCancelled) {
      // Still running: its worker ends it, and deletes what it may have
      // uploaded meanwhile.
      t.deleted = true;
      // A task already cancelled has been through CancelRunning before and needs only the deleted
      // mark.
      if (t.Status == TaskStatus::kUploading) CancelRunning(t);
      ++it;
    } else if (!t.UploadedFid.empty()) {
      // Its content is on the service, not placed yet: a worker deletes it.
      t.deleted = true;
      // Made startable at once, whatever retry time was set, since the deletion is carried out by
      // the worker that takes it.
      t.Status = TaskStatus::kWaiting;
      t.error.clear();
      t.nextTry = 0;
      Signal();
      ++it;
    } else {
      it = Drop(it);
    }
  }
}

void ItemQueue::Rewrite(const Task& t) {
  Held(t);
  // A document describes a task to start (again): stored as waiting.
  Task copy = t;
  Held(copy);
  copy.Status = TaskStatus::kWaiting;
  RewriteSrcQueue(store_, t.doc, copy);
}

// The test and the rename share one holding, so the upload cannot end in between and miss the new
// name. False means that no listed upload will carry the rename.
bool ItemQueue::RenameIfPending(const std::shared_ptr<BzAttr>& attr, const std::string& new_name) {
  base::MutexLock lock(&mu);
  if (!PendingLocked(attr)) return false;
  ReName(attr, new_name);
  return true;
}

bool ItemQueue::MoveIfPending(const std::shared_ptr<BzAttr>& attr, const std::string& dst_path,
                              const std::string& dst_dir_id) {
  base::MutexLock lock(&mu);
  if (!PendingLocked(attr)) return false;
  Move(attr, dst_path, dst_dir_id);
  return true;
}

void ItemQueue::ReName(const std::shared_ptr<BzAttr>& attr, const std::string& new_name) {
  for (const auto& tp : Items) {
    Task& t = *tp;
    Held(t);
    if (!attr || t.Attr != attr) continue;
    const std::string current = CurrentPath(t);
    const size_t i = current.find_last_of('/');
    // Only the last part is replaced: "/d/a.txt" with new name "b.txt" becomes "/d/b.txt". A task
    // moved earlier keeps its new folder, because the current path is the base.
    t.MovePath = (i == std::string::npos ? std::string() : current.substr(0, i + 1)) + new_name;
    t.ReName = new_name;
    t.ClientId = zoapi::kClientId;
    // Makes EndIfUnchanged refuse to finish a placement that was begun with the earlier name.
    ++t.placeVersion;
    Rewrite(t);
  }
}

// Unlike a rename, this also sets the target folder's id. The name is always taken from the
// destination path, even if it did not change.
void ItemQueue::Move(const std::shared_ptr<BzAttr>& attr, const std::string& dst_path,
                     const std::string& dst_dir_id) {
  for (const auto& tp : Items) {
    Task& t = *tp;
    Held(t);
    if (!attr || t.Attr != attr) continue;
    t.MovePath = dst_path;
    t.ReName = BaseName(dst_path);
    t.TargetDirId = dst_dir_id;
    t.ClientId = zoapi::kClientId;
    ++t.placeVersion;
    Rewrite(t);
  }
}

std::vector<ItemQueue::Entry> ItemQueue::Entries() const {
  base::MutexLock lock(&mu);
  std::vector<Entry> out;
  for (const auto& tp : Items) {
    const Task& t = *tp;
    Held(t);
    if (t.held ||
        (t.Status != TaskStatus::kWaiting && t.Status != TaskStatus::kUploading && t.Status != TaskStatus::kFailed))
      continue;
    Entry e;
    e.id = FieldOf(t.FormField, "uniqueId");
    e.path = CurrentPath(t);
    e.fileName = t.ReName.empty() ? t.FileName : t.ReName;
    e.fileSize = t.FileSize;
    // StartNext resets UpSize to 0, so a task whose content is already on the service would show
    // no progress while it is being placed; its full size is given instead.
    e.upSize = t.UploadedFid.empty() ? t.UpSize : t.FileSize;
    e.status = t.Status;
    e.speed = t.Speed;
    e.error = t.error;
    e.placing = !t.UploadedFid.empty();
    // Retrying does not clear reason or localReadable, so they may be left from an earlier failure
    // and are passed on only while the task is failed.
    if (t.Status == TaskStatus::kFailed) {
      e.reason = t.reason;
      e.nextTry = t.nextTry;
      e.localReadable = t.localReadable;
    }
    if (t.Status == TaskStatus::kUploading) e.rate = t.rate;
    out.push_back(std::move(e));
  }
  return out;
}

bool ItemQueue::Retry(const std::string& id) {
  base::MutexLock lock(&mu);
  auto it = FindId(id, TaskStatus::kFailed);
  if (it == Items.end() || id.empty()) return false;
  Task& t = **it;
  Held(t);
  t.Status = TaskStatus::kWaiting;
  t.error.clear();
  t.nextTry = 0;
  // A retry asked for by id starts the delays from the beginning; RetryDue leaves retryStep alone,
  // so they go on from where they were.
  t.retryStep = 0;
  Signal();
  return true;
}

int64_t ItemQueue::RetryDue(int64_t now) {
  base::MutexLock lock(&mu);
  int64_t n = 0;
  for (const auto& tp : Items) {
    Task& t = *tp;
    Held(t);
    // A nextTry of 0 means the task does not retry by itself. With now = 100, a task due at 100
    // goes back to waiting and one due at 101 stays failed.
    if (t.Status != TaskStatus::kFailed || t.nextTry == 0 || t.nextTry > now) continue;
    t.Status = TaskStatus::kWaiting;
    t.error.clear();
    t.nextTry = 0;
    ++n;
  }
  if (n > 0) Signal();
  return n;
}

bool ItemQueue::Discard(const std::string& id) {
  base::MutexLock lock(&mu);
  auto it = FindId(id, TaskStatus::kFailed);
  if (it == Items.end() || id.empty()) return false;
  Drop(it);
  return true;
}

// Choosing the task and marking it as uploading happen in one holding, so two workers cannot take
// the same one. Figures of an earlier run are reset; null means nothing can start.
TaskPtr ItemQueue::StartNext(std::function<void()> cancel, Task& log_copy) {
  base::MutexLock lock(&mu);
  TaskPtr t = NextToStartLocked();
  if (!t) return nullptr;
  Held(*t);
  t->Status = TaskStatus::kUploading;
  t->Ratio = "0%";
  t->Speed = "0k/s";
  t->UpSize = 0;
  t->inFlight = 0;
  t->rate = 0;
  t->Cancel = std::move(cancel);
  log_copy = LogCopyLocked(*t);
  return t;
}

void ItemQueue::PartProgress(Task& t, int64_t sent, int64_t rate) {
  std::string speed = formatFileSize(rate);  // made before the lock is taken
  base::MutexLock lock(&mu);
  Held(t);
  // The value sent is the running total of the current part, and inFlight is how much of it is
  // already counted. With UpSize at 100, reports of 30 and then 50 give 130 and 150.
  t.UpSize += sent - t.inFlight;
  t.inFlight = sent;
  t.Ratio = std::to_string(t.FileSize > 0 ? t.UpSize * 100 / t.FileSize : 0) + "%";
  t.Speed = std::move(speed);
  t.rate = rate;
}

void ItemQueue::AddProgress(Task& t, int64_t n) {
  base::MutexLock lock(&mu);
  Held(t);
  // Settles the part: what was counted in flight is replaced by n. From 150 with 50 in flight, n =
  // 80 gives 180, while n = 0 takes the 50 back and gives 100.
  t.UpSize += n - t.inFlight;
  t.inFlight = 0;
  t.Ratio = std::to_string(t.FileSize > 0 ? t.UpSize * 100 / t.FileSize : 0) + "%";
  // Only real progress starts the retry delays afresh; a part that brought nothing leaves them
  // growing.
  if (n > 0) t.retryStep = 0;
}

Task ItemQueue::LogCopy(const Task& t) const {
  base::MutexLock lock(&mu);
  return LogCopyLocked(t);
}

Task ItemQueue::LogCopyLocked(const Task& t) const {
  Held(t);
  Task copy = t;
  Held(copy);
  // The token is kept both in its own field and among the form fields, so both are blanked before
  // the copy reaches a log.
  copy.AccessToken.clear();
  if (auto it = copy.FormField.find("accessToken"); it != copy.FormField.end()) it->second.clear();
  return copy;
}

std::string ItemQueue::UploadedFidOf(const Task& t) const {
  base::MutexLock lock(&mu);
  Held(t);
  return t.UploadedFid;
}

base::Result<Placement> ItemQueue::StartPlacing(Task& t, const std::string& fid, int64_t& version, bool& deleted) {
  base::MutexLock lock(&mu);
  Held(t);
  // The version and the deleted flag belong to the placement computed here. The caller hands them
  // to EndIfUnchanged, which detects a change made meanwhile.
  version = t.placeVersion;
  deleted = t.deleted;
  base::Result<Placement> p = PlacementOf(*this, t, fid);
  // Noted before the caller acts on the placement, so a listing made during it already knows where
  // the upload may show up.
  if (p.ok() && !deleted && p->Needed()) NotePlacing(t);
  return p;
}

void ItemQueue::SetUploadedFid(Task& t, const std::string& fid) {
  base::MutexLock lock(&mu);
  Held(t);
  // A repeated call with the same id must not reset the retry delays or write the document again.
  if (t.UploadedFid == fid) return;
  t.UploadedFid = fid;
  t.retryStep = 0;  // it got further: uploaded
  Rewrite(t);
}

TaskStatus ItemQueue::EndUpload(Task& t, TaskStatus status, const base::Status& why) {
  std::string reason = why.ok() ? std::string() : Reason(why.error());
  base::MutexLock lock(&mu);
  if (!why.ok()) {
    Held(t);
    t.error = why.error().message();
    t.reason = std::move(reason);
    t.localReadable = LocalCopyReadable(why.error());
  }
  const TaskStatus ended = EndUploadLocked(t, status);
  // The outcome can differ from the status asked for: a task cancelled or deleted meanwhile ends
  // as cancelled, and no failure is told.
  if (ended == TaskStatus::kFailed) TellFailureLocked(t);
  return ended;
}

TaskStatus ItemQueue::EndFailed(Task& t, const base::Error& why, int64_t now, int64_t& next_try) {
  const bool again = RetriesByItself(why);
  std::string reason = Reason(why);
  base::MutexLock lock(&mu);
  Held(t);
  t.error = why.message();
  t.reason = std::move(reason);
  t.localReadable = LocalCopyReadable(why);
  t.inFlight = 0;
  t.rate = 0;
  const TaskStatus ended = EndUploadLocked(t, TaskStatus::kFailed);
  // The first failure waits RetryDelay(0), the next RetryDelay(1), and so on. The step advances
  // only if the task ended as failed and the error is one that retries by itself; otherwise
  // nextTry is 0.
  t.nextTry = ended == TaskStatus::kFailed && again ? now + RetryDelay(t.retryStep++) : 0;
  next_try = t.nextTry;
  // Comes after nextTry is set, because the listeners receive its value.
  if (ended == TaskStatus::kFailed) TellFailureLocked(t);
  return ended;
}

// Finishes the task only if no rename, move or deletion came since StartPlacing gave out these
// values. Otherwise nothing is changed and the empty answer tells the caller to look at the
// placement again.
std::optional<TaskStatus> ItemQueue::EndIfUnchanged(Task& t, int64_t version, bool deleted) {
  base::MutexLock lock(&mu);
  Held(t);
  if (version != t.placeVersion || deleted != t.deleted) return std::nullopt;
  return EndUploadLocked(t, TaskStatus::kDone);
}

TaskStatus ItemQueue::EndUploadLocked(Task& t, TaskStatus status) {
  Held(t);
  t.landing = false;
  const TaskStatus ended = EndRun(t, status);
  // A worker is free and a successor held back by this task may start now;
  // a task sent back to waiting (a refused session, a stop) waits for the
  // scheduler's round instead of being taken again at once.
  if (ended != TaskStatus::kWaiting) Signal();
  return ended;
}

void ItemQueue::TellFailureLocked(Task& t) {
  Held(t);
  // Told once per task: retries that fail again add nothing the user needs.
  if (t.failureTold) return;
  t.failureTold = true;
  const Failure f{t.ReName.empty() ? t.FileName : t.ReName, CurrentPath(t), t.error, t.reason, t.nextTry,
                  t.localReadable};
  // Called with mu held, so the same limits apply as for the listeners of Signal.
  for (const auto& [id, fn] : failureListeners_) fn(f);
}

// Settles the list, the document and the final status. The caller must hold its own TaskPtr,
// because the task is still used after the list lets go of it.
TaskStatus ItemQueue::EndRun(Task& t, TaskStatus status) {
  Held(t);
  auto it = std::find_if(Items.begin(), Items.end(), [&](const TaskPtr& p) { return p.get() == &t; });
  const bool listed = it != Items.end();
  t.Cancel = nullptr;  // releases the worker's context
  if (t.Status == TaskStatus::kCancelled || !listed || t.deleted) {
    // An upload that finished although it was cancelled still counts as done, since its content
    // reached the service. A deleted file, or a run that did not finish, ends as cancelled.
    t.Status = status == TaskStatus::kDone && !t.deleted ? TaskStatus::kDone : TaskStatus::kCancelled;
    if (t.Status == TaskStatus::kDone) ++uploadsDone_;
    if (listed) Items.erase(it);
    if (t.deleted) {
      DelSrcQueue(store_, t.doc);  // kept only by a file deleted once uploaded
      t.doc.clear();
    }
    return t.Status;
  }
  // A failed task, or one sent back to waiting, stays listed and keeps its document, so it can be
  // tried again, also after a restart.
  t.Status = status;
  if (status == TaskStatus::kDone) {
    ++uploadsDone_;
    Items.erase(it);
    DelSrcQueue(store_, t.doc);
    t.doc.clear();
  }
  return t.Status;
}

int64_t ItemQueue::GetTaskSize() {
  // The store is read before the lock is taken, so other threads are not kept waiting for it. If
  // the read fails, the answer is 0.
  auto files = store_.List(kQueueCollection);
  if (!files.ok()) return 0;
  base::MutexLock lock(&mu);
  int64_t n = 0;
  for (const auto& f : *files) {
    const std::string doc = DocOfFile(f);
    if (doc.empty()) continue;
    // Held tasks are listed only so that the drive shows their files: they
    // still wait for the user's word.
    const bool listed = std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& t) {
      mu.AssertHeld();  // taken above
      Held(*t);
      return t->doc == doc && !t->held;
    });
    if (!listed) ++n;
  }
  return n;
}

std::vector<std::pair<std::string, TaskPtr>> ItemQueue::Queued() const {
  base::MutexLock lock(&mu);
  std::vector<std::pair<std::string, TaskPtr>> out;
  for (const auto& t : Items) {
    Held(*t);
    if (Live(t->Status) && !t->deleted) out.emplace_back(CurrentPath(*t), t);
  }
  return out;
}

// The caller holds the lock. The flag is cleared on all tasks before the signal, so listeners see
// them startable together.
void ItemQueue::ResumeHeld() {
  for (const auto& t : Items) {
    Held(*t);
    t->held = false;
  }
  Signal();  // they may start now
}

std::set<std::string> ItemQueue::ListedDocs() const {
  std::set<std::string> docs;
  for (const auto& t : Items) {
    Held(*t);
    if (!t->doc.empty()) docs.insert(t->doc);
  }
  return docs;
}

void ItemQueue::ListStored(Task stored, const std::string& doc, bool held) {
  auto t = std::make_shared<Task>(std::move(stored));
  t->mu = &mu;
  Held(*t);
  // Set before EnqueueLocked, which would otherwise write a second document. If the path already
  // has a live task, the stored one is not listed and its document stays in the store.
  t->doc = doc;
  t->earlier = true;
  t->held = held;
  // Renames, moves and deletions find their tasks by attr and skip null, so a task read without
  // one gets its own.
  if (!t->Attr) t->Attr = std::make_shared<BzAttr>();
  EnqueueLocked(t);
}

void ItemQueue::DropHeld() {
  for (auto it = Items.begin(); it != Items.end();) {
    Held(**it);
    // Drop already returns the next position; stepping on after it would skip a task.
    it = (*it)->held ? Drop(it) : it + 1;
  }
}

void ItemQueue::Clear() { ClearSrcQueue(*this); }

void ItemQueue::ClearAll() {
  {
    base::MutexLock lock(&mu);
    for (auto it = Items.begin(); it != Items.end();) {
      Task& t = **it;
      Held(t);
      // Changes the status to cancelled, so the test below keeps the task listed for its worker.
      // All others are dropped at once.
      if (t.Status == TaskStatus::kUploading) CancelRunning(t);
      if (t.Status == TaskStatus::kCancelled) {
        ++it;  // its worker ends it
      } else {
        it = Drop(it);
      }
    }
  }
  // Called after the inner block has released the lock, just as Clear calls it without holding the
  // lock.
  ClearSrcQueue(*this);
}

ItemQueue& Queue() {
  // Never destroyed: workers and handlers may still use it while the process ends.
  static ItemQueue* q = new ItemQueue(SrcDb());
  return *q;
}

void Init() {
  // Made now, so that a run's first log lines are not lost before the first
  // mount.
  (void)platform::MakeDirs(platform::LogDir(), 0700);
  (void)platform::MakeDirs(platform::WriteCacheDir(), 0700);
  (void)Queue();
  (void)UploadLog();
}

}  // namespace task
