// The queue's documents: one JSON document per task in the collection
// "queue" of the store, named after the task's file name without its
// extension. Session tokens are stored in the protected token form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/thread_annotations.h"
#include "task/item_queue.h"
#include "task/records.h"
#include "task/store.h"

namespace task {

inline constexpr const char* kQueueCollection = "queue";

// The process-wide store at platform::QueueStoreDir(); made on first use.
Store& SrcDb();

// Opens a store at `root`, making the folder and its parents. On failure
// prints "Error <text>" on standard output and gives the store all the same:
// later writes make the folders they need.
std::unique_ptr<Store> NewSrcDb(const std::string& root);

// The document name: `file_name` without its extension (from the last dot,
// searching back no further than the last slash or backslash).
// report.final.docx → report.final, README → README, "a." → "a", .profile → "".
std::string DocName(const std::string& file_name);

// The task's document text: tab-indented, members in record order, the
// "accessToken" member and form field protected.
std::string TaskDocument(const Task& t);
// Reads a document back; protected values that do not unprotect are taken as
// plain tokens.
base::Result<Task> ParseTaskDocument(const std::string& text);

// `file_path` made absolute and normalised when it lies inside the write-cache
// folder, platform::WriteCacheDir() (or an older version's ~/.zofs), the
// folder holding it resolved through its links; else empty.
std::filesystem::path CacheFileInside(const std::string& file_path);

// Stores a new task's document under a name no other document has: NAME
// (DocName of its file name) or else NAME-<uniqueId>. Gives the name used;
// empty when the task is not stored (no name, as for ".profile") or the write
// failed (ignored: the upload goes on, it is only not resumable).
std::string WriterSrcQueue(Store& store, const Task& t);
// Writes the document `doc` of `t` again (a recorded change); failures are
// ignored.
void RewriteSrcQueue(Store& store, const std::string& doc, const Task& t);
// Removes the document `doc` (a name WriterSrcQueue gave); a failure is
// printed as "Error <text>". An empty name has nothing to remove.
void DelSrcQueue(Store& store, const std::string& doc);
// The document name of a stored file name: NAME.json → NAME; others (left-over
// .tmp files) → empty.
std::string DocOfFile(const std::string& file);
// Removes a task's cached file, only when it lies inside the write-cache folder: a
// path outside it is refused (kRefused), a failed removal is kLocalIo; an
// empty path has nothing to remove.
base::Status TryRemoveCacheFile(const std::string& file_path);
// TryRemoveCacheFile for clean-ups: a failure is ignored, a path outside the
// folder is logged as kept.
void CleanUpCacheFile(const std::string& file_path);
// The functions below read the task list across several steps of one holding
// of the task-list lock: they are friends of ItemQueue.
//
// Drops the stored documents of an earlier run for `path` (file name
// `file_name`) that no listed task wrote, and the cached files they name (only
// inside the write-cache folder). Another path's document stays. The queue calls it
// (Supersede, ForgetDeleted).
void DropStoredTask(ItemQueue& q, const std::string& path, const std::string& file_name) REQUIRES(q.mu);
// Drops the stored tasks of earlier runs that no listed task wrote, and the
// held ones: cached file (only inside the write-cache folder) and document. The
// uploads of this run stay.
void ClearSrcQueue(ItemQueue& q) EXCLUDES(q.mu);
// Lists the stored tasks of earlier runs in `q`, in document-name order, with
// the status their documents hold (always waiting: a failed or interrupted
// upload starts over; one whose content was uploaded is only placed), with
// the renames and moves they recorded; a document or path already listed is
// not listed twice.
void SetQueue(ItemQueue& q) EXCLUDES(q.mu);
void SetQueue();  // the process's queue
// Lists the stored tasks of earlier runs as SetQueue does, but held: the
// drive shows their files (read from their snapshots; renamed, moved and
// deleted in their tasks) while they wait for SetQueue (resume) or
// ClearSrcQueue (drop).
void HoldStoredTasks(ItemQueue& q) EXCLUDES(q.mu);

}  // namespace task
