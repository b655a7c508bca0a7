// File helpers shared by the stores of the program.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// Replaces `path` atomically: writes `data` to a sibling temporary file with
// `mode`, flushes it to disk, then renames it over `path`. A crash at any point
// leaves either the old file or the new one whole, never a torn one.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);

// Moves the regular file `from` to `to`, which must not exist yet (kOther
// when it does). Across file systems the bytes are copied (mode 0600), flushed
// to disk and renamed into place before `from` is removed, so a crash leaves
// the file whole in one place or the other, never only a torn copy.
base::Status MoveFile(const std::string& from, const std::string& to);

// Reads a whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace platform
