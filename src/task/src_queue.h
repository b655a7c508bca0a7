// The queue's documents: one JSON document per task in the collection
// "queue" of the store, named after the task's file name without its
// extension. Session tokens are stored in the protected token form.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "task/store.h"
#include "task/records.h"

namespace task {

class ItemQueue;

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

// `file_path` made absolute and normalised when it lies inside the .zofs
// folder (the folder holding it resolved through its links), else empty.
std::filesystem::path CacheFileInside(const std::string& file_path);

// Stores the task unless a document of its name exists; failures are ignored.
void WriterSrcQueue(Store& store, const Task& t);
// Removes the document of `file_name`; a failure is printed as "Error <text>".
void DelSrcQueue(Store& store, const std::string& file_name);
// Removes a task's cached file, only when it lies inside the .zofs folder: a
// path outside it is refused (kRefused), a failed removal is kLocalIo; an
// empty path has nothing to remove.
base::Status RemoveCacheFile(const std::string& file_path);
// The same, for clean-ups: a failure is ignored, a path outside the folder is
// logged as kept.
void RemoveCachedFile(const std::string& file_path);
// Drops the stored document of `file_name` when it belongs to `path`, and the
// cached file it names (only inside the .zofs folder). Another path's document
// of the same name stays.
void DropStoredTask(Store& store, const std::string& path, const std::string& file_name);
// Drops every stored task: its cached file (only inside the .zofs folder), its
// listed task and document, then the whole queue folder.
void ClearSrcQueue(ItemQueue& q);
// Lists the stored tasks in `q`, in document-name order, with the status their
// documents hold (written once, waiting: a failed or interrupted upload starts
// over); a listed path is not listed twice.
void SetQueue(ItemQueue& q);
void SetQueue();  // the process's queue

}  // namespace task
