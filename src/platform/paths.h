// Per-user folders, following the XDG rules.
#pragma once

#include <string>

namespace platform {

// $HOME, else the password database's home of the current user; "" when neither names one.
std::string HomeDir();
// $XDG_CONFIG_HOME, else $HOME/.config; "" when there is no home.
std::string ConfigDir();
// $XDG_CACHE_HOME, else $HOME/.cache; "" when there is no home. A per-user folder
// that survives restarts (never the shared /tmp).
std::string CacheDir();
// $XDG_STATE_HOME, else $HOME/.local/state; "" when there is no home. What
// lives here survives restarts and is not emptied by cache cleaners.
std::string StateDir();
// The program's log files, with a trailing "/": StateDir() + "/zolanfs/"
// ("zolanfs/", relative, when there is no home).
std::string LogDir();
// The cache files of written files and the snapshots waiting to upload, with a
// trailing "/": LogDir() + "files/". They may be the only copy of the user's
// bytes, so they live with the state, never in the cache folder.
std::string WriteCacheDir();
// The root of the upload queue's document store: StateDir() + "/zolanfs"
// (its collections "queue" and "conflict" are folders below it).
std::string QueueStoreDir();

// Where an older version kept these: logs and written files in ~/.zofs/ (with
// a trailing "/"; "" when there is no home), the queue's store in
// CacheDir() + "/zolanfs" ("" when there is no home).
std::string LegacyZofsDir();
std::string LegacyQueueStoreDir();

// The process's working directory; "" when the system cannot report it.
std::string WorkingDir();

// Makes `path` and its missing parents, new folders with `mode`. True when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0700);

}  // namespace platform
