// The upload queue: the ordered list of tasks that wait for upload or are
// being uploaded, with one stored document per task (src_queue.h).
//
// Lock order: file-system lock → task-list lock → store lock
//
// The task-list lock is ItemQueue::mu. It guards Items and, on every task the
// queue made or listed, the fields marked GUARDED_BY in records.h (progress,
// status, the cancel operation and what ReName/Move record). Those fields are
// changed only by the methods below.
//
// The operations REQUIRE the lock and never take it (except HandOver,
// GetTaskSize, Clear and ClearAll, marked EXCLUDES), so a caller can join
// several in one holding: a worker holds it across Dequeue and the marking of
// its task, HandOver from its check to the listing. The store's collection
// lock is taken inside it (documents are written, rewritten and removed by
// Enqueue, ReName, Move, Supersede, Forget, Discard, EndUpload …), and
// snapshots are removed under it; nothing takes it while holding a store
// lock, and no thread that holds it takes the file-system lock. It is never
// held while a part is sent, a placement request is made, or a worker waits
// to retry. Cancelling a running task invokes its Cancel under it, so Cancel
// must not take it.
//
// A file's tasks are found through the BzAttr they share with its node, not
// through a path: a recorded rename changes the path the drive shows
// (CurrentPath), never the path a task was handed over at.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "task/records.h"

namespace task {

class Store;

class ItemQueue {
 public:
  // The queue keeps its documents in `store` (collection "queue").
  explicit ItemQueue(Store& store) : store_(store) {}
  ItemQueue(const ItemQueue&) = delete;
  ItemQueue& operator=(const ItemQueue&) = delete;

  // The task-list lock.
  base::Mutex mu;
  // Listed tasks in hand-over order; at most one per Path (exact, case-sensitive).
  // The records are shared with the hand-off's caller and the file system.
  std::vector<TaskPtr> Items GUARDED_BY(mu);

  Store& store() const { return store_; }

  // A task of this queue, not listed yet; its guarded fields are this queue's.
  TaskPtr NewTask() const;
  // Tells the checker that `t`'s guarded fields are held: `t` belongs to this
  // queue (checked) and the caller holds its lock.
  void Held(const Task& t) const REQUIRES(mu) ASSERT_CAPABILITY(t.mu);

  int64_t StatusOf(const Task& t) const REQUIRES(mu);
  void SetStatus(Task& t, int64_t status) REQUIRES(mu);
  // Copies of the waiting and uploading tasks, in list order, with what the
  // upload list shows: file name and size, path, uploaded bytes, status.
  std::vector<Task> Unfinished() const REQUIRES(mu);

  // Empties the list.
  void New() REQUIRES(mu);
  // Appends the task unless a live task (not cancelled) of its path is
  // listed. A new task then gets its own document: NAME.json after its file
  // name, or NAME-<uniqueId>.json when that is taken by another task. A task
  // read from its document (doc set) writes none. A task made elsewhere
  // becomes this queue's.
  void Enqueue(TaskPtr t) REQUIRES(mu);
  // The drive path the file of `t` has now: where it was handed over, or
  // where a recorded rename or move put it.
  std::string CurrentPath(const Task& t) const REQUIRES(mu);
  // True when a live task (not cancelled) whose file is now at `path` is
  // listed.
  bool Exists(const std::string& path) const REQUIRES(mu);
  // The first listed task with status 2 that may start: none of its file's
  // cancelled tasks is still ending (the newest content lands last). Null
  // when none; nothing is changed.
  TaskPtr Dequeue() const REQUIRES(mu);
  // True when fewer than `limit` listed tasks have status 3.
  bool IsRun(int64_t limit) const REQUIRES(mu) { return Running() < limit; }
  // The number of listed tasks with status 3.
  int64_t Running() const REQUIRES(mu);
  // How many waiting tasks may start now (as Dequeue judges), counting no
  // further than `limit`.
  int64_t Startable(int64_t limit) const REQUIRES(mu);
  // `fn` is called whenever a task may have become ready to start: one was
  // listed, retried, or left a worker. It runs under this lock, so it must
  // not take it (the scheduler only wakes its own thread). Gives the id that
  // Unsubscribe takes.
  int64_t Subscribe(std::function<void()> fn) REQUIRES(mu);
  void Unsubscribe(int64_t id) REQUIRES(mu);
  // Unlists the live task whose file is now at `path` and removes its
  // document; no such task: nothing happens.
  void Delete(const std::string& path) REQUIRES(mu);
  // The file now at `path` was deleted on the service: its document goes; an
  // uploading task is set to 5 and cancelled (its worker ends it), any other
  // is unlisted.
  void UpdateStatus(const std::string& path) REQUIRES(mu);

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
  std::vector<Departure> Leaving() const REQUIRES(mu);
  // True while the file that shares `attr` has content in the queue's hands:
  // a listed task of it waits, uploads, failed, or (cancelled by a newer
  // hand-off) still ends. A rename or move of the file is then recorded in
  // its tasks (ReName, Move) instead of being sent to the service.
  bool Pending(const std::shared_ptr<BzAttr>& attr) const REQUIRES(mu);
  // A newer hand-off of the file that shares `attr`, now at `path` (file name
  // `file_name`): a waiting or failed task of it is unlisted with its document
  // and snapshot; an uploading one is cancelled and stays listed until its
  // worker ends (its successor waits for that). A document of an earlier run
  // for `path` goes too.
  void Supersede(const std::shared_ptr<BzAttr>& attr, const std::string& path, const std::string& file_name)
      REQUIRES(mu);
  // The user deleted the file that shares `attr`: every listed task of it is
  // dropped with its document and snapshot; an uploading one is cancelled, and
  // should its upload have finished, its worker deletes what it uploaded; one
  // whose content is on the service already waits for a worker to delete it.
  void Forget(const std::shared_ptr<BzAttr>& attr) REQUIRES(mu);
  // Records in every listed task of the file that shares `attr` that it was
  // renamed in place to `new_name`, and rewrites their documents so that a
  // restart keeps it.
  void ReName(const std::shared_ptr<BzAttr>& attr, const std::string& new_name) REQUIRES(mu);
  // Records that the file now lives at `dst_path`, in the service folder
  // `dst_dir_id`; rewrites the documents.
  void Move(const std::shared_ptr<BzAttr>& attr, const std::string& dst_path, const std::string& dst_dir_id)
      REQUIRES(mu);

  // What the upload list of the UI shows of one listed task.
  struct Entry {
    std::string id;        // the upload's uniqueId
    std::string fileName;  // the name the drive shows
    std::string path;      // the drive path the drive shows
    int64_t fileSize = 0;
    int64_t upSize = 0;
    int64_t status = 0;    // 2 waiting, 3 uploading, 6 failed
    std::string speed;
    std::string error;     // why it failed
    bool placing = false;  // content uploaded; its rename or move failed
  };
  // The waiting, uploading and failed tasks, in list order.
  std::vector<Entry> Entries() const REQUIRES(mu);
  // A failed task (by uniqueId) waits again; false when there is no such
  // failed task.
  bool Retry(const std::string& id) REQUIRES(mu);
  // A failed task (by uniqueId) is dropped with its document and snapshot;
  // false when there is no such failed task.
  bool Discard(const std::string& id) REQUIRES(mu);

  // What an upload worker changes on the task it runs (upload.h).

  // Marks a taken task as uploading: status 3, no progress yet, `cancel`
  // recorded for UpdateStatus.
  void MarkUploading(Task& t, std::function<void()> cancel) REQUIRES(mu);
  void SetSpeed(Task& t, std::string speed) REQUIRES(mu);
  // Counts `n` more bytes as uploaded and sets Ratio to the whole percent.
  void AddProgress(Task& t, int64_t n) REQUIRES(mu);
  // A copy of the task for the worker's log, without its tokens.
  Task LogCopy(const Task& t) const REQUIRES(mu);
  // The count of renames and moves recorded in `t`, and whether its file was
  // deleted: a worker places again when either changed while it placed.
  int64_t PlaceVersion(const Task& t) const REQUIRES(mu);
  // The paths the listed live tasks of the file that shares `attr` were
  // handed over at (where their uploads land before any placement).
  std::vector<std::string> HandedOver(const std::shared_ptr<BzAttr>& attr) const REQUIRES(mu);
  // A worker is about to place `t` where it is recorded now: until `t` ends,
  // Leaving() names every path the placements may pass through.
  void NotePlacing(Task& t) REQUIRES(mu);
  std::string UploadedFidOf(const Task& t) const REQUIRES(mu);
  bool Deleted(const Task& t) const REQUIRES(mu);
  // The upload of `t` finished with content `fid` but its placement did not:
  // recorded (and stored), so that it is placed again, never uploaded again.
  void SetUploadedFid(Task& t, const std::string& fid) REQUIRES(mu);
  // Why the current run of `t` failed, for the upload list.
  void SetError(Task& t, std::string error) REQUIRES(mu);
  // Ends a worker's run of `t` and gives the status it ends with:
  //  - kTaskDone: unlisted, its document removed;
  //  - kTaskFailed: stays listed for Retry or Discard, its document kept;
  //  - kTaskWaiting: stays listed for another worker.
  // A task cancelled meanwhile (deleted on the service, or unlisted by Clear)
  // ends kTaskCancelled unless it was done; its document is gone already.
  // Matches by identity, never by Path: another task of the same path may be
  // listed once this one was unlisted.
  int64_t EndUpload(Task& t, int64_t status) REQUIRES(mu);
  // How many uploads have ended done so far. A folder listing requested while
  // this count stays put shows every upload that was done when it began.
  uint64_t UploadsDone() const REQUIRES(mu) { return uploadsDone_; }

  // The live tasks (not cancelled, not deleted) with the drive path each
  // file has now, in list order: what the drive shows even when its tree
  // never saw the hand-off (an earlier run's upload, an earlier mount's).
  std::vector<std::pair<std::string, TaskPtr>> Queued() const REQUIRES(mu);
  // The held tasks (an earlier run's, listed by HoldStoredTasks) may start;
  // or are dropped with their documents and snapshots.
  void ResumeHeld() REQUIRES(mu);
  void DropHeld() REQUIRES(mu);

  // The upload hand-off's listing (task/handoff.h): `t`, a task of this queue
  // that no other thread has seen, is listed as waiting unless a live task
  // whose file is now at its path is listed; false then, and nothing changes.
  // One holding of the lock from the check to the listing, so two hand-offs
  // of one path cannot both list a task.
  bool HandOver(const TaskPtr& t) EXCLUDES(mu);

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
  std::vector<TaskPtr>::iterator Find(const std::string& path) REQUIRES(mu);
  std::vector<TaskPtr>::iterator FindId(const std::string& id, int64_t status) REQUIRES(mu);
  // Unlists `it` and removes its document and snapshot; gives the next one.
  std::vector<TaskPtr>::iterator Drop(std::vector<TaskPtr>::iterator it) REQUIRES(mu);
  // Cancels the uploading task `t` (status 5); it stays listed until its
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
  int64_t EndRun(Task& t, int64_t status) REQUIRES(mu);
  // Calls every subscriber: a task may start now.
  void Signal() const REQUIRES(mu);

  Store& store_;
  uint64_t uploadsDone_ GUARDED_BY(mu) = 0;
  std::vector<std::pair<int64_t, std::function<void()>>> listeners_ GUARDED_BY(mu);
  int64_t nextListener_ GUARDED_BY(mu) = 0;
};

// The one queue of the process, on the store SrcDb(); made on first use.
ItemQueue& Queue();

// Makes the .zofs folder (0700) if missing, the process's queue (empty), opens
// its store and the upload log, in that order. The shell calls it before its main work; no document is read.
void Init();

}  // namespace task
