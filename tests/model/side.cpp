/*
 * Carries out steps as plain system calls below one folder and turns what they did, and what the
 * folder then holds, into values that two sides can be compared by. A step's slot picks a
 * descriptor that stays open from one step to the next, so an open has to come before the reads
 * and writes on that slot. Snapshots go by path, apart from those descriptors, and two of them are
 * compared entry by entry until the first mismatch.
 */
#include "model/side.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace model {
namespace {

// Has to run straight after the system call, before anything else can change errno. On success err
// stays 0, so a leftover errno never counts as a difference.
Outcome Result(long rc) {
  Outcome o;
  o.rc = rc;
  if (rc < 0) o.err = errno;
  return o;
}

Outcome Skipped() {
  Outcome o;
  o.skipped = true;
  return o;
}

// Without an 'r' the file opens for reading and writing: "-" gives O_RDWR alone, "ct" adds O_CREAT
// and O_TRUNC.
int OpenFlags(const std::string& f) {
  int flags = f.find('r') != std::string::npos ? O_RDONLY : O_RDWR;
  if (f.find('c') != std::string::npos) flags |= O_CREAT;
  if (f.find('t') != std::string::npos) flags |= O_TRUNC;
  if (f.find('a') != std::string::npos) flags |= O_APPEND;
  if (f.find('x') != std::string::npos) flags |= O_EXCL;
  return flags | O_CLOEXEC;
}

bool ReadAll(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  out->clear();
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// Goes on after a failure but keeps only the first message, so later entries still reach the tree.
void Walk(const std::string& root, const std::string& rel, Tree* tree, std::string* error) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (error->empty()) *error = "cannot list " + (rel.empty() ? "." : rel) + ": " + std::strerror(errno);
    return;
  }
  // The names are gathered and the directory closed before going deeper, so nested folders don't
  // each hold a descriptor.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string sub = rel.empty() ? name : rel + "/" + name;
    struct stat st{};
    if (::lstat((root + "/" + sub).c_str(), &st) != 0) {
      if (error->empty()) *error = "cannot stat listed " + sub + ": " + std::strerror(errno);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      (*tree)[sub] = std::nullopt;
      Walk(root, sub, tree, error);
      continue;
    }
    std::string content;
    // The size from lstat must match the bytes read, so a stale size is reported even where the
    // content is right.
    if (!ReadAll(root + "/" + sub, &content) && error->empty())
      *error = "cannot read " + sub + ": " + std::strerror(errno);
    else if (static_cast<int64_t>(content.size()) != st.st_size && error->empty())
      *error = sub + " is " + std::to_string(st.st_size) + " bytes by stat but reads " +
               std::to_string(content.size());
    (*tree)[sub] = std::move(content);
  }
}

std::string Describe(const std::optional<std::string>& e) {
  return e ? "a file of " + std::to_string(e->size()) + " bytes" : "a folder";
}

}  // namespace

Outcome Side::Apply(const Step& s) {
  int& fd = fds_[s.slot];
  switch (s.kind) {
    case Kind::kMkdir: return Result(::mkdir(Path(s.path).c_str(), 0755));
    case Kind::kRmdir: return Result(::rmdir(Path(s.path).c_str()));
    case Kind::kUnlink: return Result(::unlink(Path(s.path).c_str()));
    case Kind::kRename: return Result(::rename(Path(s.path).c_str(), Path(s.to).c_str()));
    case Kind::kTruncatePath: return Result(::truncate(Path(s.path).c_str(), s.offset));
    case Kind::kOpen: {
      if (fd >= 0) return Skipped();
      int got = ::open(Path(s.path).c_str(), OpenFlags(s.flags), 0644);
      // Gives 0 rather than the descriptor, whose number may differ between the two sides.
      Outcome o = Result(got < 0 ? -1 : 0);
      if (got >= 0) fd = got;
      return o;
    }
    case Kind::kClose: {
      if (fd < 0) return Skipped();
      int rc = ::close(fd);
      // The slot is emptied even when close fails, since Linux has released the descriptor by then
      // and its number may be reused.
      fd = -1;
      return Result(rc);
    }
    case Kind::kWrite: {
      if (fd < 0) return Skipped();
      // For a handle opened with 'a' this position has no effect: each write goes to the end of
      // the file.
      if (::lseek(fd, s.offset, SEEK_SET) < 0) return Result(-1);
      std::string bytes = Bytes(s);
      size_t done = 0;
      while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Result(-1);
        done += static_cast<size_t>(n);
      }
      return Result(static_cast<long>(done));
    }
    case Kind::kTruncate:
      if (fd < 0) return Skipped();
      return Result(::ftruncate(fd, s.offset));
    case Kind::kRead: {
      if (fd < 0) return Skipped();
      std::string buf(static_cast<size_t>(s.length), '\0');
      ssize_t n = ::pread(fd, buf.data(), buf.size(), s.offset);
      Outcome o = Result(n);
      // Cut to what was read: asking for 600 bytes of a 500-byte file from offset 0 gives 500,
      // without the zero padding.
      if (n > 0) o.data = buf.substr(0, static_cast<size_t>(n));
      return o;
    }
    // The drive's part of these is the replay's (it holds the emulator and
    // the mount); here both sides only close their handles.
    case Kind::kSync:
    case Kind::kRestart:
    case Kind::kRemote:
    case Kind::kRemoteRename: CloseAll(); return Outcome{};
    case Kind::kLand: return Outcome{};
  }
  return Skipped();
}

void Side::CloseAll() {
  for (int& fd : fds_)
    if (fd >= 0) ::close(fd), fd = -1;
}

Tree Snapshot(const std::string& root, std::string* error) {
  Tree tree;
  error->clear();
  Walk(root, "", &tree, error);
  return tree;
}

std::string Difference(const Tree& want, const Tree& got) {
  for (const auto& [path, entry] : want) {
    auto it = got.find(path);
    if (it == got.end()) return path + ": missing (want " + Describe(entry) + ")";
    if (entry.has_value() != it->second.has_value())
      return path + ": " + Describe(it->second) + ", want " + Describe(entry);
    // Both entries are files or both are folders here, so the right side can be dereferenced.
    // "abcd" against "abXd" differs from byte 2, "abc" against "abcd" from byte 3, the shorter
    // length.
    if (entry && *entry != *it->second) {
      size_t at = 0;
      while (at < entry->size() && at < it->second->size() && (*entry)[at] == (*it->second)[at]) ++at;
      return path + ": " + Describe(it->second) + " differing from byte " + std::to_string(at) + ", want " +
             Describe(entry);
    }
  }
  // Each wanted path has been found by now, so only extra ones are left to report.
  for (const auto& [path, entry] : got)
    if (!want.count(path)) return path + ": " + Describe(entry) + " that should not be there";
  return "";
}

}  // namespace model
