// Making folders, deleting and renaming entries. A change of an entry that is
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

namespace {

// Gives a written file's cache file a name of its own: the name it had comes
// from the path, and a new file made at that path would take it and empty it.
// Open handles keep reading and writing it (the descriptor follows the rename).
void SetAside(node_t& node) {
  static std::atomic<uint64_t> seq{0};
  const std::string to = node.temppath + "." + std::to_string(node.stat.ino) + "-" + std::to_string(seq++);
  if (::rename(node.temppath.c_str(), to.c_str()) == 0) node.temppath = to;
}

// A renamed or moved entry, and everything below it, answers to its new path.
void Repath(node_t& node, const std::string& path) {
  node.attr->Path = path;
  if (!node.chld) return;
  for (auto& [name, child] : *node.chld) Repath(*child, path + "/" + name);
}

}  // namespace

bool Zofs::findUploadedId(const std::string& dirpath, const node_t& parent, const std::string& name,
                          node_t& node, bool byName) {
  if (!node.attr->FileId.empty()) return true;
  if (node.attr->Fid.empty()) return false;  // nothing uploaded from here
  // The earlier upload is in this folder under this name, or, while newer
  // content waits in the queue (renames and moves recorded in its task, not
  // made on the service yet), still where that content was handed over:
  // found there by its content id.
  std::vector<std::pair<std::string, std::string>> folders{{dirpath, parent.attr->FileId}};
  std::vector<std::string> handedOver;
  {
    base::MutexLock lock(&queue_.mu);
    handedOver = queue_.HandedOver(node.attr);
  }
  for (const auto& at : handedOver) {
    NodePtr dir = lookupNode(DirOf(at), nullptr).node;
    if (dir && dir->IsDir() && DirOf(at) != dirpath) folders.emplace_back(DirOf(at), dir->attr->FileId);
  }
  std::string named;  // in this folder under this name: the earlier upload, unless its content shows elsewhere
  for (size_t i = 0; i < folders.size() && node.attr->FileId.empty(); ++i) {
    auto listing = drive_.ReadDir(folders[i].second, folders[i].first);
    if (!listing.ok()) continue;
    for (const auto& f : listing->Files) {
      if (f.Type != 1) continue;
      if (f.Fid == node.attr->Fid) node.attr->FileId = f.Id;
      if (i == 0 && byName && f.Name == name) named = f.Id;
    }
  }
  if (node.attr->FileId.empty()) node.attr->FileId = named;
  return !node.attr->FileId.empty();
}

int Zofs::Mkdir(const std::string& path, uint32_t mode) {
  return frame<int>("Mkdir", traceJoin(path, mode),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return mkdirBody(path, mode);
  });
}

int Zofs::mkdirBody(const std::string& path, uint32_t mode) {
  Lookup l = lookupNode(path, nullptr);
  if (l.parent == nullptr) return -ENOENT;
  if (l.node) return -EEXIST;
  if (!l.parent->IsDir()) return -ENOTDIR;
  if (BadNewName(l.name)) return -EINVAL;
  auto id = drive_.MkDir(l.parent->attr->FileId, l.name);
  if (!id.ok()) return -ErrnoOf(id.error());
  auto attr = std::make_shared<zoapi::BzAttr>();
  attr->FileId = *id;
  attr->FileName = l.name;
  attr->Path = path;
  attr->IsDir = true;
  Timespec now = Now();
  attr->CreateTime = model::Time{now.sec, now.nsec};
  return makeNode(path, kModeDir | (mode & 07777), 0, task::kTaskOnService, attr);
}

int Zofs::Unlink(const std::string& path) {
  return frame<int>("Unlink", traceJoin(path), [&] {
    mu.AssertHeld();  // taken by the frame
    return unlinkBody(path, false);
  });
}

int Zofs::Rmdir(const std::string& path) {
  return frame<int>("Rmdir", traceJoin(path), [&] {
    mu.AssertHeld();  // taken by the frame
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
  if (dir) {
    // rmdir(2) removes empty folders only: the service would delete the
    // folder with everything in it. The tree may be stale: list it afresh.
    if (auto listed = refreshDir(path, l.node); !listed.ok()) return -EIO;
    if (!l.node->chld->empty()) return -ENOTEMPTY;
  }
  if (!dir) {
    if (int kept = keepForHandles(path, *l.node); kept != 0) return kept;
  }
  zoapi::BzAttr& attr = *l.node->attr;
  const bool queuedBefore = !dir && inQueue(*l.node);
  // Uploaded from here and not listed since (and maybe written again, its new
  // content still queued): the earlier upload is deleted by its id, looked up
  // now; a queued upload alone would go with its task and leave it there.
  if (!dir) (void)findUploadedId(DirOf(path), *l.parent, l.name, *l.node);
  const std::string deleted = attr.FileId;
  if (!attr.FileId.empty()) {
    std::vector<std::string> ids{attr.FileId};
    auto st = dir ? drive_.Delete(path, ids, {}) : drive_.Delete(path, {}, ids);
    if (!st.ok()) return -ErrnoOf(st.error());
  }
  if (!dir) {
    // Whatever waits for upload of this file goes with it: its tasks (found
    // through the node, whatever path they were handed over at), their
    // documents and snapshots, and a document an earlier run left for the path.
    bool stillQueued;
    {
      base::MutexLock lock(&queue_.mu);
      stillQueued = queue_.Pending(l.node->attr);
      queue_.Forget(l.node->attr);
      task::DropStoredTask(queue_, path, l.name);
    }
    // Its upload ended between the look above and now: what it made is on
    // the service, found by its content id, and goes too.
    if (queuedBefore && !stillQueued) {
      attr.FileId.clear();
      if (findUploadedId(DirOf(path), *l.parent, l.name, *l.node, false) && attr.FileId != deleted) {
        std::vector<std::string> ids{attr.FileId};
        if (auto st = drive_.Delete(path, {}, ids); !st.ok())
          log_.Error(base::Sprintf("%s: its upload, ended during the delete, stays on the service: %v", path,
                                   st.error()));
      }
    }
  }
  if (!dir && taskStatus(*l.node) == task::kTaskLocal && !l.node->temppath.empty()) {
    if (l.node->opencnt > 0) {
      // unlink(2): its handles keep the content until the last close.
      SetAside(*l.node);
    } else {
      if (l.node->openfile >= 0) ::close(l.node->openfile);
      l.node->openfile = -1;
      ::unlink(l.node->temppath.c_str());
    }
  }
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

int Zofs::Rename(const std::string& oldpath, const std::string& newpath, bool noreplace) {
  return frame<int>("Rename", traceJoin(oldpath, newpath), [&] {
    mu.AssertHeld();  // taken by the frame
    return renameBody(oldpath, newpath, noreplace);
  });
}

int Zofs::renameBody(const std::string& oldpath, const std::string& newpath, bool noreplace) {
  Lookup from = lookupNode(oldpath, nullptr);
  if (!from.node) return -ENOENT;
  NodePtr node = from.node;
  if (!node->IsDir() && IsHiddenName(BaseName(newpath))) return hideBody(oldpath, newpath, node);
  Lookup to = lookupNode(newpath, node.get());
  if (to.parent == nullptr) return -ENOENT;
  if (!to.name.empty() && BadNewName(to.name)) return -EINVAL;
  if (to.name.empty()) {
    // Onto itself answers 0; into its own subtree is refused.
    Lookup same = lookupNode(newpath, nullptr);
    return same.node == node && same.parent == from.parent && same.name == from.name ? 0 : -EINVAL;
  }
  if (to.parent == from.parent && to.name == from.name) return 0;
  if (noreplace && to.node) return -EEXIST;
  // A file can only hold entries once it is a folder.
  if (!to.parent->IsDir()) return -ENOTDIR;

  zoapi::BzAttr& attr = *node->attr;
  if (to.node) {
    if (to.node->IsDir() && !node->IsDir()) return -EISDIR;
    if (!to.node->IsDir() && node->IsDir()) return -ENOTDIR;
    // A folder is replaced only when empty, judged by a fresh listing.
    if (to.node->IsDir()) {
      if (auto listed = refreshDir(newpath, to.node); !listed.ok()) return -EIO;
      if (!to.node->chld->empty()) return -ENOTEMPTY;
    }
    if (int kept = keepForHandles(newpath, *to.node); kept != 0) return kept;
    // A file uploaded from here and not listed since (and maybe written
    // again, its new content still queued): its service id is looked up now,
    // while it is the only entry of that name, so that the replaced entry is
    // deleted below instead of staying beside the new one.
    if (!to.node->IsDir()) (void)findUploadedId(DirOf(newpath), *to.parent, to.name, *to.node);
  }
  // A file whose content waits in the upload queue is renamed or moved in its
  // task: its upload then gets the new name and folder (placement). Its
  // earlier upload, if any, is looked up first: a listing made before the new
  // content is placed still shows that one at the old path, known by this id
  // as the file's own (not a file of its own at that name).
  if (!attr.IsDir && inQueue(*node)) (void)findUploadedId(DirOf(oldpath), *from.parent, from.name, *node);
  // Whether it is queued is asked in the holding that records the rename: an
  // upload that ends in between would never carry it out, and the file would
  // stay on the service under its old name.
  bool queued = false;
  if (!attr.IsDir) {
    base::MutexLock lock(&queue_.mu);
    queued = queue_.Pending(node->attr);
    if (queued && to.parent == from.parent) queue_.ReName(node->attr, to.name);
    else if (queued) queue_.Move(node->attr, newpath, to.parent->attr->FileId);
  }
  // Not queued (any more): its upload is on the service, found by its id.
  if (!attr.IsDir && !queued) (void)findUploadedId(DirOf(oldpath), *from.parent, from.name, *node);

  const bool onService = !queued && !attr.FileId.empty();
  const int64_t kind = attr.IsDir ? 0 : 1;
  std::vector<std::string> ids{attr.FileId};
  if (queued) {
    // Recorded above.
  } else if (onService) {
    // The entry is renamed or moved first; a refusal leaves everything as it
    // was.
    base::Status st;
    if (to.parent == from.parent) {
      st = drive_.ReName(from.parent->attr->FileId, oldpath, attr.FileId, to.name, kind);
    } else {
      st = attr.IsDir ? drive_.Move(from.parent->attr->FileId, oldpath, newpath, ids, {}, to.parent->attr->FileId)
                      : drive_.Move(from.parent->attr->FileId, oldpath, newpath, {}, ids, to.parent->attr->FileId);
      if (st.ok() && to.name != from.name) {
        // A move keeps the service's name: the new one is sent as well.
        base::Status named = drive_.ReName(to.parent->attr->FileId, oldpath, attr.FileId, to.name, kind);
        if (!named.ok()) {
          // Put it back where it was, so that the answer tells the truth.
          (void)(attr.IsDir
                     ? drive_.Move(to.parent->attr->FileId, newpath, oldpath, ids, {}, from.parent->attr->FileId)
                     : drive_.Move(to.parent->attr->FileId, newpath, oldpath, {}, ids, from.parent->attr->FileId));
          st = named;
        }
      }
    }
    if (!st.ok()) return -ErrnoOf(st.error());
  }
  // Else only local (being written, or a failed write): the tree alone.

  if (to.node && !to.node->IsDir()) {
    // The replaced file's upload must not land after all.
    base::MutexLock lock(&queue_.mu);
    queue_.Forget(to.node->attr);
  }
  if (to.node && !to.node->attr->FileId.empty()) {
    // rename(2) replaces the target: only now that the entry has its new
    // name is the old one deleted (the service keeps both meanwhile).
    std::vector<std::string> target{to.node->attr->FileId};
    auto gone = to.node->IsDir() ? drive_.Delete(newpath, target, {}) : drive_.Delete(newpath, {}, target);
    if (!gone.ok())
      log_.Error(base::Sprintf("%s: the replaced entry stays on the service: %v", newpath, gone.error()));
  }

  if (to.node) {
    if (!to.node->IsDir() && taskStatus(*to.node) == task::kTaskLocal && !to.node->temppath.empty()) {
      if (to.node->opencnt > 0) SetAside(*to.node);  // as an unlink: gone at its last close
      else ::unlink(to.node->temppath.c_str());
    }
    int r = removeNode(newpath, to.node->IsDir());
    if (r != 0) return r;
  }
  if (!attr.IsDir && taskStatus(*node) == task::kTaskLocal && !node->temppath.empty()) SetAside(*node);
  from.parent->chld->erase(from.name);
  ++from.parent->childChanges;
  // The name is what a listing matches the entry by: kept old, the next
  // listing of its folder would take it for gone and drop it, with what only
  // this tree holds below it (files being written, uploads not yet placed).
  attr.FileName = to.name;
  Repath(*node, newpath);
  (*to.parent->chld)[to.name] = node;
  ++to.parent->childChanges;

  // An open destination folder is listed again at once.
  NodePtr dest = lookupNode(DirOf(newpath), nullptr).node;
  if (dest && dest->IsDir() && openmap.count(dest->stat.ino)) (void)refreshDir(DirOf(newpath), dest);
  return 0;
}

}  // namespace zofs
