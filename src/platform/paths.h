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
// The program's folder ".zofs" in the home folder, with a trailing "/": it holds
// the log files and the cache files of written files. ".zofs/" (relative) when
// there is no home.
std::string ZofsDir();
// The per-user folder of the upload queue's documents: CacheDir() + "/zolanfs".
std::string QueueStoreDir();

// The process's working directory; "" when the system cannot report it.
std::string WorkingDir();

// Makes `path` and its missing parents, new folders with `mode`. True when it exists afterwards.
bool MakeDirs(const std::string& path, unsigned mode = 0700);

}  // namespace platform
