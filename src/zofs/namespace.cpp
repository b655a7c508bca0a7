// Making folders, deleting and renaming entries: each change is passed on to
// the service at once and then applied to the tree whatever the service
// answered; the next listing of the folder brings the tree back in line.
#include <cerrno>

#include "zoapi/zolan.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// The folder that holds `path`: cut at its last "/", "/" when nothing is left.
std::string DirOf(const std::string& path) {
  size_t i = path.find_last_of('/');
  if (i == std::string::npos || i == 0) return "/";
  return path.substr(0, i);
}

}  // namespace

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
  auto id = drive_.MkDir(l.parent->attr->FileId, l.name);
  auto attr = std::make_shared<task::BzAttr>();
  attr->FileId = id.ok() ? *id : "";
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
  Lookup l = lookupNode(path, nullptr);
  if (!l.node) return -ENOENT;
  if (dir && l.node->IsDir()) {
    // rmdir(2) removes empty folders only: the service would delete the
    // folder with everything in it. A folder never listed is listed first.
    if (!l.node->listed) (void)refreshDir(path, l.node);
    if (!l.node->chld->empty()) return -ENOTEMPTY;
  }
  std::vector<std::string> ids{l.node->attr->FileId};
  (void)(dir ? drive_.Delete(path, ids, {}) : drive_.Delete(path, {}, ids));
  return removeNode(path, dir);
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
  Lookup to = lookupNode(newpath, node.get());
  if (to.parent == nullptr) return -ENOENT;
  if (to.name.empty()) {
    // Onto itself answers 0; into its own subtree is refused.
    Lookup same = lookupNode(newpath, nullptr);
    return same.node == node && same.parent == from.parent && same.name == from.name ? 0 : -EINVAL;
  }
  if (to.parent == from.parent && to.name == from.name) return 0;
  if (noreplace && to.node) return -EEXIST;
  // A file can only hold entries once it is a folder.
  if (!to.parent->IsDir()) return -ENOTDIR;

  task::BzAttr& attr = *node->attr;
  if (attr.FileId.empty() && taskStatus(*node) == task::kTaskDone) {
    // Uploaded, but the tree does not hold its service id yet.
    auto listing = drive_.ReadDir(from.parent->attr->FileId, from.parent->attr->Path);
    if (!listing.ok()) return 0;
    for (const auto& f : listing->Files) {
      if (f.Name == from.name) attr.FileId = f.Id;
    }
  }

  if (to.node) {
    // rename(2) replaces the target: without this the service would keep it
    // beside (or instead of) the renamed entry.
    std::vector<std::string> target{to.node->attr->FileId};
    if (to.node->IsDir()) (void)drive_.Delete(newpath, target, {});
    else (void)drive_.Delete(newpath, {}, target);
  }
  std::vector<std::string> ids{attr.FileId};
  if (to.parent == from.parent) {
    (void)drive_.ReName(from.parent->attr->FileId, oldpath, attr.FileId, to.name, attr.IsDir ? 0 : 1);
  } else if (attr.IsDir) {
    (void)drive_.Move(from.parent->attr->FileId, oldpath, newpath, ids, {}, to.parent->attr->FileId);
  } else {
    (void)drive_.Move(from.parent->attr->FileId, oldpath, newpath, {}, ids, to.parent->attr->FileId);
  }
  if (to.parent != from.parent && to.name != from.name) {
    // A move keeps the service's name: the new one is sent as well.
    (void)drive_.ReName(to.parent->attr->FileId, oldpath, attr.FileId, to.name, attr.IsDir ? 0 : 1);
  }

  if (to.node) {
    int r = removeNode(newpath, to.node->IsDir());
    if (r != 0) return r;
  }
  from.parent->chld->erase(from.name);
  attr.Path = newpath;
  (*to.parent->chld)[to.name] = node;

  // An open destination folder is listed again at once.
  NodePtr dest = lookupNode(DirOf(newpath), nullptr).node;
  if (dest && dest->IsDir() && openmap.count(dest->stat.ino)) (void)refreshDir(DirOf(newpath), dest);
  return 0;
}

}  // namespace zofs
