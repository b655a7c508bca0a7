// Conflicts: a version saved here while another device changed the same file
// on the service. Neither is lost: the service's version keeps the name and
// ours is uploaded beside it under a conflict name. Each such case is
// recorded until the user dismisses it, so the page can tell what happened
// also after a restart.
//
// Records are documents of the collection "conflict" in the queue's store
// (store.h), one per conflict, named by its id; the store's own lock
// serialises them, so these functions take no lock of their own.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "task/store.h"

namespace task {

inline constexpr const char* kConflictCollection = "conflict";

// The name a version kept beside another of name `name` gets:
// "NAME (conflict YYYY-MM-DD HH-MM-SS).EXT", the mark before the last dot
// (none for a name whose only dot is its first character), in local time.
// `taken` says whether a name is in use in the folder: then " 2", " 3", …
// follow the time inside the brackets. The stem is shortened (never within a
// UTF-8 character) so the name stays within 255 bytes.
std::string ConflictName(const std::string& name, std::time_t when,
                         const std::function<bool(const std::string&)>& taken = nullptr);

struct ConflictRecord {
  std::string id;      // the document's name
  std::string path;    // drive path the service's version keeps
  std::string keptAs;  // drive path our version is kept at
  int64_t at = 0;      // when it was found, seconds since 1970
  // "changed": both changed it; "deleted" is never a conflict (ours is then
  // uploaded under the name); "empty": our emptied version was not applied,
  // the service's newer content stays.
  std::string kind;
};

// Records a conflict (a warning line goes to the upload log too); answers
// the record with its id.
base::Result<ConflictRecord> RecordConflict(Store& store, ConflictRecord r);
// Every recorded conflict, oldest first.
std::vector<ConflictRecord> ListConflicts(const Store& store);
// Drops one; an unknown id is kNotFound.
base::Status DismissConflict(Store& store, const std::string& id);
// Content ids this program uploaded in this run (the most recent ones, a
// bounded number): a file holding one of them was saved from here, never by
// another device. Any thread.
void NoteUploadedHere(const std::string& fid);
bool UploadedHere(const std::string& fid);

// `fn` is called after each conflict is recorded (the drive lists the
// folder again; the desktop is told). Several may listen; answers the id
// that OffConflict takes. Calls are made under a lock of their own, so
// OffConflict waits for a call under way and its target may go right after;
// `fn` must take no lock that is held while a conflict is recorded, and must
// not wait (the caller is an upload worker).
int64_t OnConflict(std::function<void(const ConflictRecord&)> fn);
void OffConflict(int64_t id);

}  // namespace task
