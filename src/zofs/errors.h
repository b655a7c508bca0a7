// The one table from failure kinds to the error numbers the drive answers.
#pragma once

#include <cerrno>

#include "base/result.h"

namespace zofs {

// A positive error number (ENOENT, EIO, ENOSPC …) for a failure of this kind.
int ErrnoOf(base::ErrorKind kind);
inline int ErrnoOf(const base::Error& e) { return ErrnoOf(e.kind()); }

// A listing or a read that failed answers EIO whatever the cause (a folder is
// never taken for empty, nor a file for gone), except a service out of reach:
// ENETUNREACH, which tells the user to wait for the network.
inline int ListingErrno(const base::Error& e) {
  return e.kind() == base::ErrorKind::kUnreachable ? ENETUNREACH : EIO;
}

}  // namespace zofs
