/*
 * Writes, moves and reads whole files so that a target name appears only with its full content.
 * New content goes to a temporary file in the target's folder, is synced, and only then gets the
 * target's name: by rename when replacing is wanted, by link when it is not. The folder is synced
 * afterwards so that the new name lasts too. Failures come back as errors carrying the system's
 * message.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {

namespace {
// Reads errno, so it must run before any cleanup call such as close or unlink that could change
// it.
std::string Errno(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

// Creates a new temporary file beside `path`: a name nobody can guess, made
// exclusively and never through a link, so a file or link another user put in
// a shared folder is neither written nor followed.
int CreateTemp(const std::string& path, unsigned mode, std::string* tmp) {
  // Only a name already taken is worth another try; any other failure returns at once with errno
  // set for the caller's message.
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char r[8];
    if (RAND_bytes(r, sizeof r) != 1) {
      // RAND_bytes does not report through errno, and the callers build their error text from it.
      errno = EIO;
      return -1;
    }
    char suffix[2 * sizeof r + 1];
    // Eight bytes become 16 hex digits; each call's terminating null is overwritten by the next
    // pair, and the last one ends the string.
    for (size_t i = 0; i < sizeof r; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", r[i]);
    *tmp = path + ".tmp-" + suffix;
    int fd = ::open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Makes a rename or link in the folder of `path` durable.
void SyncFolderOf(const std::string& path) {
  // "/a/f" gives "/a" and "f" gives "."; "/f" gives an empty string, which the next line turns
  // into "/".
  std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.find_last_of('/'));
  if (dir.empty()) dir = "/";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: a folder that cannot be opened or synced is not reported, as the file itself is
  // already in place.
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}
}  // namespace

// Replaces an existing `path`. The mode is set again with fchmod because the umask may have
// reduced the one given to open.
base::Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp;
  int fd = CreateTemp(path, mode, &tmp);
  if (fd < 0) return base::Error(base::ErrorKind::kLocalIo, Errno("open", tmp));
  size_t done = 0;
  while (done < data.size()) {
    // write may take fewer bytes than asked, so `done` tracks where the next call continues.
    ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      std::string err = Errno("write", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Error(base::ErrorKind::kLocalIo, err);
    }
    done += static_cast<size_t>(w);
  }
  ::fchmod(fd, mode);
  // Synced before the rename; otherwise a crash could leave the final name on incomplete data.
  if (::fsync(fd) != 0) {
    std::string err = Errno("sync", tmp);
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Error(base::ErrorKind::kLocalIo, err);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = Errno("rename", tmp);
    ::unlink(tmp.c_str());
    return base::Error(base::ErrorKind::kLocalIo, err);
  }
  // Make the rename itself durable.
  SyncFolderOf(path);
  return base::Ok();
}

namespace {
// Copies from the current position of `in`, which stays open for the caller to close. The copy
// gets mode 0600, whatever the source had.
base::Status CopyInto(int in, const std::string& to) {
  std::string tmp;
  int out = CreateTemp(to, 0600, &tmp);
  if (out < 0) return base::Error(base::ErrorKind::kLocalIo, Errno("open", tmp));
  auto fail = [&](const char* what) {
    std::string err = Errno(what, tmp);
    ::close(out);
    ::unlink(tmp.c_str());
    return base::Error(base::ErrorKind::kLocalIo, err);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read");
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write");
      done += w;
    }
  }
  if (::fsync(out) != 0) return fail("sync");
  ::close(out);
  // Never over a file that appeared meanwhile.
  if (::link(tmp.c_str(), to.c_str()) != 0) {
    std::string err = Errno("link", to);
    ::unlink(tmp.c_str());
    return base::Error(errno == EEXIST ? base::ErrorKind::kOther : base::ErrorKind::kLocalIo, err);
  }
  ::unlink(tmp.c_str());
  SyncFolderOf(to);
  return base::Ok();
}
}  // namespace

// Never replaces `to`. An existing target gives kOther, while system failures in the move itself
// give kLocalIo. lstat also counts a dangling link as existing.
base::Status MoveFile(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(to.c_str(), &st) == 0) return base::Error(base::ErrorKind::kOther, "move " + from + ": " + to + " exists");
  // link + unlink is a rename that never replaces: the same file system.
  if (::link(from.c_str(), to.c_str()) == 0) {
    // The new name is made durable before the old one goes, so a crash between the two steps
    // cannot lose both.
    SyncFolderOf(to);
    if (::unlink(from.c_str()) != 0) return base::Error(base::ErrorKind::kLocalIo, Errno("remove", from));
    SyncFolderOf(from);
    return base::Ok();
  }
  if (errno == EEXIST) return base::Error(base::ErrorKind::kOther, "move " + from + ": " + to + " exists");
  // EXDEV means the two paths are on different file systems, where no hard link is possible; only
  // then is the content copied.
  if (errno != EXDEV) return base::Error(base::ErrorKind::kLocalIo, Errno("move", from));
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return base::Error(base::ErrorKind::kLocalIo, Errno("open", from));
  base::Status copied = CopyInto(in, to);
  ::close(in);
  // The source is removed only after a complete, synced copy has its final name.
  if (!copied.ok()) return copied;
  if (::unlink(from.c_str()) != 0) return base::Error(base::ErrorKind::kLocalIo, Errno("remove", from));
  SyncFolderOf(from);
  return base::Ok();
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error(base::ErrorKind::kLocalIo, Errno("open", path));
  std::ostringstream ss;
  // An empty file sets the fail bit on `ss`, not an error here: the result is an empty string.
  ss << in.rdbuf();
  if (in.bad()) return base::Error(base::ErrorKind::kLocalIo, Errno("read", path));
  return ss.str();
}

}  // namespace platform
