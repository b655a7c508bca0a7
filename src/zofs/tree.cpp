// The node tree: the file-system object, path lookup, making, removing,
// opening and closing nodes, the temporary path, and Getattr.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "base/gofmt.h"
#include "cache/content_cache.h"
#include "platform/paths.h"
#include "wire/envelope.h"
#include "zoapi/zolan.h"
#include "zoapi/reach.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

std::atomic<uint32_t> owner_uid{0};
std::atomic<uint32_t> owner_gid{0};

Timespec FromModelTime(const model::Time& t) { return Timespec{t.sec, t.nsec}; }

NodePtr newNode(uint64_t dev, uint64_t ino, uint32_t mode, uint32_t uid, uint32_t gid,
                std::shared_ptr<zoapi::BzAttr> attr, task::TaskPtr task) {
  auto n = std::make_shared<node_t>();
  n->stat.dev = dev;
  n->stat.ino = ino;
  n->stat.mode = mode;
  n->stat.nlink = 1;
  n->stat.uid = uid;
  n->stat.gid = gid;
  n->stat.size = attr->Size;
  Timespec t = FromModelTime(attr->CreateTime);
  n->stat.atim = n->stat.mtim = n->stat.ctim = n->stat.birthtim = t;
  n->attr = std::move(attr);
  if ((mode & kModeTypeMask) == kModeDir) n->chld = std::make_unique<ChildMap>();
  n->task = std::move(task);
  return n;
}

}  // namespace

Timespec Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return Timespec{ts.tv_sec, ts.tv_nsec};
}

Caller OwnerPair() { return Caller{owner_uid.load(), owner_gid.load()}; }

void SetOwnerPairIfUnset(Caller c) {
  if (owner_uid.load() != 0) return;
  owner_uid.store(c.uid);
  owner_gid.store(c.gid);
}

Zofs::Zofs(Options options)
    : drive_(options.drive ? *options.drive : zoapi::Drive),
      queue_(options.queue ? *options.queue : task::Queue()),
      log_(options.log ? *options.log : FsLog()),
      opt_(std::move(options)),
      budget_(opt_.read_budget),
      blocks_(buf::BlockPool::Make(kSliceSize, std::min<size_t>(8, opt_.read_budget / kSliceSize / 8),
                                   opt_.read_budget / kSliceSize, std::chrono::seconds(2))) {
  base::MutexLock lock(&mu);
  ino = 1;
  auto attr = std::make_shared<zoapi::BzAttr>();
  attr->FileId = "0";
  attr->FileName = "/";
  root = newNode(0, ino, kModeDir | 0777, 0, 0, attr, queue_.NewTask());
  prefix_ = opt_.prefix.empty() ? platform::WriteCacheDir() : opt_.prefix;
  if (prefix_.back() != '/') prefix_ += '/';
  if (!platform::MakeDirs(prefix_, 0700)) {
    log_.Error(base::Sprintf("MkdirAll  %s err: %s", prefix_, std::strerror(errno)));
  }
  // Written files' contents live here: the user's alone, also when the folder
  // was made earlier with looser bits.
  (void)::chmod(prefix_.c_str(), 0700);
  backSub_ = zoapi::Link().Subscribe([this] { backOnline(); });
  startKeeper();
  // An earlier run's stale entries still to be deleted on the service.
  if (opt_.store && !opt_.store->PendingEmpties().empty()) wakeEmpties();
}

void Zofs::SetStaleHook(StaleFn stale) {
  base::MutexLock lock(&mu);
  stale_ = std::move(stale);
}

std::unique_ptr<Zofs> NewZofs(Options options) { return std::make_unique<Zofs>(std::move(options)); }

Zofs::Lookup Zofs::lookupNode(const std::string& path, const node_t* ancestor) {
  Lookup r{root.get(), "", root};
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string_view c(path.data() + i, j - i);
    i = j + 1;
    if (c.empty()) continue;
    if (c.size() > kMaxNameLen) throw OpError(ENAMETOOLONG);
    r.parent = r.node.get();
    r.name = std::string(c);
    if (!r.node) return Lookup{nullptr, r.name, nullptr};
    NodePtr next;
    if (r.node->chld) {
      auto it = r.node->chld->find(r.name);
      if (it != r.node->chld->end()) next = it->second;
    }
    r.node = std::move(next);
    if (ancestor != nullptr && r.node.get() == ancestor) return Lookup{r.parent, "", r.node};
  }
  return r;
}

int Zofs::makeNode(const std::string& path, uint32_t mode, uint64_t dev, task::TaskStatus status,
                   std::shared_ptr<zoapi::BzAttr> attr) {
  Lookup l = lookupNode(path, nullptr);
  if (l.parent == nullptr) return -ENOENT;
  if (l.node) return -EEXIST;
  // A file cannot hold entries.
  if (!l.parent->chld) return -EIO;
  Caller owner = OwnerPair();
  // A file known only from the service needs no task record of its own (a
  // big folder holds thousands): no record is status "on the service".
  NodePtr n = newNode(dev, ++ino, mode, owner.uid, owner.gid, std::move(attr),
                      status == task::TaskStatus::kOnService ? nullptr : queue_.NewTask());
  if (n->task) queue_.SetStatus(*n->task, status);
  l.parent->stat.ctim = l.parent->stat.mtim = n->stat.ctim;
  (*l.parent->chld)[l.name] = std::move(n);
  ++l.parent->childChanges;
  return 0;
}

int Zofs::removeNode(const std::string& path, bool /*dir*/) {
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  if (l.node->stat.nlink > 0) --l.node->stat.nlink;
  if (l.parent != nullptr && l.parent->chld) {
    l.parent->chld->erase(l.name);
    ++l.parent->childChanges;
  }
  Timespec now = Now();
  l.node->stat.ctim = now;
  if (l.parent != nullptr) l.parent->stat.ctim = l.parent->stat.mtim = now;
  return 0;
}

std::pair<int, uint64_t> Zofs::openNode(const std::string& path, bool dir) {
  Lookup l = lookupNode(path, nullptr);
  // The kernel opens only a name it holds, and it keeps a name for a while
  // after a listing dropped its file (told stale, its entry still stands):
  // ESTALE makes it look the name up again, and create the file when the
  // open asked for that; ENOENT would fail the create.
  if (!l.node) return {-ESTALE, kNoHandle};
  if (!dir && l.node->IsDir()) return {-EISDIR, kNoHandle};
  if (dir && !l.node->IsDir()) return {-ENOTDIR, kNoHandle};
  if (l.node->opencnt++ == 0) {
    openmap[l.node->stat.ino] = l.node;
    // What open files read is never evicted from the content cache.
    // (An upload worker may be setting the fid: read in its holding.)
    if (const std::string fid = dir ? "" : l.node->attr->GetFid(); opt_.cache && !fid.empty()) {
      l.node->usedFid = fid;
      opt_.cache->Use(l.node->usedFid);
    }
  }
  if (!dir) l.node->attr->SetDownloadStatus(zoapi::DownloadStatus::kIdle);
  return {0, l.node->stat.ino};
}

int Zofs::closeNode(uint64_t fh) {
  auto it = openmap.find(fh);
  if (it == openmap.end()) return 0;
  NodePtr n = it->second;
  --n->opencnt;
  if (n->attr->GetDownloadStatus() == zoapi::DownloadStatus::kFailed) {
    log_.Warning(base::Sprintf("********* %s  download failed,release buffer..", n->attr->FileName));
    dropDownloadState(*n);
  }
  n->attr->SetDownloadStatus(zoapi::DownloadStatus::kIdle);
  if (n->openfile >= 0) {
    ::close(n->openfile);
    n->openfile = -1;
  }
  // The last close drops the buffers whatever was read: nobody can read them
  // before the next open, and a folder scan would otherwise keep a slice of
  // every file it looked into.
  if (n->isReading && n->opencnt > 0) {
    log_.Info(base::Sprintf("********* %s is download,use bufmap cache......", n->attr->FileName));
  } else {
    dropDownloadState(*n, false);  // the address serves the next open until it expires
  }
  if (n->opencnt <= 0) {
    if (opt_.cache && !n->usedFid.empty()) opt_.cache->Unuse(n->usedFid);
    n->usedFid.clear();
    n->pattern = ReadPattern(kSliceSize);  // the next open starts a new stream
    openmap.erase(fh);
  }
  return 0;
}

NodePtr Zofs::byHandle(uint64_t fh) {
  auto it = openmap.find(fh);
  return it == openmap.end() ? nullptr : it->second;
}

void Zofs::dropDownloadState(node_t& node, bool forgetAddress) {
  // A dropped buffer is finished so that its download stops appending.
  for (auto& [k, b] : node.bufmap) b->Finish();
  node.bufmap.clear();
  node.ahead.clear();
  node.readOffsetMap.clear();
  if (forgetAddress) node.attr->SetDownLoadUrl("");
}

task::TaskStatus Zofs::taskStatus(const node_t& node) const {
  return node.task ? queue_.StatusOf(*node.task) : task::TaskStatus::kOnService;
}

Zofs::ContentAt Zofs::contentAt(const node_t& node) const {
  using task::TaskStatus;
  switch (taskStatus(node)) {
    case TaskStatus::kLocal:
      return ContentAt::kCacheFile;
    case TaskStatus::kWaiting:
    case TaskStatus::kUploading:
    case TaskStatus::kFailed:
      return ContentAt::kSnapshot;
    case TaskStatus::kDone:
    case TaskStatus::kOnService:
      return ContentAt::kService;
    case TaskStatus::kCancelled:
      break;
  }
  // Cancelled, or a number no status names: the snapshot went with the
  // upload, and the service may never have had the content.
  return ContentAt::kNowhere;
}

bool Zofs::inQueue(const node_t& node) const {
  return queue_.Pending(node.attr);
}

int Zofs::withNode(const std::string& path, const std::function<void(node_t&)>& change) {
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  change(*l.node);
  return 0;
}

// ---- Operations

int Zofs::Getattr(const std::string& path, Stat_t* st, uint64_t fh) {
  return untraced<int>([&] {
    mu.AssertHeld();  // taken by the frame
    return getattrBody(path, st, fh);
  });
}

int Zofs::getattrBody(const std::string& path, Stat_t* st, uint64_t fh) {
  NodePtr n;
  if (fh != kNoHandle) {
    n = byHandle(fh);
  } else if (IsHiddenName(BaseName(path))) {
    // An unlinked file still open (the host's hidden name): never listed for.
    auto h = hidden_.find(BaseName(path));
    if (h != hidden_.end()) n = h->second;
  } else {
    Lookup l = lookupNode(path, nullptr);
    n = l.node;
    // The kernel looks a path up one component at a time, before any
    // listing: a miss in a folder never listed (in this mount: its stored
    // listing comes first), or listed a while ago (a file another device
    // added since), lists it and looks again. A listing that fails answers
    // EIO: a folder is never taken for empty, nor a file for gone, because
    // the service could not be asked. Offline, or when the service cannot
    // be reached, a folder listed before answers for its names (a miss is
    // ENOENT) and one never listed answers ENETUNREACH.
    if (!n && l.parent != nullptr && l.parent->IsDir()) {
      const std::string dirpath = DirOf(path);
      NodePtr dir = lookupNode(dirpath, nullptr).node;
      if (dir.get() == l.parent && !dir->listed && storeAnswers() && fromStore(dirpath, dir))
        n = lookupNode(path, nullptr).node;
      if (!n && dir.get() == l.parent && zoapi::Link().Offline()) {
        noteUsedOffline(dirpath);
        return dir->listed ? -ENOENT : -ENETUNREACH;
      }
      if (!n && dir.get() == l.parent &&
          (!dir->listed || std::chrono::steady_clock::now() - dir->listedAt >= opt_.lookup_relist)) {
        if (auto listed = listUnlocked(dirpath, dir); !listed.ok()) {
          log_.Warning(base::Sprintf("%s: lookup of %q: listing failed: %v", dirpath, l.name, listed.error()));
          if (listed.error().kind() != base::ErrorKind::kUnreachable) return -EIO;
          if (!dir->listed && fromStore(dirpath, dir)) n = lookupNode(path, nullptr).node;
          if (!n) return dir->listed ? -ENOENT : -ENETUNREACH;
        } else {
          n = lookupNode(path, nullptr).node;
        }
      }
    }
  }
  if (!n) return -ENOENT;
  *st = n->stat;
  return 0;
}

}  // namespace zofs
