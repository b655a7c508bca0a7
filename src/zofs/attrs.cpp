// Times, flags and extended attributes, which live in the tree only and are
// never sent to the service; the volume statistics, which come from the
// service's storage usage; and the operations the drive does not serve.
#include <cerrno>

#include "zoapi/zolan.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

constexpr int kXattrCreate = 1;
constexpr int kXattrReplace = 2;

}  // namespace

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
    if (l.node->opencnt == 0 && l.node->needUpload && !l.node->writeFailed && taskStatus(*l.node) == task::kTaskLocal &&
        name.size() >= 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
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

int Zofs::setxattrBody(const std::string& path, const std::string& name, const std::string& value, int flags) {
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  if (name == "com.apple.ResourceFork") return -ENOTSUP;
  bool has = l.node->xatr.count(name) > 0;
  if (flags == kXattrCreate && has) return -EEXIST;
  if (flags == kXattrReplace && !has) return -ENODATA;  // ENOATTR on Linux
  l.node->xatr[name] = value;
  return 0;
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
