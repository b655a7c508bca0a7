// The write path. A file written through the drive lives in its local copy
// (a file of a unique name in the write-cache folder, 0600, recorded in the
// journal of local copies). A change that keeps old bytes of a file whose
// content is elsewhere (on the service, or in the copy of a queued upload)
// first copies that content in, so a copy never holds zeros where the file
// had data. At the last release (or when the drive ends with the file still
// open) the copy is handed to a new upload task, which owns it from then on,
// and the node shares the task's record; a later write starts a new copy and
// never touches the one of a queued or running upload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/gofmt.h"
#include "base/log.h"
#include "cache/content_cache.h"
#include "task/handoff.h"
#include "zoapi/zolan.h"
#include "zofs/errors.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

constexpr int kCopyTries = 3;

base::Error LocalError(const std::string& what) {
  const int err = errno;
  return base::Error(err == ENOSPC || err == EDQUOT ? base::ErrorKind::kNoSpace : base::ErrorKind::kLocalIo,
                     what + ": " + std::strerror(err));
}

// Writes all of `data` at `ofst`.
base::Status WriteAll(int fd, const char* data, size_t len, int64_t ofst) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = ::pwrite(fd, data + done, len - done, ofst + static_cast<int64_t>(done));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return LocalError("write");
    if (w == 0) {
      errno = EIO;
      return LocalError("write");
    }
    done += static_cast<size_t>(w);
  }
  return base::Ok();
}

// Copies the first `len` bytes of the file at `from` into `fd`.
base::Status CopyLocal(const std::string& from, int fd, int64_t len) {
  int src = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (src < 0) return LocalError("open " + from);
  std::vector<char> chunk(1 << 20);
  base::Status st;
  for (int64_t at = 0; at < len && st.ok();) {
    ssize_t r = ::pread(src, chunk.data(), std::min<int64_t>(chunk.size(), len - at), at);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      st = LocalError("read " + from);
      break;
    }
    if (r == 0) break;  // a shorter snapshot: the rest reads as a hole, as the file had
    st = WriteAll(fd, chunk.data(), static_cast<size_t>(r), at);
    at += r;
  }
  ::close(src);
  return st;
}

}  // namespace

bool isOfficeTmpFile(const std::string& name) {
  // Only what office programs make for themselves: lock files ("~$report.docx")
  // and scratch files ("~WRL0001.tmp"). A user's "notes~1.txt" is a file
  // like any other and is uploaded.
  auto endsWith = [&](const char* s) { return name.size() >= 4 && name.compare(name.size() - 4, 4, s) == 0; };
  return name.rfind("~$", 0) == 0 || (name.rfind("~", 0) == 0 && (endsWith(".tmp") || endsWith(".TMP")));
}

base::Result<int> Zofs::openCacheFile(const std::string& file, bool fresh) const {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (fresh ? O_TRUNC : 0), 0600);
  if (fd < 0) {
    base::Error e = LocalError("open " + file);
    base::Diag(base::Sprintf("create|open file error:%s, %v", file, e));
    return e;
  }
  (void)::fchmod(fd, 0600);  // also a file an earlier run made with other bits
  return fd;
}

base::Status Zofs::copyFromService(const std::string& path, node_t& node, int fd, int64_t len) {
  const std::string fid = node.attr->GetFid();
  for (int64_t at = 0; at < len; at += kSliceSize) {
    const int64_t last = std::min(at + kSliceSize, len) - 1;
    const size_t want = static_cast<size_t>(last - at + 1);
    base::Status st = base::Error("no attempt");
    std::string bytes(want, '\0');
    const int64_t k = at / kSliceSize + 1;
    // A slice the content cache holds is copied from there (also offline).
    if (opt_.cache && opt_.cache->Read(fid, k, 0, bytes.data(), want)) st = base::Ok();
    for (int i = 0; i < kCopyTries && !st.ok(); ++i) {
      buf::Zobuf b(at / kSliceSize + 1, want);
      st = drive_.Download(path, fid, at, last, b, *node.attr);
      if (st.ok() && b.ReadAt(0, bytes.data(), want) != want) st = base::Error("short copy");
      // A refused address may have expired: the next try asks for a new one.
      if (!st.ok()) node.attr->SetDownLoadUrl("");
      if (st.ok() && opt_.cache) opt_.cache->Put(fid, node.stat.size, k, bytes);
    }
    if (!st.ok()) return st;
    if (auto w = WriteAll(fd, bytes.data(), want, at); !w.ok()) return w;
  }
  return base::Ok();
}

int Zofs::ownContent(const std::string& path, node_t& node, int64_t keep) {
  const ContentAt at = contentAt(node);
  if (at == ContentAt::kCacheFile && node.openfile >= 0) return 0;
  if (at == ContentAt::kCacheFile && !node.temppath.empty()) {
    // Written earlier in this mount and not handed over: keep writing there.
    auto fd = openCacheFile(node.temppath, false);
    if (!fd.ok()) return -ErrnoOf(fd.error());
    node.openfile = *fd;
    return 0;
  }

  // A fresh copy of its own: no other file ever shares it.
  const std::string cache = newCopyFile();
  auto opened = openCacheFile(cache, true);
  if (!opened.ok()) return -ErrnoOf(opened.error());
  const int fd = *opened;
  keep = std::min(keep, node.stat.size);
  base::Status copied;
  if (keep > 0) {
    if (at == ContentAt::kSnapshot && !node.temppath.empty()) {
      copied = CopyLocal(node.temppath, fd, keep);
      // The upload may have ended meanwhile and taken its snapshot along:
      // the content is on the service then.
      if (!copied.ok() && contentAt(node) == ContentAt::kService) copied = copyFromService(path, node, fd, keep);
    } else if (at == ContentAt::kService) {
      copied = copyFromService(path, node, fd, keep);
    }
  }
  if (!copied.ok()) {
    log_.Error(base::Sprintf("%s: copy of the current content failed: %v", path, copied.error()));
    ::close(fd);
    ::unlink(cache.c_str());
    // Offline, content neither here nor in the content cache cannot be had.
    return -(copied.error().kind() == base::ErrorKind::kNoSpace ? ENOSPC : ListingErrno(copied.error()));
  }
  if (node.openfile >= 0) ::close(node.openfile);
  node.openfile = fd;
  node.temppath = cache;
  if (at != ContentAt::kCacheFile) {
    // This version starts from the content it was copied from: the service's
    // (by its fid), or the queued version's own start.
    if (at == ContentAt::kSnapshot && node.task) node.base = task::Base{node.task->HasBase, node.task->BaseFid};
    else if (at == ContentAt::kService) node.base = task::Base{true, node.attr->GetFid()};
    else node.base = task::Base{true, ""};
    node.task = queue_.NewTask();  // the queued record stays the queue's
  }
  journalCopy(path, node);
  return 0;
}

// ---- Operations

int Zofs::Mknod(const std::string& path, uint32_t mode, uint64_t dev) {
  return namingFrame<int>("Mknod", traceJoin(path, mode, dev), [&] {
    mu.AssertHeld();  // taken by the frame, after the namespace lock
    // Only regular files: the service keeps nothing else, and a fifo, device
    // or socket made here would be gone at the next mount.
    if ((mode & kModeTypeMask) != kModeFile && (mode & kModeTypeMask) != 0) return -EPERM;
    if (BadNewName(BaseName(path))) return -EINVAL;
    auto attr = std::make_shared<zoapi::BzAttr>();
    attr->Path = path;
    Timespec now = Now();
    attr->CreateTime = model::Time{now.sec, now.nsec};
    int made = makeNode(path, mode, dev, task::TaskStatus::kLocal, std::move(attr));
    if (made == 0) lookupNode(path, nullptr).node->base = task::Base{true, ""};  // new here
    return made;
  });
}

std::pair<int, uint64_t> Zofs::Open(const std::string& path, int flags, bool* keep_cache) {
  return frame<std::pair<int, uint64_t>>("Open", traceJoin(path, flags), [&] {
    mu.AssertHeld();  // taken by the frame
    return openBody(path, flags, keep_cache);
  });
}

std::pair<int, uint64_t> Zofs::openBody(const std::string& path, int flags, bool* keep_cache) {
  if (keep_cache) *keep_cache = false;
  auto r = openNode(path, false);
  if (r.first != 0) return r;
  if (flags & O_TRUNC) {
    // Opened to be rewritten: nothing of the old content is needed.
    int t = truncateBody(path, 0, r.second);
    if (t != 0) {
      (void)closeNode(r.second);
      return {t, kNoHandle};
    }
  }
  // Opened for writing over content the service holds: the content this
  // handle sees is copied in now. Its writes then land on that content even
  // when another device replaces the file meanwhile (whose version the upload
  // keeps beside this one); copied at the first write, it could be gone.
  if ((flags & O_ACCMODE) != O_RDONLY && !(flags & O_TRUNC)) {
    NodePtr n = byHandle(r.second);
    if (n && !n->IsDir() && contentAt(*n) == ContentAt::kService && n->stat.size > 0) {
      if (int c = ownContent(path, *n, n->stat.size); c != 0) {
        (void)closeNode(r.second);
        return {c, kNoHandle};
      }
    }
  }
  // The kernel's pages stay while they hold the service content they were
  // read from; a listing that finds new content makes them stale at once.
  if (NodePtr n = byHandle(r.second)) {
    const std::string fid = n->attr->GetFid();
    const bool service = contentAt(*n) == ContentAt::kService && !fid.empty();
    if (keep_cache) *keep_cache = service && n->pageFid == fid;
    n->pageFid = service ? fid : "";
  }
  return r;
}

int Zofs::Write(const std::string& path, const char* buff, size_t len, int64_t ofst, uint64_t fh) {
  return frame<int>("Write", traceJoin(path, static_cast<int64_t>(len), ofst, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    return writeBody(path, buff, len, ofst, fh);
  });
}

int Zofs::writeBody(const std::string& path, const char* buff, size_t len, int64_t ofst, uint64_t fh) {
  NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
  if (!n) return -ENOENT;
  if (n->IsDir()) return -EISDIR;
  const int64_t end = ofst + static_cast<int64_t>(len);
  if (end > kMaxFileSize) return -EFBIG;
  // Old bytes are kept unless this write covers the whole file from its start.
  const bool keepsOld = !(ofst == 0 && end >= n->stat.size);
  if (int r = ownContent(path, *n, keepsOld ? n->stat.size : 0); r != 0) return r;
  if (auto st = WriteAll(n->openfile, buff, len, ofst); !st.ok()) {
    if (errno == EFBIG) return -EFBIG;  // nothing was written: the file is as it was
    base::Diag(base::Sprintf("%s: WriteAt(%d,%d) error: %v\n", path, static_cast<int64_t>(len), ofst, st.error()));
    n->writeFailed = true;
    return -ErrnoOf(st.error());
  }
  n->stat.size = std::max(n->stat.size, end);
  n->stat.blocks = (n->stat.size + 511) / 512;
  n->stat.ctim = n->stat.mtim = Now();
  n->needUpload = true;
  n->attr->Size = n->stat.size;
  return static_cast<int>(len);
}

int Zofs::Truncate(const std::string& path, int64_t size, uint64_t fh) {
  return frame<int>("Truncate", traceJoin(path, size, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    return truncateBody(path, size, fh);
  });
}

int Zofs::truncateBody(const std::string& path, int64_t size, uint64_t fh) {
  NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
  if (!n) return -ENOENT;
  if (n->IsDir()) return -EISDIR;
  if (size < 0) return -EINVAL;
  if (size > kMaxFileSize) return -EFBIG;
  // A file that is already that size and has nothing to hand over: no change
  // (creating a file with O_TRUNC must not make it a pending upload).
  if (size == n->stat.size && (size == 0 || contentAt(*n) == ContentAt::kCacheFile) && !n->needUpload &&
      n->temppath.empty())
    return 0;
  if (int r = ownContent(path, *n, size); r != 0) return r;
  while (::ftruncate(n->openfile, size) != 0) {
    if (errno == EINTR) continue;
    // Beyond what a file can hold: the answer a local disk gives.
    if (errno == EFBIG) return -EFBIG;
    return -ErrnoOf(LocalError("truncate"));
  }
  n->writeFailed = false;
  n->stat.size = size;
  n->stat.blocks = (size + 511) / 512;
  n->stat.ctim = n->stat.mtim = Now();
  n->needUpload = true;
  n->attr->Size = size;
  // truncate(2) by path with no handle open: no release will follow, so the
  // change is handed over now, as if the file had been opened and closed.
  if (fh == kNoHandle && n->opencnt == 0) {
    if (n->openfile >= 0) {
      ::close(n->openfile);
      n->openfile = -1;
    }
    handOff(path, lookupNode(path, nullptr).name, *n);
  }
  return 0;
}

int Zofs::Release(const std::string& path, uint64_t fh) {
  return frame<int>("Release", traceJoin(path, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    return releaseBody(path, fh);
  });
}

void Zofs::handOff(const std::string& path, const std::string& name, node_t& n) {
  if (keepsEmpty(path, name, n)) return;  // the service takes no empty upload
  if (!n.needUpload) return;
  if (n.writeFailed) {
    log_.Error(base::Sprintf("%s: a write failed; the file is kept in the drive and not uploaded", path));
  } else if (contentAt(n) == ContentAt::kCacheFile && !isOfficeTmpFile(name)) {
    auto st = FlushForWrite(path);
    if (st.ok()) {
      n.needUpload = false;
    } else {
      // The bytes stay in their copy (and its journal row): tried again soon,
      // and by the next mount if this one ends first.
      log_.Error(base::Sprintf("%s: hand-off to the upload queue failed: %v; kept and tried again", path,
                               st.error()));
      retryLater(path);
    }
  }
}

void Zofs::dropUnchangedCopy(node_t& n) {
  // Copied in at an open for writing and never changed: the service's
  // content is the file's again (a listing may bring newer content then).
  if (n.needUpload || n.writeFailed || contentAt(n) != ContentAt::kCacheFile || n.temppath.empty() ||
      !n.base.known || n.base.fid.empty() || n.base.fid != n.attr->GetFid())
    return;
  dropCopy(n);
  n.task = nullptr;
  n.base = {};
}

int Zofs::releaseBody(const std::string& path, uint64_t fh) {
  NodePtr n = byHandle(fh);
  Lookup l = lookupNode(path, nullptr);
  // One hand-off per file, at its last release: never while another handle
  // may still write, and never for a node no longer at this path (removed).
  if (n && l.node == n && n->opencnt == 1) {
    handOff(path, l.name, *n);
    dropUnchangedCopy(*n);
  }
  // The handle is closed even when its path no longer names a node (removed
  // while open): otherwise the node and its buffers would stay for the mount.
  int r = closeNode(fh);
  // A removed file's content lived on for its handles; the last one is gone.
  if (n && n->opencnt == 0 && n->stat.nlink == 0 && contentAt(*n) == ContentAt::kCacheFile && !n->temppath.empty())
    dropCopy(*n);
  return r;
}

base::Status Zofs::FlushForWrite(const std::string& path) {
  Lookup l = lookupNode(path, nullptr);
  if (!l.node || l.parent == nullptr) return base::Error(base::ErrorKind::kNotFound, "no such file: " + path);
  node_t& node = *l.node;
  if (node.openfile >= 0) {
    ::close(node.openfile);
    node.openfile = -1;
  }
  if (node.temppath.empty()) return base::Error(base::ErrorKind::kLocalIo, path + ": nothing written to hand over");
  struct stat st {};
  if (::stat(node.temppath.c_str(), &st) != 0) return LocalError("stat " + node.temppath);

  // The task owns the copy from now on, under the same name: the node's next
  // write starts a copy of its own, and nothing rewrites the bytes a worker
  // is sending.
  queue_.Supersede(node.attr, path, l.name);
  auto t = task::HandOff(queue_, path, l.parent->attr->FileId, node.temppath, l.name, node.attr, drive_.Token(),
                         node.base);
  if (!t.ok()) return t.error();
  markChanged(*l.parent);
  forgetCopy(node);
  node.task = *t;
  forgetEmpty(*l.parent, l.name, node);  // it has content again
  return base::Ok();
}

}  // namespace zofs
