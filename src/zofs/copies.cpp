// Local copies of written files: who owns a written file's bytes, and how none
// is ever orphaned.
//
// A written file's bytes live in one local copy, a file of a unique name in
// the write-cache folder. Its owner is the node that made it (its `temppath`,
// open in `openfile`) from the first write until the hand-off; from then on
// the upload task (Task::FilePath), whose worker alone removes it or gives it
// to the content cache. Only threads holding Zofs::mu touch a node's copy;
// only the task's worker touches a task's. Copies never move between names.
//
// While the node owns it, the copy is recorded in the journal (the state DB's
// local_copy rows) with the folder id, name and path the drive shows it at,
// so that a copy left by a stop, an unmount or a crash is handed over at the
// next mount (recoverCopies) instead of lying forgotten in the folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "base/gofmt.h"
#include "task/handoff.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::mutex recovered_mu;
std::vector<RecoveredFile>& Recovered() {
  static std::vector<RecoveredFile> files;  // (recovered_mu)
  return files;
}

}  // namespace

std::vector<RecoveredFile> RecoveredFiles() {
  std::lock_guard<std::mutex> lock(recovered_mu);
  return Recovered();
}

std::string Zofs::newCopyFile() const {
  auto id = task::NewUniqueId();
  if (id.ok()) return prefix_ + "w-" + *id;
  // No random bytes: time and a counter are unique within this folder too.
  static std::atomic<uint64_t> seq{0};
  return prefix_ + base::Sprintf("w-%d-%d-%d", NowMs(), static_cast<int64_t>(::getpid()), seq.fetch_add(1));
}

void Zofs::journalCopy(const std::string& path, const node_t& node) {
  if (!opt_.store || node.temppath.empty()) return;
  Lookup l = lookupNode(path, nullptr);
  if (!l.parent || l.node.get() != &node) return;
  state::StateDb::LocalCopy c{BaseName(node.temppath), l.parent->attr->FileId, l.name, path,
                              node.base.known, node.base.fid, NowMs()};
  if (auto st = opt_.store->PutLocalCopy(c); !st.ok())
    log_.Error(base::Sprintf("%s: its local copy cannot be recorded: %v", path, st.error()));
}

void Zofs::forgetCopy(const node_t& node) {
  if (!opt_.store || node.temppath.empty()) return;
  if (auto st = opt_.store->ForgetLocalCopy(BaseName(node.temppath)); !st.ok())
    log_.Error(base::Sprintf("%s: its local copy's record stays: %v", node.attr->Path, st.error()));
}

void Zofs::dropCopy(node_t& node) {
  if (node.openfile >= 0) ::close(node.openfile);
  node.openfile = -1;
  if (node.temppath.empty()) return;
  forgetCopy(node);
  ::unlink(node.temppath.c_str());
  node.temppath.clear();
}

int Zofs::Fsync(const std::string& path, bool datasync, uint64_t fh) {
  return frame<int>("Fsync", traceJoin(path, datasync ? 1 : 0, fh), [&] {
    mu.AssertHeld();  // taken by the frame
    NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
    if (!n) return -ENOENT;
    if (n->IsDir() || n->openfile < 0 || contentAt(*n) != ContentAt::kCacheFile) return 0;
    // The bytes first, then the record that finds them: a record of a copy
    // that is not on disk yet would be handed over short.
    while (::fdatasync(n->openfile) != 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    if (opt_.store) {
      if (auto st = opt_.store->Sync(); !st.ok()) {
        log_.Error(base::Sprintf("%s: fsync: the journal did not reach the disk: %v", path, st.error()));
        return -EIO;
      }
    }
    return 0;
  });
}

void Zofs::HandOffOpen() {
  {
    base::MutexLock lock(&mu);
    std::vector<NodePtr> open;
    for (const auto& [ino, n] : openmap) open.push_back(n);
    for (const NodePtr& n : open) {
      if (n->IsDir() || n->stat.nlink == 0 || !n->needUpload || contentAt(*n) != ContentAt::kCacheFile) continue;
      const std::string path = n->attr->Path;
      Lookup l;
      try {
        l = lookupNode(path, nullptr);
      } catch (const OpError&) {
        continue;
      }
      if (l.node != n) continue;
      if (n->openfile >= 0) (void)::fdatasync(n->openfile);
      log_.Info(base::Sprintf("%s: still open for writing as the drive ends; what it holds now is uploaded", path));
      handOff(path, l.name, *n);
    }
  }
  retryHandOffs();  // and what failed to go before
}

void Zofs::retryLater(const std::string& path) {
  handOffDue_.insert(path);
  handOffsPending_ = true;
  wakeRefresher();
}

void Zofs::retryHandOffs() {
  if (!handOffsPending_) return;
  base::MutexLock lock(&mu);
  std::set<std::string> due;
  due.swap(handOffDue_);
  for (const std::string& path : due) {
    NodePtr n;
    Lookup l;
    try {
      l = lookupNode(path, nullptr);
    } catch (const OpError&) {
      continue;
    }
    n = l.node;
    // Gone, written again since (its release hands it over), or handed over.
    if (!n || n->IsDir() || !n->needUpload || contentAt(*n) != ContentAt::kCacheFile || n->temppath.empty())
      continue;
    if (n->opencnt > 0) continue;
    handOff(path, l.name, *n);  // notes it again when it fails again
  }
  handOffsPending_ = !handOffDue_.empty();
}

void Zofs::ForgetDiscarded(const std::string& path) {
  base::MutexLock lock(&mu);
  Lookup l;
  try {
    l = lookupNode(path, nullptr);
  } catch (const OpError&) {
    return;
  }
  NodePtr n = l.node;
  if (!n || n->IsDir() || contentAt(*n) != ContentAt::kNowhere) return;
  if (n->attr->GetFid().empty()) {
    if (n->opencnt == 0) {
      markChanged(*l.parent);
      (void)removeNode(path, false);
      staleInKernel(path);
    }
    return;
  }
  // The service's earlier content is the file's again; its listing tells its size.
  n->task = nullptr;
  staleInKernel(path);
  refreshLater(DirOf(path).empty() ? "/" : DirOf(path));
}

int Zofs::OpenForWriting() {
  base::MutexLock lock(&mu);
  int n = 0;
  for (const auto& [ino, node] : openmap)
    if (!node->IsDir() && node->needUpload && node->stat.nlink > 0) ++n;
  return n;
}

void Zofs::recoverCopies() {
  if (!opt_.store) return;
  // The copies the queue owns: its tasks' files.
  std::set<std::string> owned;
  std::map<std::string, task::TaskPtr> byPath;
  for (const task::TaskPtr& t : queue_.Listed()) {
    if (DirOf(t->FilePath) + "/" == prefix_) owned.insert(BaseName(t->FilePath));
  }
  for (auto& [path, t] : queue_.Queued()) byPath[path] = t;

  std::set<std::string> journaled;
  for (const state::StateDb::LocalCopy& c : opt_.store->LocalCopies()) {
    const std::string file = prefix_ + c.file;
    struct stat st {};
    const bool present = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    if (!present || owned.count(c.file)) {
      (void)opt_.store->ForgetLocalCopy(c.file);  // gone with its file, or the queue's now
      continue;
    }
    journaled.insert(c.file);
    if (isOfficeTmpFile(c.name) || st.st_size == 0) {
      // Scratch of an office program, or nothing written: never uploaded.
      ::unlink(file.c_str());
      (void)opt_.store->ForgetLocalCopy(c.file);
      continue;
    }
    // Newer than any upload its file still has waiting: it was written after
    // that one's hand-off.
    if (auto it = byPath.find(c.path); it != byPath.end()) queue_.Supersede(it->second->Attr, c.path, c.name);
    auto attr = std::make_shared<zoapi::BzAttr>();
    attr->Path = c.path;
    attr->Size = st.st_size;
    auto t = task::HandOff(queue_, c.path, c.folderId, file, c.name, attr, drive_.Token(),
                           task::Base{c.baseKnown, c.baseFid});
    if (!t.ok()) {
      log_.Error(base::Sprintf("%s: the local copy %s an earlier run left is kept; its hand-off failed: %v", c.path,
                               c.file, t.error()));
      continue;
    }
    (void)opt_.store->ForgetLocalCopy(c.file);
    log_.Warning(base::Sprintf("%s: written before the drive last ended and not uploaded; handed to the upload queue",
                               c.path));
  }

  // Files nobody knows (an older version's, or a record that was lost):
  // kept, and named on the page.
  std::vector<RecoveredFile> unknown;
  if (DIR* d = ::opendir(prefix_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || owned.count(name) || journaled.count(name)) continue;
      struct stat st {};
      if (::lstat((prefix_ + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      unknown.push_back(RecoveredFile{prefix_ + name, st.st_size, st.st_mtim.tv_sec});
    }
    ::closedir(d);
  }
  std::lock_guard<std::mutex> lock(recovered_mu);
  Recovered() = std::move(unknown);
}

}  // namespace zofs
