#include "zofs/errors.h"

#include <cerrno>

namespace zofs {

int ErrnoOf(base::ErrorKind kind) {
  using K = base::ErrorKind;
  switch (kind) {
    case K::kNotFound: return ENOENT;
    case K::kRefusedToken: return EACCES;  // the session ended: access is refused until a new sign-in
    case K::kCancelled: return ECANCELED;
    case K::kNoSpace: return ENOSPC;
    case K::kUnreachable: return ENETUNREACH;
    case K::kRefused:
    case K::kHttpStatus:
    case K::kTransport:
    case K::kTimedOut:
    case K::kBadReply:
    case K::kLocalIo:
    case K::kOther: return EIO;
  }
  return EIO;
}

}  // namespace zofs
