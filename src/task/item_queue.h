// The upload queue: the ordered list of tasks that wait for upload or are
// being uploaded, with one stored document per task (src_queue.h).
//
// Lock order: file-system lock → task-list lock → store lock
//
// The task-list lock is ItemQueue::mu, private like the list it guards
// (Items) and, on every task the queue made or listed, the fields marked
// GUARDED_BY in records.h (progress, status, the cancel operation and what
// ReName/Move record). Those fields are changed only by this queue.
//
// Every public method takes the lock itself (EXCLUDES) and does its steps in
// one holding; a sequence that must not be split (the hand-off's check and
// listing, a rename recorded only while the file is still queued, a worker's
// taking of a task and its marking) is one method named for what it does.
// The private methods REQUIRE the lock and never take it. The friends below
// (the stored side in src_queue.h, PlacementOf in placement.h) are task-library
// code that reads the list or a task's recorded fields across several steps
// of one holding. The store's collection lock is taken inside it (documents
// are written, rewritten and removed by Enqueue, ReName, Move, Supersede,
// Forget, Discard, EndUpload …), and snapshots are removed under it; nothing
// takes it while holding a store lock, and no thread that holds it takes the
// file-system lock. It is never held while a part is sent, a placement
// request is made, or a worker waits to retry. Cancelling a running task
// invokes its Cancel under it, and subscribers are called under it, so
// neither may take it.
//
// A file's tasks are found through the BzAttr they share with its node, not
// through a path: a recorded rename changes the path the drive shows
// (CurrentPath), never the path a task was handed over at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"
#include "task/records.h"

namespace task {

class Store;
struct Placement;

class ItemQueue;
// The stored side (src_queue.h) and the worker's placement (placement.h):
// friends, see above.
void DropStoredTask(ItemQueue& q, const std::string& path, const std::string& file_name);
void ClearSrcQueue(ItemQueue& q);
void SetQueue(ItemQueue& q);
void HoldStoredTasks(ItemQueue& q);
struct StoredUpload;
std::vector<StoredUpload> StoredUploads(ItemQueue& q);
base::Result<Placement> PlacementOf(const ItemQueue& q, const Task& t, const std::string& fid);

class ItemQueue {
 public:
  // The queue keeps its documents in `store` (collection "queue").
  explicit ItemQueue(Store& store) : store_(store) {}
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  Store& store() const { return store_; }

  // A task of this queue, not listed yet; its guarded fields are this queue's.
  TaskPtr NewTask() const;

  TaskStatus StatusOf(const Task& t) const EXCLUDES(mu);
  void SetStatus(Task& t, TaskStatus status) EXCLUDES(mu);
  // Copies of the waiting and uploading tasks, in list order, with what the
  // upload list shows: file name and size, path, uploaded bytes, status.
  std::vector<Task> Unfinished() const EXCLUDES(mu);
  // The listed tasks, in list order: the shared records themselves (their
  // guarded fields are read here through the methods of this queue).
  std::vector<TaskPtr> Listed() const EXCLUDES(mu);

  // The upload hand-off's listing (task/handoff.h): `t`, a task of this queue
  // that no other thread has seen, is listed as waiting unless a live task
  // (not cancelled) of its path is listed, which is the error
  // "task(PATH) is exist". The look and the listing are one holding: two
  // hand-offs of one path cannot both list a task.
  base::Status HandOver(TaskPtr t) EXCLUDES(mu);
  // Appends the task unless a live task (not cancelled) of its path is
  // listed. A new task then gets its own document: NAME.json after its file
  // name, or NAME-<uniqueId>.json when that is taken by another task. A task
  // read from its document (doc set) writes none. A task made elsewhere
  // becomes this queue's.
  void Enqueue(TaskPtr t) EXCLUDES(mu);
  // True when a live task (not cancelled) whose file is now at `path` is
  // listed.
  bool Exists(const std::string& path) const EXCLUDES(mu);
  // The first listed waiting task that may start: none of its file's
  // cancelled tasks is still ending (the newest content lands last). Null
  // when none; nothing is changed (a worker takes one with StartNext).
  TaskPtr NextToStart() const EXCLUDES(mu);
  // True when fewer than `limit` listed tasks are uploading.
  bool IsRun(int64_t limit) const EXCLUDES(mu);
  // The number of listed uploading tasks.
  int64_t Running() const EXCLUDES(mu);
  // How many waiting tasks may start now (as NextToStart judges), counting no
  // further than `limit`.
  int64_t Startable(int64_t limit) const EXCLUDES(mu);
  // How many tasks a scheduler with `workers` uploads at once, `alive` of
  // them taken by its worker threads, may start now: the free slots (tasks
  // marked uploading by anyone else count too), as Startable counts them.
  int64_t ToStart(int64_t workers, int64_t alive) const EXCLUDES(mu);
  // `fn` is called whenever a task may have become ready to start: one was
  // listed, retried, or left a worker. It runs under this lock, so it must
  // not take it (the scheduler only wakes its own thread). Gives the id that
  // Unsubscribe takes.
  int64_t Subscribe(std::function<void()> fn) EXCLUDES(mu);
  void Unsubscribe(int64_t id) EXCLUDES(mu);
  // What a failed upload tells (a desktop notice): the name the drive shows,
  // why it failed (the error's text and the same in plain words,
  // task/retry.h), when it is tried again by itself (seconds since 1970; 0:
  // it waits for the user) and whether its local copy is intact.
  struct Failure {
    std::string fileName;
    std::string path;
    std::string error;
    std::string reason;
    int64_t nextTry = 0;
    bool safe = true;
  };
  // `fn` is called when a listed task ends failed for the first time: once
  // per task, not at each retry of it. Like Subscribe's, it runs under this
  // lock and must not take it; it must not wait either (the caller is an
  // upload worker). Gives the id that UnsubscribeFailures takes.
  int64_t SubscribeFailures(std::function<void(const Failure&)> fn) EXCLUDES(mu);
  void UnsubscribeFailures(int64_t id) EXCLUDES(mu);

  // A listed task whose file the user has since renamed, moved or deleted:
  // until it ends, the service may show that file's content at the path it
  // was handed over at (its earlier content, or this upload) on its way to
  // its new place or out; and a running task whose placement is under way,
  // at each path it may pass through (NotePlacing).
  struct Departure {
    std::string path;             // where it was handed over
    bool running = false;         // a worker holds it: its upload may land there any moment
    std::string uploadedFid;      // its uploaded content, not placed yet
    std::shared_ptr<BzAttr> attr; // the file's record: FileId names its earlier entry there
  };
  // What a folder listing notes before it asks the service: how many uploads
  // had ended done and the departures (Leaving), in one holding.
  struct ListingMark {
    // A listing requested while this count stays put shows every upload that
    // was done when it began.
    uint64_t uploadsDone = 0;
    std::vector<Departure> leaving;
  };
  ListingMark MarkListing() const EXCLUDES(mu);
  // True while the file that shares `attr` has content in the queue's hands:
  // a listed task of it waits, uploads, failed, or (cancelled by a newer
  // hand-off) still ends. A rename or move of the file is then recorded in
  // its tasks (RenameIfPending, MoveIfPending) instead of being sent to the
  // service.
  bool Pending(const std::shared_ptr<BzAttr>& attr) const EXCLUDES(mu);
  // True while a worker sends the last part of an upload of the file that
  // shares `attr` (SetLanding): a rename onto that file's name on the service
  // waits for it, or the part would land on the renamed file.
  bool Landing(const std::shared_ptr<BzAttr>& attr) const EXCLUDES(mu);
  void SetLanding(Task& t, bool landing) EXCLUDES(mu);
  // A newer hand-off of the file that shares `attr`, now at `path` (file name
  // `file_name`): a waiting or failed task of it is unlisted with its document
  // and snapshot; an uploading one is cancelled and stays listed until its
  // worker ends (its successor waits for that). A document of an earlier run
  // for `path` goes too.
  void Supersede(const std::shared_ptr<BzAttr>& attr, const std::string& path, const std::string& file_name)
      EXCLUDES(mu);
  // The user deleted the file that shares `attr`: every listed task of it is
  // dropped with its document and snapshot; an uploading one is cancelled, and
  // should its upload have finished, its worker deletes what it uploaded; one
  // whose content is on the service already waits for a worker to delete it.
  void Forget(const std::shared_ptr<BzAttr>& attr) EXCLUDES(mu);
  // The user deleted the file that shares `attr`, now at `path` (file name
  // `file_name`): Forget, and a document an earlier run left for `path` goes
  // too. Gives whether the file was Pending just before: an upload that ended
  // since the caller last asked is then known to be on the service.
  bool ForgetDeleted(const std::shared_ptr<BzAttr>& attr, const std::string& path, const std::string& file_name)
      EXCLUDES(mu);
  // The file that shares `attr` was renamed in place to `new_name`: when it is
  // Pending, that is recorded in every listed task of it and their documents
  // are rewritten, so that a restart keeps it. Gives whether it was; the look
  // and the record are one holding, so an upload that ends meanwhile never
  // misses a rename it should carry out.
  bool RenameIfPending(const std::shared_ptr<BzAttr>& attr, const std::string& new_name) EXCLUDES(mu);
  // The same for a move: the file now lives at `dst_path`, in the service
  // folder `dst_dir_id`.
  bool MoveIfPending(const std::shared_ptr<BzAttr>& attr, const std::string& dst_path, const std::string& dst_dir_id)
      EXCLUDES(mu);

  // What the upload list of the UI shows of one listed task.
  struct Entry {
    std::string id;        // the upload's uniqueId
    std::string fileName;  // the name the drive shows
    std::string path;      // the drive path the drive shows
    int64_t fileSize = 0;
    int64_t upSize = 0;
    TaskStatus status = TaskStatus::kLocal;  // waiting, uploading or failed
    std::string speed;
    std::string error;     // why it failed
    bool placing = false;  // content uploaded; its rename or move failed
    std::string reason;    // why it failed, in plain words
    int64_t nextTry = 0;   // a failed task's next try by itself (seconds since 1970); 0: the user's word
    bool localReadable = true;  // false: the failure was that its local copy cannot be read
    int64_t rate = 0;      // an uploading task's bytes a second over the last seconds
  };
  // The waiting, uploading and failed tasks, in list order.
  std::vector<Entry> Entries() const EXCLUDES(mu);
  // A failed task (by uniqueId) waits again, at once and with its waits
  // between automatic tries starting over; false when there is no such
  // failed task.
  bool Retry(const std::string& id) EXCLUDES(mu);
  // The failed tasks whose next automatic try is due at `now` (seconds since
  // 1970) wait again; gives how many. The scheduler asks on its rounds, so a
  // task waiting for its next try holds no worker.
  int64_t RetryDue(int64_t now) EXCLUDES(mu);
  // A failed task (by uniqueId) is dropped with its document and snapshot;
  // false when there is no such failed task.
  bool Discard(const std::string& id) EXCLUDES(mu);

  // What an upload worker changes on the task it runs (upload.h).

  // Takes the first task that may start (NextToStart), marks it uploading (no
  // progress yet, `cancel` recorded for Forget and Supersede) and
  // gives it with a copy for the worker's log in `log_copy`; null when none
  // may start.
  TaskPtr StartNext(std::function<void()> cancel, Task& log_copy) EXCLUDES(mu);
  // The part on its way has `sent` of its bytes out, at `rate` bytes a
  // second: counted in UpSize and Ratio until the part ends (AddProgress) or
  // fails (sent 0), and shown as Speed.
  void PartProgress(Task& t, int64_t sent, int64_t rate) EXCLUDES(mu);
  // Counts `n` more bytes as uploaded (a part the service took, in place of
  // what PartProgress counted of it) and sets Ratio to the whole percent. A
  // part taken is an attempt that got further: the waits between automatic
  // tries start over.
  void AddProgress(Task& t, int64_t n) EXCLUDES(mu);
  // A copy of the task for the worker's log, without its tokens.
  Task LogCopy(const Task& t) const EXCLUDES(mu);
  // The paths the listed live tasks of the file that shares `attr` were
  // handed over at (where their uploads land before any placement).
  std::vector<std::string> HandedOver(const std::shared_ptr<BzAttr>& attr) const EXCLUDES(mu);
  std::string UploadedFidOf(const Task& t) const EXCLUDES(mu);
  // A worker is about to place the content `fid` of `t`: gives the placement
  // as recorded now (PlacementOf), with `version` the count of renames and
  // moves recorded in `t` and `deleted` whether its file was deleted. When it
  // moves or renames a file not deleted, it is noted first: until `t` ends,
  // Leaving() names every path the placements may pass through.
  base::Result<Placement> StartPlacing(Task& t, const std::string& fid, int64_t& version, bool& deleted)
      EXCLUDES(mu);
  // The upload of `t` finished with content `fid` but its placement did not:
  // recorded (and stored), so that it is placed again, never uploaded again.
  void SetUploadedFid(Task& t, const std::string& fid) EXCLUDES(mu);
  // Ends a worker's run of `t` and gives the status it ends with:
  //  - TaskStatus::kDone: unlisted, its document removed;
  //  - TaskStatus::kFailed: stays listed for Retry or Discard, its document kept;
  //  - TaskStatus::kWaiting: stays listed for another worker.
  // A task cancelled meanwhile (deleted on the service, or unlisted by Clear)
  // ends TaskStatus::kCancelled unless it was done; its document is gone already.
  // Matches by identity, never by Path: another task of the same path may be
  // listed once this one was unlisted. A failed `why` is kept as the run's
  // error, for the upload list.
  TaskStatus EndUpload(Task& t, TaskStatus status, const base::Status& why = base::Ok()) EXCLUDES(mu);
  // Ends the run of `t` failed with `why` (EndUpload). When the failure may
  // go away (RetriesByItself), its next try is set RetryDelay later than
  // `now`, the wait growing with each failed try in a row, and given in
  // `next_try`; else `next_try` is 0 and it waits for the user.
  TaskStatus EndFailed(Task& t, const base::Error& why, int64_t now, int64_t& next_try) EXCLUDES(mu);
  // Ends the placed run of `t` done (as EndUpload), unless a rename, move or
  // delete was recorded since StartPlacing gave `version` and `deleted`: then
  // none, nothing is changed, and the worker places again.
  std::optional<TaskStatus> EndIfUnchanged(Task& t, int64_t version, bool deleted) EXCLUDES(mu);

  // The live tasks (not cancelled, not deleted) with the drive path each
  // file has now, in list order: what the drive shows even when its tree
  // never saw the hand-off (an earlier run's upload, an earlier mount's).
  std::vector<std::pair<std::string, TaskPtr>> Queued() const EXCLUDES(mu);

  // The number of stored tasks of earlier runs not resumed (yet): the
  // documents of the queue folder that no listed task wrote, or that a held
  // task did; 0 when it cannot be read.
  int64_t GetTaskSize() EXCLUDES(mu);
  // Drops the stored tasks of earlier runs that are not listed, with their
  // cached files (ClearSrcQueue); the uploads of this run stay.
  void Clear() EXCLUDES(mu);
  // Drops everything: every listed task (an uploading one is cancelled), every
  // stored task and cached file of the queue (signing out).
  void ClearAll() EXCLUDES(mu);

 private:
  friend void DropStoredTask(ItemQueue& q, const std::string& path, const std::string& file_name);
  friend void ClearSrcQueue(ItemQueue& q);
  friend void SetQueue(ItemQueue& q);
  friend void HoldStoredTasks(ItemQueue& q);
  friend std::vector<StoredUpload> StoredUploads(ItemQueue& q);
  friend base::Result<Placement> PlacementOf(const ItemQueue& q, const Task& t, const std::string& fid);

  // Tells the checker that `t`'s guarded fields are held: `t` belongs to this
  // queue (checked) and the caller holds its lock.
  void Held(const Task& t) const REQUIRES(mu) ASSERT_CAPABILITY(t.mu);
  // The drive path the file of `t` has now: where it was handed over, or
  // where a recorded rename or move put it.
  std::string CurrentPath(const Task& t) const REQUIRES(mu);

  // The methods above, for a caller that holds the lock.
  void EnqueueLocked(TaskPtr t) REQUIRES(mu);
  bool ExistsLocked(const std::string& path) const REQUIRES(mu);
  TaskPtr NextToStartLocked() const REQUIRES(mu);
  int64_t RunningLocked() const REQUIRES(mu);
  int64_t StartableLocked(int64_t limit) const REQUIRES(mu);
  std::vector<Departure> Leaving() const REQUIRES(mu);
  bool PendingLocked(const std::shared_ptr<BzAttr>& attr) const REQUIRES(mu);
  void ForgetLocked(const std::shared_ptr<BzAttr>& attr) REQUIRES(mu);
  Task LogCopyLocked(const Task& t) const REQUIRES(mu);
  TaskStatus EndUploadLocked(Task& t, TaskStatus status) REQUIRES(mu);
  // Tells the failure listeners of `t`, which ended failed, the first time only.
  void TellFailureLocked(Task& t) REQUIRES(mu);

  // Records in every listed task of the file that shares `attr` that it was
  // renamed in place to `new_name`, and rewrites their documents so that a
  // restart keeps it.
  void ReName(const std::shared_ptr<BzAttr>& attr, const std::string& new_name) REQUIRES(mu);
  // Records that the file now lives at `dst_path`, in the service folder
  // `dst_dir_id`; rewrites the documents.
  void Move(const std::shared_ptr<BzAttr>& attr, const std::string& dst_path, const std::string& dst_dir_id)
      REQUIRES(mu);
  // A worker is about to place `t` where it is recorded now: until `t` ends,
  // Leaving() names every path the placements may pass through.
  void NotePlacing(Task& t) REQUIRES(mu);
  // The held tasks (an earlier run's, listed by HoldStoredTasks) may start;
  // or are dropped with their documents and snapshots.
  void ResumeHeld() REQUIRES(mu);
  void DropHeld() REQUIRES(mu);
  // The names of the documents that listed tasks wrote.
  std::set<std::string> ListedDocs() const REQUIRES(mu);
  // Lists a task read from the stored document `doc` of an earlier run, held
  // (waiting for the user's word) or free to start.
  void ListStored(Task t, const std::string& doc, bool held) REQUIRES(mu);

  std::vector<TaskPtr>::iterator Find(const std::string& path) REQUIRES(mu);
  std::vector<TaskPtr>::iterator FindId(const std::string& id, TaskStatus status) REQUIRES(mu);
  // Unlists `it` and removes its document and snapshot; gives the next one.
  std::vector<TaskPtr>::iterator Drop(std::vector<TaskPtr>::iterator it) REQUIRES(mu);
  // Cancels the uploading task `t` (cancelled); it stays listed until its
  // worker ends it.
  void CancelRunning(Task& t) REQUIRES(mu);
  // Writes the document of `t` again (a recorded change).
  void Rewrite(const Task& t) REQUIRES(mu);
  // True when a cancelled task of the same file as `t` is still listed: its
  // worker has not ended it, and its content must not land after this newer one.
  // Also when another task handed over at the same path may still have its
  // upload there (running, ending, or uploaded and not placed): the service
  // replaces an entry of the same name in place, so `t`'s upload would take
  // over that one's entry before it was placed (git's config.lock, written
  // and renamed again and again).
  bool OlderEnding(const TaskPtr& t) const REQUIRES(mu);
  // EndUpload without telling the subscribers.
  TaskStatus EndRun(Task& t, TaskStatus status) REQUIRES(mu);
  // Calls every subscriber: a task may start now.
  void Signal() const REQUIRES(mu);

  // The task-list lock.
  mutable base::Mutex mu;
  // Listed tasks in hand-over order; at most one per Path (exact, case-sensitive).
  // The records are shared with the hand-off's caller and the file system.
  std::vector<TaskPtr> Items GUARDED_BY(mu);
  Store& store_;
  uint64_t uploadsDone_ GUARDED_BY(mu) = 0;
  std::vector<std::pair<int64_t, std::function<void()>>> listeners_ GUARDED_BY(mu);
  int64_t nextListener_ GUARDED_BY(mu) = 0;
  std::vector<std::pair<int64_t, std::function<void(const Failure&)>>> failureListeners_ GUARDED_BY(mu);
};

// The one queue of the process, on the store SrcDb(); made on first use.
ItemQueue& Queue();

// Makes the log and write-cache folders (0700) if missing, the process's queue (empty), opens
// its store and the upload log, in that order. The shell calls it before its main work; no document is read.
void Init();

}  // namespace task
