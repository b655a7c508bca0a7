// The one table from failure kinds to the error numbers the drive answers.
#pragma once

#include "base/result.h"

namespace zofs {

// A positive error number (ENOENT, EIO, ENOSPC …) for a failure of this kind.
int ErrnoOf(base::ErrorKind kind);
inline int ErrnoOf(const base::Error& e) { return ErrnoOf(e.kind()); }

}  // namespace zofs
