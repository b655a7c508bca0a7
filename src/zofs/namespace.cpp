// Making folders and deleting entries (renaming: rename.cpp). A change of an entry that is
// on the service is applied to the tree only once the service has made it; a
// refusal answers an error number and leaves the tree (and the service) as
// they were. A file whose content waits in the upload queue changes in the
// tree and in its upload task (found through the node), which carries the
// change out once uploaded; a delete drops its upload.
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "task/src_queue.h"
#include "zoapi/zolan.h"
#include "zofs/errors.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

bool Zofs::findUploadedId(const std::string& dirpath, const node_t& parent, const std::string& name,
                          node_t& node, bool byName) {
  if (!node.attr->FileId.empty()) return true;
  if (node.attr->GetFid().empty()) return false;  // nothing uploaded from here
  // The earlier upload is in this folder under this name, or, while newer
  // content waits in the queue (renames and moves recorded in its task, not
  // made on the service yet), still where that content was handed over:
  // found there by its content id.
  std::vector<std::pair<std::string, std::string>> folders{{dirpath, parent.attr->FileId}};
  const std::vector<std::string> handedOver = queue_.HandedOver(node.attr);
  for (const auto& at : handedOver) {
    NodePtr dir = lookupNode(DirOf(at), nullptr).node;
    if (dir && dir->IsDir() && DirOf(at) != dirpath) folders.emplace_back(DirOf(at), dir->attr->FileId);
  }
  std::string named;  // in this folder under this name: the earlier upload, unless its content shows elsewhere
  for (size_t i = 0; i < folders.size() && node.attr->FileId.empty(); ++i) {
    const auto& folder = folders[i];
    auto listing = unlocked([&] { return drive_.ReadDir(folder.second, folder.first); });
    if (!listing.ok()) continue;
    for (const auto& f : listing->Files) {
      if (f.Type != 1) continue;
      if (f.Fid == node.attr->GetFid()) node.attr->FileId = f.Id;
      if (i == 0 && byName && f.Name == name) named = f.Id;
    }
  }
  if (node.attr->FileId.empty()) node.attr->FileId = named;
  return !node.attr->FileId.empty();
}

int Zofs::Mkdir(const std::string& path, uint32_t mode) {
  return namingFrame<int>("Mkdir", traceJoin(path, mode), [&] {
    nsmu.AssertHeld();  // taken by the frame
    mu.AssertHeld();
    return mkdirBody(path, mode);
  });
}

int Zofs::mkdirBody(const std::string& path, uint32_t mode) {
  Lookup l = lookupNode(path, nullptr);
  if (l.parent == nullptr) return -ENOENT;
  if (l.node) return -EEXIST;
  if (!l.parent->IsDir()) return -ENOTDIR;
  if (BadNewName(l.name)) return -EINVAL;
  const NodePtr parent = lookupNode(DirOf(path), nullptr).node;
  const std::string parentId = parent->attr->FileId, name = l.name;
  auto id = unlocked([&] { return drive_.MkDir(parentId, name); });
  if (!id.ok()) return -ErrnoOf(id.error());
  markChanged(*parent);
  // A listing merged meanwhile may have found the parent gone, or shown the
  // new folder already: the service made it, so it stays that listing's.
  if (lookupNode(DirOf(path), nullptr).node != parent) return -ENOENT;
  if (NodePtr shown = lookupNode(path, nullptr).node) {
    if (shown->IsDir() && shown->attr->FileId == *id) shown->stat.mode = kModeDir | (mode & 07777);
    return 0;
  }
  auto attr = std::make_shared<zoapi::BzAttr>();
  attr->FileId = *id;
  attr->FileName = l.name;
  attr->Path = path;
  attr->IsDir = true;
  Timespec now = Now();
  attr->CreateTime = model::Time{now.sec, now.nsec};
  const int made = makeNode(path, kModeDir | (mode & 07777), 0, task::TaskStatus::kOnService, attr);
  // Its whole content is what the drive puts in it: kept as its view.
  if (made == 0) {
    madeHere_.insert(*id);
    noteView(*lookupNode(path, nullptr).node);
  }
  return made;
}

int Zofs::Unlink(const std::string& path) {
  return namingFrame<int>("Unlink", traceJoin(path), [&] {
    nsmu.AssertHeld();  // taken by the frame
    mu.AssertHeld();
    return unlinkBody(path, false);
  });
}

int Zofs::Rmdir(const std::string& path) {
  return namingFrame<int>("Rmdir", traceJoin(path), [&] {
    nsmu.AssertHeld();  // taken by the frame
    mu.AssertHeld();
    return unlinkBody(path, true);
  });
}

int Zofs::unlinkBody(const std::string& path, bool dir) {
  if (!dir && IsHiddenName(BaseName(path))) {
    // The last handle of an unlinked file closed (Release dropped its
    // content): only the name the host kept for it goes.
    if (hidden_.erase(BaseName(path)) > 0) return 0;
  }
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  if (dir && !l.node->IsDir()) return -ENOTDIR;
  if (!dir && l.node->IsDir()) return -EISDIR;
  // Kept through the service calls below, made with the lock released: a
  // listing merged meanwhile may drop the entry (found gone) or, before
  // anything is deleted, put another in its place, and then it starts again.
  const NodePtr node = l.node;
  const NodePtr parent = lookupNode(DirOf(path), nullptr).node;
  auto moved = [&] {
    mu.AssertHeld();  // run only with the lock held
    return lookupNode(path, nullptr).node != node;
  };
  if (dir) {
    // rmdir(2) removes empty folders only: the service would delete the
    // folder with everything in it. The tree may be stale: list it afresh.
    if (auto listed = listUnlocked(path, node); !listed.ok())
      return -ListingErrno(listed.error());
    if (moved()) return unlinkBody(path, dir);
    if (!node->chld->empty()) return -ENOTEMPTY;
  }
  if (!dir) {
    if (int kept = keepForHandles(path, *node); kept != 0) return kept;
  }
  if (!dir && node->emptyEntry) {
    // Emptied here: its old content, still on the service, goes first, or
    // it would show again once the file is gone.
    if (int r = settleBeforeGone(path, *node); r != 0) return r;
    if (moved()) return unlinkBody(path, dir);
  }
  zoapi::BzAttr& attr = *node->attr;
  const bool queuedBefore = !dir && inQueue(*node);
  // Uploaded from here and not listed since (and maybe written again, its new
  // content still queued): the earlier upload is deleted by its id, looked up
  // now; a queued upload alone would go with its task and leave it there.
  if (!dir) {
    (void)findUploadedId(DirOf(path), *parent, l.name, *node);
    if (moved()) return unlinkBody(path, dir);
  }
  const std::string deleted = attr.FileId;
  if (!attr.FileId.empty()) {
    std::vector<std::string> ids{attr.FileId};
    auto st = unlocked([&] { return dir ? drive_.Delete(path, ids, {}) : drive_.Delete(path, {}, ids); });
    if (!st.ok()) return -ErrnoOf(st.error());
    markChanged(*parent);
  }
  if (!dir) {
    // Whatever waits for upload of this file goes with it: its tasks (found
    // through the node, whatever path they were handed over at), their
    // documents and snapshots, and a document an earlier run left for the path.
    const bool stillQueued = queue_.ForgetDeleted(node->attr, path, l.name);
    // Its upload ended between the look above and now: what it made is on
    // the service, found by its content id, and goes too.
    if (queuedBefore && !stillQueued) {
      attr.FileId.clear();
      if (findUploadedId(DirOf(path), *parent, l.name, *node, false) && attr.FileId != deleted) {
        std::vector<std::string> ids{attr.FileId};
        if (auto st = unlocked([&] { return drive_.Delete(path, {}, ids); }); !st.ok())
          log_.Error(base::Sprintf("%s: its upload, ended during the delete, stays on the service: %v", path,
                                   st.error()));
      }
    }
  }
  if (!dir && contentAt(*node) == ContentAt::kCacheFile && !node->temppath.empty()) {
    // unlink(2): open handles keep the content until the last close (which
    // removes it); the user's delete is final at once, also for a start
    // after a crash.
    if (node->opencnt > 0) forgetCopy(*node);
    else dropCopy(*node);
  }
  if (!dir) forgetEmpty(*parent, l.name, *node);
  // Deleted: a listing that found it gone meanwhile removed it already.
  if (moved()) return 0;
  return removeNode(path, dir);
}

int Zofs::hideBody(const std::string& path, const std::string& hiddenPath, const NodePtr& node) {
  // The host names a file unlinked while open ".fuse_hidden…" until its last
  // close, so that fstat and the like still find it: an unlink everywhere
  // else (the service, the queue, the folder), the node kept under that name.
  if (int r = unlinkBody(path, false); r != 0) return r;
  hidden_[BaseName(hiddenPath)] = node;
  return 0;
}

int Zofs::keepForHandles(const std::string& path, node_t& node) {
  if (node.IsDir() || node.opencnt == 0 || node.openfile >= 0 || node.stat.size == 0) return 0;
  return ownContent(path, node, node.stat.size);
}

}  // namespace zofs
