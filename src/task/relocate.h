// The one-time move of what an older version kept elsewhere: its logs and
// written files in ~/.zofs/, and its upload queue in the cache folder (which
// cleaners empty) — all now under the state folder (platform::LogDir,
// WriteCacheDir, QueueStoreDir).
//
// Runs at start, before any log is opened or any queued document read. Every
// step can be repeated: a move cut short (a crash, a full disk) is carried on
// at the next start, and a file not moved stays where it is and is still used
// from there (CacheFileInside accepts the old folder), so nothing is lost.
#pragma once

#include <string>
#include <vector>

namespace task {

struct Places {
  std::string zofs;         // the old logs and written files (trailing "/"); "" to skip
  std::string old_store;    // the old store root; "" to skip
  std::string logs;         // the new log folder (trailing "/")
  std::string files;        // the new write-cache folder (trailing "/")
  std::string store;        // the new store root
};

struct Moved {
  int logs = 0;
  int files = 0;      // written files waiting to upload
  int documents = 0;  // queue documents and conflict records
  std::vector<std::string> problems;  // what could not be moved, one line each
  bool any() const { return logs + files + documents > 0; }
};

Moved MoveOldFiles(const Places& places);

// MoveOldFiles with the platform's folders.
Moved MoveOldFilesHere();

}  // namespace task
