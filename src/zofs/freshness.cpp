// How fresh a folder's listing must be, and where it comes from: the tree (a
// listing of this mount), the account's local state (a listing of an earlier
// mount), or the service. Offline, what the drive holds answers at once and
// what it does not hold answers ENETUNREACH; a listing older than the refresh
// interval answers from the tree and is asked again in the background, its
// changes told to the kernel. The local state also keeps the modification
// times set through the drive, with the content they belong to.
#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/gofmt.h"
#include "platform/memory.h"
#include "state/state_db.h"
#include "wire/time.h"
#include "zoapi/reach.h"
#include "zofs/names.h"
#include "zofs/zofs.h"

namespace zofs {

bool Zofs::storeAnswers() const { return opt_.refresh.count() > 0 || zoapi::Link().Offline(); }

base::Result<NodePtr> Zofs::listForRead(const std::string& path, const NodePtr& dir) {
  if (!dir->listed && storeAnswers()) (void)fromStore(path, dir);
  if (zoapi::Link().Offline()) {
    noteUsedOffline(path);
    if (dir->listed) return dir;
    return base::Error(base::ErrorKind::kUnreachable,
                       base::Sprintf("%s: offline, and the folder was never listed", path));
  }
  if (dir->listed && opt_.refresh.count() > 0 && dir->listedAt != std::chrono::steady_clock::time_point{}) {
    if (std::chrono::steady_clock::now() - dir->listedAt >= opt_.refresh) refreshLater(path);
    return dir;
  }
  auto listed = listUnlocked(path, dir);
  if (listed.ok() || listed.error().kind() != base::ErrorKind::kUnreachable) return listed;
  // The service could not be reached: what the drive holds answers.
  if (!dir->listed) (void)fromStore(path, dir);
  if (!dir->listed) return listed;
  noteUsedOffline(path);
  return dir;
}

bool Zofs::fromStore(const std::string& path, const NodePtr& dir) {
  if (!opt_.store || !dir->attr) return false;
  auto stored = opt_.store->GetListing(dir->attr->FileId);
  if (!stored) return false;
  // One changed through the drive since it was put is behind: only offline
  // is it better than nothing.
  if (stored->listedAtMs == 0 && !zoapi::Link().Offline()) return false;
  model::ReadDirResp listing;
  listing.Files = std::move(stored->files);
  // A stored listing may predate any upload of this mount: the merge must not
  // take a file uploaded since for gone.
  QueueMark before = queue_.MarkListing();
  before.uploadsDone -= 1;
  mergeListing(path, dir, listing, before);
  if (stored->listedAtMs == 0) {
    // Changed through the drive since it was put: asked again before it is
    // trusted online (the oldest time there is).
    dir->listedAt = std::chrono::steady_clock::time_point{};
  } else {
    const int64_t age = std::max<int64_t>(0, model::UnixMillis() - stored->listedAtMs);
    dir->listedAt = std::chrono::steady_clock::now() - std::chrono::milliseconds(age);
  }
  return true;
}

void Zofs::keepListing(const std::string& folderId, model::ReadDirResp listing) {
  if (!opt_.store) return;
  {
    // Written by the refresher's thread: a big folder's write costs as much
    // as its merge, and the reader of the folder need not wait for it. A
    // newer listing of the same folder replaces one not yet written.
    std::lock_guard<std::mutex> lock(refresh_mu_);
    if (refreshStop_) return;
    toKeep_[folderId] = KeptListing{std::move(listing.Files), model::UnixMillis()};
    startRefresherLocked();
  }
  refresh_cv_.notify_one();
}

void Zofs::writeKept(std::map<std::string, KeptListing> kept) {
  size_t entries = 0;
  for (auto& [folderId, k] : kept) {
    entries += k.files.size();
    if (auto st = opt_.store->PutListing(folderId, k.files, k.atMs); !st.ok())
      log_.Warning(base::Sprintf("listing of folder %s not kept: %v", folderId, st.error()));
  }
  kept.clear();
  // Tens of thousands of entries were parsed, merged and freed by now.
  if (entries >= kBigListing) platform::ReleaseFreeMemory();
}

void Zofs::noteUsedOffline(const std::string& path) {
  std::lock_guard<std::mutex> lock(refresh_mu_);
  usedOffline_.insert(path);
}

void Zofs::startRefresherLocked() {
  if (!refresher_.joinable()) refresher_ = std::thread([this] { refreshLoop(); });
}

void Zofs::refreshLater(const std::string& path) { RefreshSoon(path); }

void Zofs::RefreshSoon(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    if (refreshStop_ || !refreshQueued_.insert(path).second) return;
    refreshQueue_.push_back(path);
    startRefresherLocked();
  }
  refresh_cv_.notify_one();
}

void Zofs::refreshLoop() {
  for (;;) {
    std::string path;
    std::map<std::string, KeptListing> kept;
    std::vector<std::string> idle;
    {
      std::unique_lock<std::mutex> lock(refresh_mu_);
      auto ready = [&] { return refreshStop_ || !refreshQueue_.empty() || !toKeep_.empty(); };
      if (viewsPending_ || handOffsPending_) {
        refresh_cv_.wait_for(lock, kViewEvery, ready);
      } else if (idle_.empty()) {
        // A folder noted idle meanwhile starts the timed waits.
        refresh_cv_.wait(lock, [&] { return ready() || !idle_.empty() || viewsPending_ || handOffsPending_; });
      } else {
        refresh_cv_.wait_for(lock, std::min<std::chrono::milliseconds>(opt_.forget_after, std::chrono::seconds(5)),
                             ready);
      }
      const auto now = std::chrono::steady_clock::now();
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (refreshStop_ || now - it->second < opt_.forget_after) {
          ++it;
          continue;
        }
        idle.push_back(it->first);
        it = idle_.erase(it);
      }
      kept.swap(toKeep_);
      if (refreshStop_ || refreshQueue_.empty()) {
        const bool stop = refreshStop_;  // read under the lock
        lock.unlock();
        writeKept(std::move(kept));  // what was listed before the end is kept too
        if (stop) return;
        retryHandOffs();
        writeViews();
        for (const auto& p : idle) forgetIdle(p);
        continue;
      }
      path = std::move(refreshQueue_.front());
      refreshQueue_.pop_front();
      refreshQueued_.erase(path);
    }
    writeKept(std::move(kept));
    retryHandOffs();
    writeViews();
    for (const auto& p : idle) forgetIdle(p);
    if (zoapi::Link().Offline()) {
      noteUsedOffline(path);
      continue;
    }
    refreshFolder(path);
  }
}

NodePtr Zofs::folderAt(const std::string& path) {
  try {
    NodePtr n = lookupNode(path, nullptr).node;
    return n && n->IsDir() ? n : nullptr;
  } catch (const OpError&) {
    return nullptr;
  }
}

void Zofs::refreshFolder(const std::string& path) {
  base::MutexLock lock(&mu);
  if (stopping_) return;
  NodePtr dir = folderAt(path);
  if (!dir) return;
  const uint64_t changes = dir->childChanges;
  auto listed = listUnlocked(path, dir);
  if (!listed.ok()) {
    log_.Warning(base::Sprintf("%s: background listing failed: %v", path, listed.error()));
    return;
  }
  // New or gone entries: the kernel's view of the folder is stale (changed
  // files were told one by one by the merge).
  if (dir->childChanges != changes) staleInKernel(path);
}

void Zofs::noteIdle(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    if (refreshStop_) return;
    idle_[path] = std::chrono::steady_clock::now();
    startRefresherLocked();
  }
  refresh_cv_.notify_one();
}

void Zofs::forgetIdle(const std::string& path) {
  base::MutexLock lock(&mu);
  if (stopping_) return;
  NodePtr dir = folderAt(path);
  // Still closed, and its stored listing is the tree's: the nodes can be made
  // again from it as they were.
  if (!dir || dir->opencnt > 0 || !dir->listed || dir->childChanges != dir->listedChanges ||
      dir->listedAt == std::chrono::steady_clock::time_point{} || !dir->attr)
    return;
  {
    std::lock_guard<std::mutex> pending(refresh_mu_);
    if (toKeep_.count(dir->attr->FileId) || idle_.count(path)) return;  // not written yet, or used again
  }
  size_t dropped = 0;
  for (auto it = dir->chld->begin(); it != dir->chld->end();) {
    const NodePtr& c = it->second;
    // A file known only from the service that nothing holds: no handle, no
    // read buffers, no task, no local content, no reader or request keeping
    // the node or its record.
    const bool plain = !c->IsDir() && c.use_count() == 1 && c->attr.use_count() == 1 && c->opencnt == 0 &&
                       !c->task && c->temppath.empty() && c->openfile < 0 && c->bufmap.empty() && !c->needUpload;
    if (!plain) {
      ++it;
      continue;
    }
    it = dir->chld->erase(it);
    ++dropped;
  }
  if (dropped == 0) return;
  ++dir->childChanges;
  dir->listed = false;  // the next use merges the stored listing again
  log_.Info(base::Sprintf("%s: %d entries unused for a while forgotten; kept in the local state", path, dropped));
  platform::ReleaseFreeMemory();
}

void Zofs::backOnline() {
  wakeKeeper();  // a round cut short goes on
  wakeEmpties();  // stale entries left for the service's return
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    for (const auto& path : usedOffline_) {
      if (refreshQueued_.insert(path).second) refreshQueue_.push_back(path);
    }
    usedOffline_.clear();
    if (refreshStop_ || refreshQueue_.empty()) return;
    startRefresherLocked();
  }
  refresh_cv_.notify_one();
}

void Zofs::stopRefresher() {
  if (backSub_ >= 0) {
    zoapi::Link().Unsubscribe(backSub_);
    backSub_ = -1;
  }
  std::thread t;
  std::map<std::string, KeptListing> kept;
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    refreshStop_ = true;
    t = std::move(refresher_);
  }
  refresh_cv_.notify_all();
  if (t.joinable()) t.join();
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    kept.swap(toKeep_);
  }
  if (opt_.store) writeKept(std::move(kept));
}

// ---- Times

void Zofs::applyStoredTimes(const NodePtr& dir) {
  if (!opt_.store || !dir->attr || dir->attr->FileId.empty()) return;
  const auto times = opt_.store->TimesIn(dir->attr->FileId);
  for (const auto& [name, t] : times) {
    auto it = dir->chld->find(name);
    if (it == dir->chld->end() || it->second->IsDir()) continue;
    node_t& n = *it->second;
    // Only for the content the time was set on: other content (changed on
    // the service, or written here since) has its own.
    if (contentAt(n) != ContentAt::kService || n.attr->GetFid() != t.fid || n.attr->GetFid().empty()) continue;
    n.stat.mtim = Timespec{t.sec, t.nsec};
  }
}

void Zofs::keepTimes(const node_t& parent, const std::string& name, const node_t& node) {
  if (!opt_.store || node.IsDir() || !parent.attr || parent.attr->FileId.empty()) return;
  if (contentAt(node) != ContentAt::kService || node.attr->GetFid().empty()) return;
  (void)opt_.store->PutTimes(parent.attr->FileId, name,
                             state::StateDb::Times{node.attr->GetFid(), node.stat.mtim.sec, node.stat.mtim.nsec});
}

void Zofs::markChanged(const node_t& dir) {
  if (opt_.store && dir.attr && !dir.attr->FileId.empty()) (void)opt_.store->MarkStale(dir.attr->FileId);
  noteView(dir);
}

void Zofs::noteView(const node_t& dir) {
  if (!opt_.store || !dir.attr || dir.attr->FileId.empty()) return;
  viewsDue_.insert(dir.attr->FileId);
  viewsPending_ = true;
  wakeRefresher();
}

void Zofs::wakeRefresher() {
  {
    std::lock_guard<std::mutex> lock(refresh_mu_);
    if (refreshStop_) return;
    startRefresherLocked();
  }
  refresh_cv_.notify_one();
}

void Zofs::writeViews() {
  if (!opt_.store || !viewsPending_) return;
  std::map<std::string, std::vector<model::File>> views;
  {
    base::MutexLock lock(&mu);
    std::set<std::string> due;
    due.swap(viewsDue_);
    std::vector<const node_t*> dirs{root.get()};
    while (!dirs.empty()) {
      const node_t* d = dirs.back();
      dirs.pop_back();
      for (const auto& [name, child] : *d->chld)
        if (child->IsDir()) dirs.push_back(child.get());
      const std::string& id = d->attr->FileId;
      if (!due.count(id)) continue;
      due.erase(id);
      // Only a folder whose whole content the tree knows: listed in this
      // mount, or made here.
      if (!d->listed && !madeHere_.count(id)) continue;
      std::vector<model::File>& files = views[id];
      bool waiting = false;
      for (const auto& [name, child] : *d->chld) {
        const zoapi::BzAttr& a = *child->attr;
        const std::string created = FormatCreateTime(Timespec{a.CreateTime.sec, a.CreateTime.nsec});
        if (child->IsDir()) {
          if (!a.FileId.empty()) files.push_back(model::File{.Id = a.FileId, .Name = name, .CreateTime = created});
          continue;
        }
        if (contentAt(*child) != ContentAt::kService) {
          waiting = waiting || contentAt(*child) == ContentAt::kSnapshot;
          continue;
        }
        if (a.GetFid().empty()) continue;  // a local empty file: its own record shows it
        files.push_back(model::File{.Id = a.FileId, .Name = name, .CreateTime = created, .Type = 1,
                                    .Size = child->stat.size, .Fid = a.GetFid(), .ThumbUrl = a.ThumbUrl,
                                    .FileType = a.FileType});
      }
      // Uploads into it are under way: written again once they are done.
      if (waiting) viewsDue_.insert(id);
    }
    viewsPending_ = !viewsDue_.empty();
  }
  for (const auto& [id, files] : views) {
    if (auto st = opt_.store->PutListing(id, files, 0); !st.ok())
      log_.Warning(base::Sprintf("the view of folder %s is not kept: %v", id, st.error()));
  }
}

void Zofs::keepOnEnd() {
  if (!opt_.store) return;
  writeViews();
  base::MutexLock lock(&mu);
  std::vector<const node_t*> dirs{root.get()};
  while (!dirs.empty()) {
    const node_t* d = dirs.back();
    dirs.pop_back();
    if (!d->chld) continue;
    // Files uploaded from here keep the times their writers gave them; a
    // folder whose entries changed here since its listing (or hold uploads
    // no listing showed yet) has a stored listing that is behind.
    bool behind = d->listed && d->childChanges != d->listedChanges;
    std::vector<std::pair<std::string, state::StateDb::Times>> rows;
    for (const auto& [name, child] : *d->chld) {
      if (child->IsDir()) {
        dirs.push_back(child.get());
        continue;
      }
      const ContentAt at = contentAt(*child);
      if (at == ContentAt::kCacheFile || at == ContentAt::kSnapshot) behind = true;
      if (taskStatus(*child) != task::TaskStatus::kDone || child->attr->GetFid().empty()) continue;
      if (child->attr->GetFid() != child->listedFid) behind = true;
      rows.emplace_back(name, state::StateDb::Times{child->attr->GetFid(), child->stat.mtim.sec, child->stat.mtim.nsec});
    }
    if (!d->attr || d->attr->FileId.empty()) continue;
    if (!rows.empty()) (void)opt_.store->PutTimesBatch(d->attr->FileId, rows);
    if (behind) (void)opt_.store->MarkStale(d->attr->FileId);
  }
}

}  // namespace zofs
