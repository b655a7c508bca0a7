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
// The operations REQUIRE the lock and never take it, so a caller can join
// several in one holding: the upload hand-off holds it from
// Exists to Enqueue, a worker across Dequeue and the marking of its task. The
// store's collection lock is taken inside it (Enqueue, Delete, UpdateStatus
// write or remove documents); nothing takes it while holding a store lock, and
// no thread that holds it takes the file-system lock. It is never held while
// a part is sent, a placement request is made, or a worker waits to retry.
// UpdateStatus invokes a task's Cancel under it, so Cancel must not take it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
  // Appends the task unless its Path is listed; in either case then stores its
  // document when none of its name exists yet. A task made elsewhere (read
  // from its document) becomes this queue's.
  void Enqueue(TaskPtr t) REQUIRES(mu);
  bool Exists(const std::string& path) const REQUIRES(mu);
  // The first listed task with status 2, or null; nothing is changed.
  TaskPtr Dequeue() const REQUIRES(mu);
  // True when fewer than `limit` listed tasks have status 3.
  bool IsRun(int64_t limit) const REQUIRES(mu);
  // Unlists the task with this Path and removes its document; no such task:
  // nothing happens.
  void Delete(const std::string& path) REQUIRES(mu);
  // The file of this Path was deleted on the service: its document goes; an
  // uploading task is set to 5 and cancelled (its worker ends it), any other
  // is unlisted.
  void UpdateStatus(const std::string& path) REQUIRES(mu);
  // A newer hand-off of `path` (file name `file_name`) replaces what the queue
  // holds for it: a listed waiting task is unlisted, and its document and
  // cached file are removed; an uploading one is cancelled (its worker removes
  // its file); a failed task's stored document and file are removed. Answers
  // after the change; a cancelled worker may still be ending.
  void Supersede(const std::string& path, const std::string& file_name) REQUIRES(mu);
  // Records a rename to be done after the upload. Memory only.
  void ReName(const std::string& path, const std::string& new_name, const std::string& parent_id,
              const std::string& access_token) REQUIRES(mu);
  // Records a move to be done after the upload. Memory only.
  void Move(const std::string& src_path, const std::string& dst_path, const std::string& src_dir_id,
            const std::string& dst_dir_id, const std::vector<std::string>& dir_list,
            const std::vector<std::string>& file_list, const std::string& access_token) REQUIRES(mu);

  // What an upload worker changes on the task it runs (upload.h).

  // Marks a taken task as uploading: status 3, no progress yet, `cancel`
  // recorded for UpdateStatus.
  void MarkUploading(Task& t, std::function<void()> cancel) REQUIRES(mu);
  void SetSpeed(Task& t, std::string speed) REQUIRES(mu);
  // Counts `n` more bytes as uploaded and sets Ratio to the whole percent.
  void AddProgress(Task& t, int64_t n) REQUIRES(mu);
  // A copy of the task for the worker's log, without its tokens.
  Task LogCopy(const Task& t) const REQUIRES(mu);
  // Ends a worker's run of `t` and gives the status it ends with:
  //  - kTaskDone: unlisted, its document removed;
  //  - kTaskFailed: unlisted, its document kept, so the task can be listed
  //    again (SetQueue);
  //  - kTaskWaiting: stays listed for another worker.
  // A task cancelled meanwhile (deleted on the service, or unlisted by Clear)
  // ends kTaskCancelled unless it was done; its document is gone already.
  // Matches by identity, never by Path: another task of the same path may be
  // listed once this one was unlisted.
  int64_t EndUpload(Task& t, int64_t status) REQUIRES(mu);

  // The number of files in the queue folder (every stored task, listed or
  // not); 0 when it cannot be read. Needs no lock.
  int64_t GetTaskSize() const;
  // Drops every stored task (ClearSrcQueue); takes the lock around each Delete.
  void Clear() EXCLUDES(mu);

 private:
  std::vector<TaskPtr>::iterator Find(const std::string& path) REQUIRES(mu);

  Store& store_;
};

// The one queue of the process, on the store SrcDb(); made on first use.
ItemQueue& Queue();

// Makes the .zofs folder (0700) if missing, the process's queue (empty), opens
// its store and the upload log, in that order. The shell calls it before its main work; no document is read.
void Init();

}  // namespace task
