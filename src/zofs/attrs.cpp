// Times, flags and extended attributes, which live in the tree only and are
// never sent to the service; the volume statistics, which come from the
// service's storage usage; and the operations the drive does not serve.
#include <cerrno>

#include "zoapi/zolan.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

int Zofs::Utimens(const std::string& path, const std::vector<Timespec>* tmsp) {
  return frame<int>("Utimens", traceJoin(path, tmsp),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return utimensBody(path, tmsp);
  });
}

int Zofs::utimensBody(const std::string& path, const std::vector<Timespec>* tmsp) {
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  Timespec now = Now();
  if (tmsp != nullptr && tmsp->size() < 2) return -EIO;
  Timespec a = tmsp ? (*tmsp)[0] : now, m = tmsp ? (*tmsp)[1] : now;
  l.node->stat.ctim = now;
  if (a.nsec != kOmitNsec) l.node->stat.atim = a;
  if (m.nsec != kOmitNsec) l.node->stat.mtim = m;
  // Kept for the next mount with the content it was set on (a file still to
  // be uploaded keeps its time when the drive ends, once uploaded).
  if (m.nsec != kOmitNsec && l.parent) keepTimes(*l.parent, l.name, *l.node);
  return 0;
}

int Zofs::Chflags(const std::string& path, uint32_t flags) {
  return frame<int>("Chflags", traceJoin(path, flags), [&] {
    mu.AssertHeld();  // taken by the frame
    return withNode(path, [&](node_t& n) {
      n.stat.flags = flags;
      n.stat.ctim = Now();
    });
  });
}

int Zofs::Setcrtime(const std::string& path, Timespec tm) {
  return frame<int>("Setcrtime", traceJoin(path, tm), [&] {
    mu.AssertHeld();  // taken by the frame
    Lookup l = lookupNode(path, nullptr);
    if (!l.node) return -ENOENT;
    l.node->stat.birthtim = tm;
    l.node->stat.ctim = Now();
    // Some programs finish a scratch ".tmp" file by setting its creation time:
    // it is handed over then, once no handle is open on it.
    const std::string& name = l.name;
    if (l.node->opencnt == 0 && l.node->needUpload && !l.node->writeFailed &&
        contentAt(*l.node) == ContentAt::kCacheFile && name.size() >= 4 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0)
      (void)FlushForWrite(path);
    return 0;
  });
}

int Zofs::Setchgtime(const std::string& path, Timespec tm) {
  return frame<int>("Setchgtime", traceJoin(path, tm), [&] {
    mu.AssertHeld();  // taken by the frame
    return withNode(path, [&](node_t& n) { n.stat.ctim = tm;
  });
  });
}

int Zofs::Setxattr(const std::string& path, const std::string& name, const std::string& value, int flags) {
  return frame<int>("Setxattr", traceJoin(path, name, value, flags),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return setxattrBody(path, name, value, flags);
  });
}

int Zofs::setxattrBody(const std::string& path, const std::string& name, const std::string& value,
                       int /*flags*/) {
  if (name == "user.zolanfs.offline") return keepXattr(path, value);
  // The service keeps no extended attributes, and a value kept only here
  // would be gone at the next mount while getxattr could never show it:
  // the drive has none, as a file system without them answers.
  if (!lookupNode(path, nullptr).node) return -ENOENT;
  return -EOPNOTSUPP;
}

int Zofs::Chmod(const std::string& path, uint32_t mode, uint64_t fh) {
  return frame<int>("Chmod", traceJoin(path, mode, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    // The service keeps no modes: the bits asked for are shown for the
    // node's life in this mount (git and rsync check what they set), and a
    // listing after a remount shows the drive's own again.
    NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
    if (!n) return -ENOENT;
    n->stat.mode = (n->stat.mode & kModeTypeMask) | (mode & 07777);
    n->stat.ctim = Now();
    return 0;
  });
}

int Zofs::Chown(const std::string& path, uint32_t uid, uint32_t gid, uint64_t fh) {
  return frame<int>("Chown", traceJoin(path, uid, gid, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    // As chmod: kept in this mount only. -1 leaves that one as it is.
    NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
    if (!n) return -ENOENT;
    if (uid != kKeepOwner) n->stat.uid = uid;
    if (gid != kKeepOwner) n->stat.gid = gid;
    n->stat.ctim = Now();
    return 0;
  });
}

// No lock and no trace line: the service call must never hold up the drive.
int Zofs::Statfs(const std::string& /*path*/, Statfs_t* st) {
  uint64_t total = 0, used = 0;
  auto r = drive_.StatFS(&total, &used);
  if (!r.ok() && r.error().kind() == base::ErrorKind::kRefusedToken) {
    if (opt_.unmount) opt_.unmount();
    else RequestUnmount();
  }
  // Never below zero: an empty total would wrap into an enormous free space.
  if (used > total) used = total > 0 ? total - 1 : 0;
  constexpr uint64_t kBlock = 4096;
  *st = Statfs_t{};
  st->bsize = kBlock;
  st->frsize = kBlock;
  st->blocks = total / kBlock;
  st->bfree = total / kBlock - used / kBlock;
  st->bavail = st->bfree;
  st->files = 10000;
  st->ffree = 100;
  st->favail = 9900;
  st->namemax = kMaxNameLen;
  return 0;
}

}  // namespace zofs
