// Empty files. The service refuses an empty upload, so a file handed over
// with no bytes (created empty, truncated to 0) would never reach it: the
// service would keep the old content, shown again after a restart, or the new
// empty file would vanish. Such a file is recorded in the state DB instead,
// keyed by its folder's service id (stable across renames of the folder) and
// its name, and made a node from there whenever its folder is merged. The
// service entry with the old content is deleted in the background once the
// empty version is recorded here; when another device saved new content to
// it meanwhile, the service's version wins and a conflict is recorded.
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/gofmt.h"
#include "state/state_db.h"
#include "task/conflicts.h"
#include "task/src_queue.h"
#include "zoapi/reach.h"
#include "zoapi/zolan.h"
#include "zofs/errors.h"
#include "zofs/names.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

using EmptyFile = state::StateDb::EmptyFile;

// How long a stale entry that could not be dealt with waits before the next
// try (back online wakes it at once).
constexpr std::chrono::seconds kStaleRetry{30};

std::string Join(const std::string& dir, const std::string& name) { return (dir == "/" ? "" : dir) + "/" + name; }

// The row `rows` hold for the same stale entry as `e`, wherever the file is
// now; null when it was dealt with or forgotten meanwhile.
const EmptyFile* SameStale(const std::vector<EmptyFile>& rows, const EmptyFile& e) {
  for (const auto& r : rows) {
    if (r.staleFolderId == e.staleFolderId && r.staleName == e.staleName && r.staleId == e.staleId &&
        r.baseFid == e.baseFid)
      return &r;
  }
  return nullptr;
}

}  // namespace

bool Zofs::keepsEmpty(const std::string& path, const std::string& name, node_t& n) {
  if (!opt_.store || n.IsDir() || n.writeFailed || n.stat.size != 0 || isOfficeTmpFile(name)) return false;
  if (contentAt(n) != ContentAt::kCacheFile) return false;
  // Recorded and unchanged since (closed after a read): nothing to write.
  if (n.emptyEntry && !n.needUpload) return true;
  // Recorded already and truncated again, it is recorded again (a stale
  // entry it still waits on stays).
  Lookup l = lookupNode(path, nullptr);
  if (l.node.get() != &n || l.parent == nullptr || !l.parent->attr || l.parent->attr->FileId.empty()) return false;
  const std::string folder = l.parent->attr->FileId;
  // The service entry this version replaces: by its id, or, uploaded from
  // here and not listed since, by its name and content. An earlier version
  // that landed after this one was copied from it (the record's fid) is what
  // the service holds now, not the content that version started from.
  const std::string uploaded = n.attr->GetFid();
  const std::string baseFid = !uploaded.empty() || !n.base.known ? uploaded : n.base.fid;
  const bool stale = !baseFid.empty() && (!n.attr->FileId.empty() || !n.attr->GetFid().empty());
  const EmptyFile e{folder,          name, path, baseFid, n.stat.mtim.sec, n.stat.mtim.nsec, stale ? folder : "",
                    stale ? name : "", stale ? n.attr->FileId : ""};
  if (auto st = opt_.store->PutEmpty(e); !st.ok()) {
    log_.Error(base::Sprintf("%s: the empty file cannot be recorded: %v", path, st.error()));
    return false;
  }
  // An earlier version still waiting in the queue must not land over it.
  if (inQueue(n)) queue_.Forget(n.attr);
  dropCopy(n);
  // Purely local now: no rename or delete may reach the stale entry by these.
  n.attr->FileId.clear();
  n.attr->SetUploadedFid("");
  n.listedFid.clear();
  n.needUpload = false;
  const bool recorded = n.emptyEntry;
  n.emptyEntry = true;
  if (recorded && !stale) return true;
  markChanged(*l.parent);
  log_.Info(base::Sprintf("%s: empty, kept here (the service takes no empty upload)%s", path,
                          stale ? "; its old content goes from the service" : ""));
  if (stale) wakeEmpties();
  return true;
}

void Zofs::forgetEmpty(const node_t& parent, const std::string& name, node_t& n) {
  if (!n.emptyEntry) return;
  n.emptyEntry = false;
  if (!opt_.store || !parent.attr) return;
  if (auto st = opt_.store->ForgetEmpty(parent.attr->FileId, name); !st.ok())
    log_.Warning(base::Sprintf("%s: the record of the empty file stays: %v", n.attr->Path, st.error()));
}

void Zofs::moveEmpty(const node_t& fromParent, const std::string& fromName, const node_t& toParent,
                     const std::string& toName, const std::string& newpath, node_t& n) {
  if (!n.emptyEntry || !opt_.store || !fromParent.attr || !toParent.attr) return;
  if (auto st = opt_.store->MoveEmpty(fromParent.attr->FileId, fromName, toParent.attr->FileId, toName, newpath);
      !st.ok())
    log_.Warning(base::Sprintf("%s: the record of the empty file did not follow: %v", newpath, st.error()));
}

int Zofs::settleBeforeGone(const std::string& path, node_t& n) {
  if (!opt_.store || !n.emptyEntry) return 0;
  Lookup l = lookupNode(path, nullptr);
  if (l.parent == nullptr || !l.parent->attr) return 0;
  std::optional<EmptyFile> row;
  for (auto& r : opt_.store->EmptiesIn(l.parent->attr->FileId)) {
    if (r.folderId == l.parent->attr->FileId && r.name == l.name) row = std::move(r);
  }
  if (!row || !row->Pending()) return 0;
  base::Error err;
  const Stale s = unlocked([&] { return settleOnService(*row, &err); });
  if (s == Stale::kFailed && err.kind() == base::ErrorKind::kUnreachable) return -ENETUNREACH;  // as for any file there
  if (s == Stale::kFailed) {
    // Refused for good, it would keep the file from going ever: it goes,
    // and the old content may stay on the service.
    log_.Error(base::Sprintf("%s: its old content on the service could not be deleted: %v", path, err));
    return 0;
  }
  (void)opt_.store->StaleDone(*row);
  if (s == Stale::kChanged) recordEmptyConflict(path);
  return 0;
}

void Zofs::applyEmpties(const std::string& path, const NodePtr& dir, std::vector<const model::File*>& files) {
  if (!opt_.store || !dir->attr || dir->attr->FileId.empty()) return;
  const std::string folder = dir->attr->FileId;
  const std::vector<EmptyFile> rows = opt_.store->EmptiesIn(folder);
  if (rows.empty()) return;
  // A stale entry not deleted yet would bring the old content back.
  std::erase_if(files, [&](const model::File* f) {
    for (const auto& r : rows) {
      if (!r.Pending() || r.staleFolderId != folder || f->Type != 1) continue;
      if (r.staleId.empty() ? f->Name == r.staleName && f->Fid == r.baseFid : f->Id == r.staleId) return true;
    }
    return false;
  });
  for (const auto& r : rows) {
    if (r.folderId != folder || dir->chld->count(r.name) || BadListedName(r.name)) continue;
    const std::string at = Join(path, r.name);
    auto attr = std::make_shared<zoapi::BzAttr>();
    attr->Path = at;
    attr->FileName = r.name;
    attr->CreateTime = model::Time{r.sec, r.nsec};
    if (makeNode(at, kModeFile | 0600, 0, task::TaskStatus::kLocal, attr) != 0) continue;
    node_t& n = *(*dir->chld)[r.name];
    n.base = task::Base{true, r.baseFid};
    n.emptyEntry = true;
  }
}

Zofs::Stale Zofs::settleOnService(const EmptyFile& e, base::Error* err) {
  auto listing = drive_.ReadDir(e.staleFolderId, DirOf(e.path));
  if (!listing.ok() && listing.error().kind() == base::ErrorKind::kNotFound) return Stale::kDone;  // the folder went
  if (!listing.ok()) {
    *err = listing.error();
    return Stale::kFailed;
  }
  const model::File* found = nullptr;
  for (const auto& f : listing->Files) {
    if (f.Type != 1) continue;
    if (e.staleId.empty() ? f.Name == e.staleName && (!found || f.Fid == e.baseFid) : f.Id == e.staleId) found = &f;
  }
  if (!found) return Stale::kDone;  // gone already
  if (found->Fid != e.baseFid) return Stale::kChanged;
  std::vector<std::string> ids{found->Id};
  if (auto st = drive_.Delete(e.path, {}, ids); !st.ok()) {
    *err = st.error();
    return Stale::kFailed;
  }
  log_.Info(base::Sprintf("%s: its old content (entry %s) deleted on the service", e.path, found->Id));
  return Stale::kDone;
}

bool Zofs::yieldEmpty(const EmptyFile& e) {
  std::string path = e.path;
  {
    base::MutexLock lock(&mu);
    // Renamed, moved, written or removed since the row was read: the row now.
    const std::vector<EmptyFile> rows = opt_.store->EmptiesIn(e.staleFolderId);
    const EmptyFile* now = SameStale(rows, e);
    if (!now) return true;
    // Where the tree shows the folder, if it does.
    std::string dirpath;
    NodePtr dir;
    std::vector<std::pair<std::string, NodePtr>> walk{{"/", root}};
    while (!walk.empty() && !dir) {
      auto [at, d] = std::move(walk.back());
      walk.pop_back();
      if (d->attr && d->attr->FileId == now->folderId) {
        dir = d;
        dirpath = at;
        break;
      }
      for (const auto& [name, c] : *d->chld)
        if (c->IsDir()) walk.emplace_back(Join(at, name), c);
    }
    if (dir) {
      path = Join(dirpath, now->name);
      auto it = dir->chld->find(now->name);
      if (it != dir->chld->end() && it->second->emptyEntry) {
        const NodePtr n = it->second;
        // In use, or written again: the hand-off decides (its upload knows
        // what it started from).
        if (n->opencnt > 0 || n->needUpload || n->stat.size != 0) return false;
        n->emptyEntry = false;
        (void)removeNode(path, false);
        staleInKernel(path);
        staleInKernel(dirpath);
        refreshLater(dirpath);  // the service's version shows
      }
    }
    (void)opt_.store->ForgetEmpty(now->folderId, now->name);
    (void)opt_.store->MarkStale(now->folderId);
    log_.Warning(base::Sprintf("%s: changed on the service by another device since it was emptied here; the "
                               "service's version stays",
                               path));
  }
  recordEmptyConflict(path);
  return true;
}

void Zofs::recordEmptyConflict(const std::string& path) {
  auto r = task::RecordConflict(task::SrcDb(),
                                {.path = path, .keptAs = "", .at = static_cast<int64_t>(std::time(nullptr)), .kind = "empty"});
  if (!r.ok()) log_.Warning(base::Sprintf("%s: conflict not recorded: %v", path, r.error()));
}

void Zofs::wakeEmpties() {
  if (!opt_.store) return;
  {
    std::lock_guard<std::mutex> lock(empties_mu_);
    if (emptiesStop_) return;
    emptiesWake_ = true;
    if (!emptiesWorker_.joinable()) emptiesWorker_ = std::thread([this] { emptiesLoop(); });
  }
  empties_cv_.notify_one();
}

void Zofs::emptiesLoop() {
  auto stopped = [&] {
    std::lock_guard<std::mutex> lock(empties_mu_);
    return emptiesStop_;
  };
  bool again = false;  // something is left: tried again after a while
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(empties_mu_);
      auto woken = [&] { return emptiesStop_ || emptiesWake_; };
      if (again) empties_cv_.wait_for(lock, kStaleRetry, woken);
      else empties_cv_.wait(lock, woken);
      if (emptiesStop_) return;
      emptiesWake_ = false;
    }
    again = false;
    if (zoapi::Link().Offline()) {
      again = true;  // back online wakes it sooner
      continue;
    }
    for (const EmptyFile& e : opt_.store->PendingEmpties()) {
      if (stopped()) return;
      base::Error err;
      switch (settleOnService(e, &err)) {
        case Stale::kDone:
          (void)opt_.store->StaleDone(e);  // a row moved meanwhile is found again next time
          break;
        case Stale::kChanged:
          (void)yieldEmpty(e);
          break;
        case Stale::kFailed:
          log_.Warning(base::Sprintf("%s: its old content on the service is not dealt with yet: %v", e.path, err));
          break;
      }
    }
    again = !opt_.store->PendingEmpties().empty();
  }
}

void Zofs::stopEmpties() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lock(empties_mu_);
    emptiesStop_ = true;
    t = std::move(emptiesWorker_);
  }
  empties_cv_.notify_all();
  if (t.joinable()) t.join();
}

}  // namespace zofs
