// Folder listings: every read of a folder from its start asks the service for
// the folder's entries and brings the folder's part of the tree in line with
// the answer.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <functional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cache/content_cache.h"
#include "zoapi/zolan.h"
#include "task/src_queue.h"
#include "zofs/listed.h"
#include "zofs/errors.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// An entry of a folder is the same one while its id and its name are.
struct EntryKey {
  std::string_view id, name;
  bool operator==(const EntryKey&) const = default;
};
struct EntryKeyHash {
  size_t operator()(const EntryKey& k) const {
    const size_t h = std::hash<std::string_view>{}(k.id);
    return h ^ (std::hash<std::string_view>{}(k.name) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  }
};

}  // namespace

std::pair<int, uint64_t> Zofs::Opendir(const std::string& path) {
  return frame<std::pair<int, uint64_t>>("Opendir", traceJoin(path),
                                         [&] {
    mu.AssertHeld();  // taken by the frame
    return opendirBody(path);
  });
}

std::pair<int, uint64_t> Zofs::opendirBody(const std::string& path) {
  if (path == "/") {
    Caller c = CurrentCaller();
    SetOwnerPairIfUnset(c);
    if (root->stat.uid == 0) {
      root->stat.uid = c.uid;
      root->stat.gid = c.gid;
    }
  }
  return openNode(path, true);
}

int Zofs::Readdir(const std::string& path, const FillFn& fill, int64_t ofst, uint64_t fh) {
  return frame<int>("Readdir", traceJoin(path, Opaque{&fill}, ofst, fh),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return readdirBody(path, fill, ofst, fh);
  });
}

int Zofs::readdirBody(const std::string& path, const FillFn& fill, int64_t ofst, uint64_t fh) {
  NodePtr dir = byHandle(fh);
  // A read from the start asks the service; the reads that go on from an
  // offset (the kernel reads a big folder a page at a time) are served the
  // entries it found, each with the offset of the one after it. Offsets 0
  // and 1 are "." and "..".
  if (ofst <= 0 || !dir || !dir->entries) {
    auto listed = listOpenFolder(path, fh);
    // An empty folder would tell a sync tool that everything in it is gone:
    // a listing that failed is an error, and the tree stays as it was.
    if (!listed.ok()) return -ListingErrno(listed.error());
    dir = *listed;
    dir->entries = std::make_unique<ChildList>(dir->chld->begin(), dir->chld->end());
  }
  const auto& entries = *dir->entries;
  const size_t end = entries.size() + 2;
  for (size_t i = ofst > 0 ? static_cast<size_t>(ofst) : 0; i < end; ++i) {
    const int64_t next = static_cast<int64_t>(i + 1);
    bool more = i == 0   ? fill(".", &dir->stat, next)
                : i == 1 ? fill("..", nullptr, next)
                         : fill(entries[i - 2].first, &entries[i - 2].second->stat, next);
    if (!more) break;
  }
  return 0;
}

int Zofs::Releasedir(const std::string& path, uint64_t fh) {
  return frame<int>("Releasedir", traceJoin(path, fh),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    NodePtr dir = byHandle(fh);
    int r = closeNode(fh);
    if (dir && dir->opencnt <= 0) {
      dir->entries.reset();
      if (opt_.store && dir->chld && dir->chld->size() >= opt_.forget_at) noteIdle(path);
    }
    return r;
  });
}

bool Zofs::AwaitFoldersClosed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Never waits for the lock itself: a request may hold it through a
    // service call, and an unmount must end in bounded time.
    if (mu.TryLock()) {
      const bool none =
          std::none_of(openmap.begin(), openmap.end(), [](const auto& open) { return open.second->IsDir(); });
      mu.Unlock();
      if (none) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

base::Result<NodePtr> Zofs::listOpenFolder(const std::string& path, uint64_t fh) {
  NodePtr dir = byHandle(fh);
  if (!dir || !dir->IsDir()) return base::Error(base::Sprintf("handle %d is not an open folder", fh));
  return listForRead(path, dir);
}

base::Result<NodePtr> Zofs::listUnlocked(const std::string& path, const NodePtr& dir) {
  // The service call runs with the lock released, so a slow listing freezes
  // nothing else. An answer is merged only when the folder's entries did not
  // change and the folder did not move meanwhile: one that predates a delete
  // or a create here would bring back or drop that entry. After a few such
  // races the listing is fetched with the lock held.
  for (int tries = 0; tries < kUnlockedListings; ++tries) {
    const uint64_t changes = dir->childChanges;
    const QueueMark before = queue_.MarkListing();
    const std::string id = dir->attr->FileId, at = dir->attr->Path;
    const auto asked = std::chrono::steady_clock::now();
    mu.Unlock();
    auto listing = drive_.ReadDir(id, at);
    mu.Lock();
    // Another listing of the folder, asked for after this one, was merged
    // meanwhile (a slow answer comes late): this one is older than what the
    // tree shows, and would take files uploaded in between, which that one
    // showed, for gone.
    if (dir->listed && dir->listedAt > asked) return dir;
    const bool moved = dir->childChanges != changes || lookupNode(path, nullptr).node != dir;
    if (!moved && !listing.ok()) return listing.error();
    if (!moved) {
      mergeListing(path, dir, *listing, before);
      dir->listedAt = asked;  // what the service held then
    }
    // What the service said is kept whether or not this merge used it.
    if (listing.ok()) keepListing(id, std::move(listing).value());
    if (moved) continue;
    return dir;
  }
  return listLocked(path, dir);
}

base::Result<NodePtr> Zofs::listLocked(const std::string& path, const NodePtr& dir) {
  const QueueMark before = queue_.MarkListing();
  const auto asked = std::chrono::steady_clock::now();
  auto listing = drive_.ReadDir(dir->attr->FileId, dir->attr->Path);
  if (!listing.ok()) return listing.error();
  mergeListing(path, dir, *listing, before);
  dir->listedAt = asked;
  keepListing(dir->attr->FileId, std::move(listing).value());
  return dir;
}

// What one merge of a listing works with. Keys and entries point into the
// listing and the nodes' records, which outlive it.
struct Zofs::ListingMerge {
  std::string path, base;  // the folder, and the prefix of its entries' paths ("" for the root)
  QueueMark before, now;   // the queue when the listing was asked for, and when merged
  std::vector<const model::File*> files;  // the entries the folder can show, in the listing's order
  std::unordered_map<EntryKey, const model::File*, EntryKeyHash> byKey;  // the later of two equal keys counts
  std::unordered_set<const model::File*> noted;  // the entries kept nodes matched
};

void Zofs::mergeListing(const std::string& path, const NodePtr& dir, const model::ReadDirResp& listing,
                        const QueueMark& before) {
  // Only a listing the service answered counts: one that failed leaves the
  // folder to be listed again by the next access, never taken as empty.
  dir->listed = true;
  dir->listedAt = std::chrono::steady_clock::now();
  ListingMerge m;
  m.path = path;
  m.base = path == "/" ? "" : path;
  m.files = filterListing(path, listing);
  applyEmpties(path, dir, m.files);
  m.byKey.reserve(m.files.size());
  for (const auto* f : m.files) m.byKey[EntryKey{f->Id, f->Name}] = f;
  m.before = before;
  m.now = queue_.MarkListing();
  dropGone(m.base, matchKept(m, *dir));
  addListed(m, dir);
  applyStoredTimes(dir);
  dir->listedChanges = dir->childChanges;
}

std::vector<const model::File*> Zofs::filterListing(const std::string& path, const model::ReadDirResp& listing) {
  // An entry whose name cannot be a file name is left out: kept, it would stop the
  // whole refresh (a long name) or land in another folder (a name with "/").
  std::vector<const model::File*> files;
  files.reserve(listing.Files.size());
  // A folder entry with the id of this folder or one above it would make the
  // tree endless (each listing of it lists an ancestor again).
  std::unordered_set<std::string_view> above{"0"};
  {
    const node_t* at = root.get();
    above.insert(at->attr->FileId);
    for (size_t i = 1; at && at->chld && i < path.size();) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      auto next = at->chld->find(path.substr(i, j - i));
      at = next == at->chld->end() ? nullptr : next->second.get();
      if (at) above.insert(at->attr->FileId);
      i = j + 1;
    }
  }
  std::unordered_map<std::string_view, const model::File*> byName;
  byName.reserve(listing.Files.size());
  for (const auto& f : listing.Files) {
    if (const char* why = BadListedName(f.Name)) {
      log_.Warning(base::Sprintf("%s: listed entry %s named %q skipped: %s", path, f.Id, f.Name, why));
      continue;
    }
    if (f.Type != 1 && above.count(f.Id)) {
      log_.Warning(base::Sprintf("%s: listed folder %s named %q skipped: it is this folder or one above it", path,
                                 f.Id, f.Name));
      continue;
    }
    if (auto [first, fresh] = byName.emplace(f.Name, &f); !fresh && first->second->Id != f.Id) {
      // Two entries of one name (two files, or a file and a folder): the
      // drive can show one of them.
      log_.Warning(base::Sprintf("%s: listed entries %s and %s are both named %q; one of them is shown", path,
                                 first->second->Id, f.Id, f.Name));
    }
    files.push_back(&f);
  }
  return files;
}

std::vector<std::string> Zofs::matchKept(ListingMerge& m, node_t& dir) {
  // A size below zero or beyond belief is the service's fault; taken as it
  // came, it would reach the attribute arithmetic (and the kernel) as is.
  auto sizeOf = [&](const model::File& f) {
    int64_t size = ListedSize(f.Size);
    if (size != f.Size) {
      log_.Warning(base::Sprintf("%s: listed entry %s named %q has size %d; taken as %d", m.path, f.Id, f.Name,
                                 f.Size, size));
    }
    return size;
  };

  const bool uploadEnded = m.now.uploadsDone != m.before.uploadsDone;
  std::vector<std::string> gone;
  for (const auto& [name, child] : *dir.chld) {
    const std::string fid = child->IsDir() ? std::string() : child->attr->GetFid();
    if (!child->IsDir() && taskStatus(*child) == task::TaskStatus::kDone && fid != child->listedFid) {
      // Uploaded from here and not listed since. The listing that shows the
      // uploaded content gives the file its service id, so it keeps its node
      // (and its handles). One that does not show it while an upload ended
      // during the listing may predate the upload's placement: taken, it
      // would drop the file or bring back its old content.
      const model::File* shown = nullptr;
      for (const auto* f : m.files)
        if (f->Name == name && f->Type == 1 && f->Fid == fid) shown = f;
      if (shown) {
        child->attr->FileId = shown->Id;
        child->attr->FileName = shown->Name;
      } else if (uploadEnded) {
        continue;
      }
    }
    if (auto kept = m.byKey.find(EntryKey{child->attr->FileId, child->attr->FileName}); kept != m.byKey.end()) {
      m.noted.insert(kept->second);
      if (!child->IsDir()) {
        refreshFile(m.base, name, *child, *kept->second, sizeOf(*kept->second));
        child->listedFid = kept->second->Fid;
      }
      continue;
    }
    if (!child->attr->IsDir) {
      // Content that is local, being uploaded or kept after a failed upload is
      // not on the service yet.
      if (const ContentAt at = contentAt(*child); at == ContentAt::kCacheFile || at == ContentAt::kSnapshot) continue;
      if (child->stat.size == 0) continue;
    }
    log_.Info(base::Sprintf("%s/%s: not in the listing (id %q, fid %q, status %d, uploads done %d..%d): gone", m.base,
                            name, child->attr->FileId, fid, static_cast<int>(taskStatus(*child)),
                            static_cast<int64_t>(m.before.uploadsDone), static_cast<int64_t>(m.now.uploadsDone)));
    gone.push_back(name);
  }
  return gone;
}

void Zofs::dropGone(const std::string& base, const std::vector<std::string>& gone) {
  for (const auto& name : gone) {
    const std::string gonePath = base + "/" + name;
    removeNode(gonePath, false);
    staleInKernel(gonePath);
  }
}

void Zofs::addListed(const ListingMerge& m, const NodePtr& dir) {
  // A file renamed, moved or deleted here while its upload was pending is
  // still at its old path on the service until its worker ends (and may be,
  // in a listing asked for before that): a node made for it there would show
  // a file that is gone, with old content. Only that file's own entries are
  // passed over; another file at that path is listed as ever. A departure
  // still waiting when the listing was asked for may have uploaded, shown at
  // its old path and ended since: its record holds the content it uploaded.
  auto leaving = [&](const model::File& f) {
    if (f.Type != 1 || (m.before.leaving.empty() && m.now.leaving.empty())) return false;
    const std::string at = m.base + "/" + f.Name;
    for (const auto* departures : {&m.before.leaving, &m.now.leaving}) {
      for (const auto& d : *departures) {
        if (d.path != at) continue;
        if (d.running || (!d.uploadedFid.empty() && d.uploadedFid == f.Fid) ||
            (d.attr && !d.attr->FileId.empty() && d.attr->FileId == f.Id) ||
            (d.attr && !f.Fid.empty() && d.attr->GetFid() == f.Fid))
          return true;
      }
    }
    return false;
  };

  // Files the queue holds in this folder come first: their content is what
  // the drive shows at their names.
  showQueued(m.path, dir);

  // New nodes take their inode numbers in the order of the listing.
  for (const auto* entry : m.files) {
    const model::File* f = m.byKey.find(EntryKey{entry->Id, entry->Name})->second;
    if (f != entry || m.noted.count(f) || leaving(*f)) continue;
    auto attr = ListedAttr(m.path, *f);
    uint32_t mode = ListedMode(*f);
    // -EEXIST: a local file of that name stays in the tree instead.
    (void)makeNode(attr->Path, mode, 0, task::TaskStatus::kOnService, attr);
  }
}

void Zofs::showQueued(const std::string& path, const NodePtr& dir) {
  const std::vector<std::pair<std::string, task::TaskPtr>> queued = queue_.Queued();
  const std::string base = path == "/" ? "" : path;
  for (const auto& [at, t] : queued) {
    const std::string name = BaseName(at);
    if (DirOf(at) != path || dir->chld->count(name) || BadListedName(name) || !t->Attr) continue;
    // Shown elsewhere already: a folder above it was renamed (the task keeps
    // the path it knew; the node and its record moved along).
    NodePtr shown;
    try {
      shown = lookupNode(t->Attr->Path, nullptr).node;
    } catch (const OpError&) {  // a stored path with a name too long for a folder here
    }
    if (shown && shown->attr == t->Attr) continue;
    // Only a snapshot in our own folder is read: the path comes from a
    // stored document.
    const std::string snapshot = task::CacheFileInside(t->FilePath).string();
    if (snapshot.empty()) continue;
    // The record is the task's: renames, moves and deletes of the file then
    // act on its upload, as for a file handed over in this mount.
    t->Attr->Path = base + "/" + name;
    t->Attr->Size = t->FileSize;
    if (makeNode(base + "/" + name, kModeFile | 0600, 0, task::TaskStatus::kWaiting, t->Attr) != 0) continue;
    NodePtr n = (*dir->chld)[name];
    n->task = t;
    n->temppath = snapshot;
    log_.Info(base::Sprintf("%s: shown from its upload's snapshot until the upload ends", base + "/" + name));
  }
}

void Zofs::refreshFile(const std::string& dir, const std::string& name, node_t& node, const model::File& f,
                       int64_t size) {
  // Content written here, or on its way to the service, wins over what the
  // service holds until its upload is done.
  if (contentAt(node) != ContentAt::kService || node.needUpload || node.openfile >= 0) return;
  const task::TaskStatus status = taskStatus(node);
  // A finished upload took its snapshot along; a temporary file of a file
  // known only from the service is local content all the same.
  if (status == task::TaskStatus::kOnService && !node.temppath.empty()) return;
  zoapi::BzAttr& attr = *node.attr;
  const Timespec t = ParseCreateTime(f.CreateTime);
  const model::Time listed{t.sec, t.nsec};
  if (attr.GetFid() == f.Fid && attr.Size == size) {
    if (attr.CreateTime == listed) return;
    // The same content with another time. A file uploaded from here keeps the
    // times its writer gave it; one known only from the service shows the
    // service's.
    attr.CreateTime = listed;
    if (status == task::TaskStatus::kOnService) {
      node.stat.atim = node.stat.mtim = node.stat.ctim = node.stat.birthtim = t;
      staleInKernel(dir + "/" + name);
    }
    return;
  }
  const std::string path = dir + "/" + name;
  // New content on the service: the old content's address, slices and read
  // offsets all belong to bytes that are gone.
  log_.Info(base::Sprintf("%s: changed on the service (fid %s, size %d → fid %s, size %d)", path, attr.GetFid(),
                          attr.Size, f.Fid, size));
  dropDownloadState(node);
  node.isReading = false;
  if (opt_.cache) opt_.cache->Drop(attr.GetFid());  // unless open files still read it
  attr.SetUploadedFid(f.Fid);  // the fid and the forgotten address in one holding
  attr.Size = size;
  attr.CreateTime = listed;
  attr.ThumbUrl = f.ThumbUrl;
  attr.FileType = f.FileType;
  node.stat.size = size;
  node.stat.blocks = (size + 511) / 512;
  node.stat.atim = node.stat.mtim = node.stat.ctim = node.stat.birthtim = t;
  staleInKernel(path);
}

}  // namespace zofs
