// Renaming and moving entries, in four steps: the checks that answer an error
// before anything changes; the decision how the entry is renamed (a file
// whose content waits in the upload queue in its tasks, an entry on the
// service there, an entry only this drive holds in the tree alone); the
// change on the service, undone when it is only half made; and the change of
// the tree, which replaces the target. As for every namespace change, the
// tree follows the service only once the service has made the change, and
// the service is asked with the lock released (the namespace lock held).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <set>
#include <thread>

#include "base/gofmt.h"
#include "task/conflicts.h"
#include "task/src_queue.h"
#include "task/upload.h"
#include "zoapi/reach.h"
#include "zoapi/zolan.h"
#include "zofs/errors.h"
#include "zofs/names.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// A renamed or moved entry, and everything below it, answers to its new path.
void Repath(node_t& node, const std::string& path) {
  node.attr->Path = path;
  if (!node.chld) return;
  for (auto& [name, child] : *node.chld) Repath(*child, path + "/" + name);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return (dir == "/" ? "" : dir) + "/" + name;
}

// What the service must still hold at a replaced file's name for the file to
// be deleted there: content this drive knew for it (listed, uploaded from
// here, or what its local version started from). Copied out of the tree.
struct ReplacedCheck {
  std::string dirId, dirPath, name;
  std::string targetId;  // the replaced entry as the drive knew it ("": none)
  std::string ownId;     // the renamed entry's own, never counted as another's
  std::set<std::string> known;
};

ReplacedCheck CheckOf(const node_t& toParent, const std::string& dirPath, const std::string& name,
                      const node_t& target, const node_t& source) {
  ReplacedCheck c{toParent.attr->FileId, dirPath, name, target.attr->FileId, source.attr->FileId, {}};
  for (const std::string& fid : {target.attr->GetFid(), target.listedFid, target.base.known ? target.base.fid : ""})
    if (!fid.empty()) c.known.insert(fid);
  return c;
}

// What the service holds at the name now.
struct ReplacedVerdict {
  bool checked = false;  // the folder was listed
  base::Error error;     // else why not
  // A file there holds content the drive never knew: another device saved
  // it after the drive's listing, and it must not be deleted.
  bool changed = false;
  std::string deleteId;            // the replaced entry, unchanged: it goes
  std::vector<std::string> names;  // every name in the folder
};

// Lists the folder; no lock.
ReplacedVerdict JudgeReplaced(zoapi::Zolan& drive, const ReplacedCheck& c) {
  ReplacedVerdict v;
  auto listing = drive.ReadDir(c.dirId, c.dirPath);
  if (!listing.ok()) {
    v.error = listing.error();
    return v;
  }
  v.checked = true;
  for (const auto& f : listing->Files) {
    v.names.push_back(f.Name);
    if (f.Type != 1 || f.Name != c.name || (!c.ownId.empty() && f.Id == c.ownId)) continue;
    if (c.known.count(f.Fid) == 0 && !task::UploadedHere(f.Fid)) v.changed = true;
    else if (!c.targetId.empty() && f.Id == c.targetId) v.deleteId = f.Id;
  }
  if (v.changed) v.deleteId.clear();
  return v;
}

}  // namespace

// What the checks found and the decision made: the entry, the folders it
// leaves and enters (kept alive while the lock is released), and the entry
// it replaces.
struct Zofs::RenamePlan {
  std::string oldpath, newpath;
  NodePtr node;
  NodePtr fromParent, toParent;
  std::string fromName, toName;
  NodePtr target;          // null: nothing at the new path
  NodePtr listedTarget;    // the folder to replace, once listed for the check that it is empty
  bool queued = false;     // renamed in its upload tasks
  bool onService = false;  // renamed on the service
  // What the service held at the replaced file's name, when asked before the
  // rename on the service.
  std::optional<ReplacedVerdict> replaced;
  // Another device's version holds the name the user asked for (this path):
  // the entry went beside it, to newpath, under a conflict name.
  std::string keptBeside;
};

int Zofs::Rename(const std::string& oldpath, const std::string& newpath, bool noreplace) {
  return namingFrame<int>("Rename", traceJoin(oldpath, newpath), [&] {
    nsmu.AssertHeld();  // taken by the frame
    mu.AssertHeld();
    return renameBody(oldpath, newpath, noreplace);
  });
}

int Zofs::renameBody(const std::string& oldpath, const std::string& newpath, bool noreplace) {
  RenamePlan plan;
  int decided = kTreeChanged;
  while (decided == kTreeChanged) {
    if (std::optional<int> answer = renameCheck(oldpath, newpath, noreplace, plan)) return *answer;
    decided = renameDecide(plan);
  }
  if (decided != 0) return decided;
  // The replaced file's upload is sending its last part: renamed now, our
  // entry would hold that name when the part lands, and take its content.
  // It lands first (bounded by a part's time limit), then all is checked again.
  if (plan.onService && plan.target && !plan.target->IsDir() && queue_.Landing(plan.target->attr)) {
    const std::shared_ptr<zoapi::BzAttr> landing = plan.target->attr;
    const bool landed = unlocked([&] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(task::kPartTimeoutMs);
      while (queue_.Landing(landing) && std::chrono::steady_clock::now() < until && !stopping_.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return !queue_.Landing(landing);
    });
    if (landed) return renameBody(oldpath, newpath, noreplace);
  }
  if (plan.onService && plan.target && !plan.target->IsDir()) {
    // The name is taken only from the version this drive knew: a file
    // another device saved there meanwhile keeps it.
    const ReplacedCheck check = CheckOf(*plan.toParent, DirOf(plan.newpath), plan.toName, *plan.target, *plan.node);
    ReplacedVerdict v = unlocked([&] { return JudgeReplaced(drive_, check); });
    if (!renameUnchanged(plan)) return renameBody(oldpath, newpath, noreplace);
    // Unknown, the other version is not risked: nothing changes.
    if (!v.checked) return -ListingErrno(v.error);
    if (v.changed) {
      std::set<std::string> used(v.names.begin(), v.names.end());
      for (const auto& [name, child] : *plan.toParent->chld) used.insert(name);
      plan.keptBeside = plan.newpath;
      plan.toName = task::ConflictName(plan.toName, std::time(nullptr),
                                       [&](const std::string& n) { return used.count(n) > 0; });
      plan.newpath = JoinPath(DirOf(plan.newpath), plan.toName);
      plan.target = nullptr;
    } else {
      plan.replaced = std::move(v);
    }
  }
  if (plan.onService) {
    // The entry is renamed or moved first; a refusal leaves everything as it
    // was.
    const RenameCall call = renameCall(plan);
    if (base::Status st = unlocked([&] { return renameOnService(call); }); !st.ok()) return -ErrnoOf(st.error());
  }
  // Else only local (being written, or a failed write): the tree alone.
  const int r = renameInTree(plan);
  if (r == 0 && !plan.keptBeside.empty()) keepBeside(plan);
  return r;
}

void Zofs::keepBeside(const RenamePlan& plan) {
  log_.Warning(base::Sprintf("%s: another device saved it after this drive listed it; its version keeps the name and "
                             "%s is kept beside it as %s",
                             plan.keptBeside, plan.oldpath, plan.newpath));
  const task::ConflictRecord record{.path = plan.keptBeside,
                                    .keptAs = plan.newpath,
                                    .at = static_cast<int64_t>(std::time(nullptr)),
                                    .kind = "changed"};
  auto recorded = unlocked([&] { return task::RecordConflict(queue_.store(), record); });
  if (!recorded.ok()) log_.Warning(base::Sprintf("%s: conflict not recorded: %v", plan.keptBeside, recorded.error()));
  // What the drive shows at the name (the kernel, after the rename, takes it
  // for ours) is the other version, listed now.
  staleInKernel(plan.keptBeside);
  const std::string dir = DirOf(plan.keptBeside);
  if (NodePtr dest = lookupNode(dir, nullptr).node; dest && dest->IsDir()) (void)listUnlocked(dir, dest);
}

std::optional<int> Zofs::renameCheck(const std::string& oldpath, const std::string& newpath, bool noreplace,
                                     RenamePlan& plan) {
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
  if (to.node) {
    if (to.node->IsDir() && !node->IsDir()) return -EISDIR;
    if (!to.node->IsDir() && node->IsDir()) return -ENOTDIR;
    // A folder is replaced only when empty, judged by a fresh listing. It is
    // made with the lock released: the checks then start again.
    if (to.node->IsDir() && plan.listedTarget != to.node) {
      if (auto listed = listUnlocked(newpath, to.node); !listed.ok())
        return -ListingErrno(listed.error());
      plan.listedTarget = to.node;
      return renameCheck(oldpath, newpath, noreplace, plan);
    }
    if (to.node->IsDir() && !to.node->chld->empty()) return -ENOTEMPTY;
  }
  plan.oldpath = oldpath;
  plan.newpath = newpath;
  plan.node = node;
  plan.fromParent = lookupNode(DirOf(oldpath), nullptr).node;
  plan.toParent = lookupNode(DirOf(newpath), nullptr).node;
  plan.fromName = from.name;
  plan.toName = to.name;
  plan.target = to.node;
  return std::nullopt;
}

int Zofs::renameDecide(RenamePlan& plan) {
  node_t& node = *plan.node;
  zoapi::BzAttr& attr = *node.attr;
  if (plan.target && plan.target->emptyEntry) {
    // A replaced file emptied here: its old content on the service goes
    // first, or it would show again beside the new one.
    if (int r = settleBeforeGone(plan.newpath, *plan.target); r != 0) return r;
    if (!renameUnchanged(plan)) return kTreeChanged;
  }
  if (node.emptyEntry && !zoapi::Link().Offline()) {
    // Its old content leaves the old name too: left there, a new file of
    // that name would find the service holding another version and be kept
    // beside it as a conflict. Offline the background worker does it later.
    (void)settleBeforeGone(plan.oldpath, node);
    if (!renameUnchanged(plan)) return kTreeChanged;
  }
  if (plan.target) {
    if (int kept = keepForHandles(plan.newpath, *plan.target); kept != 0) return kept;
    // A file uploaded from here and not listed since (and maybe written
    // again, its new content still queued): its service id is looked up now,
    // while it is the only entry of that name, so that the replaced entry is
    // deleted below instead of staying beside the new one.
    if (!plan.target->IsDir())
      (void)findUploadedId(DirOf(plan.newpath), *plan.toParent, plan.toName, *plan.target);
  }
  if (!renameUnchanged(plan)) return kTreeChanged;
  // A file whose content waits in the upload queue is renamed or moved in its
  // task: its upload then gets the new name and folder (placement). Its
  // earlier upload, if any, is looked up first: a listing made before the new
  // content is placed still shows that one at the old path, known by this id
  // as the file's own (not a file of its own at that name).
  if (!attr.IsDir && inQueue(node))
    (void)findUploadedId(DirOf(plan.oldpath), *plan.fromParent, plan.fromName, node);
  if (!renameUnchanged(plan)) return kTreeChanged;
  // Whether it is queued is asked in the holding that records the rename: an
  // upload that ends in between would never carry it out, and the file would
  // stay on the service under its old name.
  plan.queued = !attr.IsDir && renameInTasks(plan);
  // Not queued (any more): its upload is on the service, found by its id.
  if (!attr.IsDir && !plan.queued)
    (void)findUploadedId(DirOf(plan.oldpath), *plan.fromParent, plan.fromName, node);
  if (!plan.queued && !renameUnchanged(plan)) return kTreeChanged;  // nothing recorded yet
  plan.onService = !plan.queued && !attr.FileId.empty();
  return 0;
}

bool Zofs::renameUnchanged(const RenamePlan& plan) {
  Lookup from = lookupNode(plan.oldpath, nullptr), to = lookupNode(plan.newpath, nullptr);
  return from.node == plan.node && from.parent == plan.fromParent.get() && to.parent == plan.toParent.get() &&
         to.node == plan.target && !(plan.target && plan.target->IsDir() && !plan.target->chld->empty());
}

bool Zofs::renameInTasks(const RenamePlan& plan) {
  return plan.toParent == plan.fromParent
             ? queue_.RenameIfPending(plan.node->attr, plan.toName)
             : queue_.MoveIfPending(plan.node->attr, plan.newpath, plan.toParent->attr->FileId);
}

Zofs::RenameCall Zofs::renameCall(const RenamePlan& plan) const {
  const zoapi::BzAttr& attr = *plan.node->attr;
  return RenameCall{plan.oldpath,
                    plan.newpath,
                    attr.FileId,
                    plan.fromParent->attr->FileId,
                    plan.toParent->attr->FileId,
                    plan.fromName,
                    plan.toName,
                    attr.IsDir};
}

base::Status Zofs::renameOnService(const RenameCall& c) {
  const int64_t kind = c.dir ? 0 : 1;
  std::vector<std::string> ids{c.id};
  if (c.fromParentId == c.toParentId) return drive_.ReName(c.fromParentId, c.oldpath, c.id, c.toName, kind);
  base::Status st = c.dir ? drive_.Move(c.fromParentId, c.oldpath, c.newpath, ids, {}, c.toParentId)
                          : drive_.Move(c.fromParentId, c.oldpath, c.newpath, {}, ids, c.toParentId);
  if (!st.ok() || c.toName == c.fromName) return st;
  // A move keeps the service's name: the new one is sent as well.
  base::Status named = drive_.ReName(c.toParentId, c.oldpath, c.id, c.toName, kind);
  if (!named.ok()) {
    // Put it back where it was, so that the answer tells the truth.
    (void)(c.dir ? drive_.Move(c.toParentId, c.newpath, c.oldpath, ids, {}, c.fromParentId)
                 : drive_.Move(c.toParentId, c.newpath, c.oldpath, {}, ids, c.fromParentId));
  }
  return named;
}

int Zofs::renameInTree(RenamePlan& plan) {
  node_t& node = *plan.node;
  zoapi::BzAttr& attr = *node.attr;
  const NodePtr& target = plan.target;
  // Handed to the queue during the service call (its last handle closed, at
  // the old path): its upload goes to the new path as well.
  if (plan.onService && !attr.IsDir) (void)renameInTasks(plan);
  markChanged(*plan.fromParent);
  markChanged(*plan.toParent);
  if (target && !target->IsDir()) {
    // The replaced file's upload must not land after all.
    queue_.Forget(target->attr);
  }
  const std::string targetId = target ? target->attr->FileId : "";
  if (target) {
    if (!target->IsDir() && contentAt(*target) == ContentAt::kCacheFile && !target->temppath.empty()) {
      if (target->opencnt > 0) forgetCopy(*target);  // as an unlink: gone at its last close
      else dropCopy(*target);
    }
    // Else a listing during the service call found it gone already.
    if (lookupNode(plan.newpath, nullptr).node == target) (void)removeNode(plan.newpath, target->IsDir());
  }
  if (auto old = plan.fromParent->chld->find(plan.fromName);
      old != plan.fromParent->chld->end() && old->second == plan.node) {
    plan.fromParent->chld->erase(old);
    ++plan.fromParent->childChanges;
  } else if (node.stat.nlink == 0) {
    // A listing of the old folder after the service call found it gone there.
    node.stat.nlink = 1;
  }
  // The name is what a listing matches the entry by: kept old, the next
  // listing of its folder would take it for gone and drop it, with what only
  // this tree holds below it (files being written, uploads not yet placed).
  attr.FileName = plan.toName;
  Repath(node, plan.newpath);
  // A node a listing made meanwhile for the entry at its new name gives way.
  (*plan.toParent->chld)[plan.toName] = plan.node;
  ++plan.toParent->childChanges;
  if (!attr.IsDir && contentAt(node) == ContentAt::kCacheFile && !node.temppath.empty())
    journalCopy(plan.newpath, node);
  // A local empty file's record follows it (a replaced one's goes first).
  if (target && !target->IsDir()) forgetEmpty(*plan.toParent, plan.toName, *target);
  moveEmpty(*plan.fromParent, plan.fromName, *plan.toParent, plan.toName, plan.newpath, node);

  if (!targetId.empty() && target->IsDir()) {
    // rename(2) replaces the target: only now that the entry has its new
    // name is the old one deleted (the service keeps both meanwhile).
    std::vector<std::string> ids{targetId};
    auto gone = unlocked([&] { return drive_.Delete(plan.newpath, ids, {}); });
    if (!gone.ok())
      log_.Error(base::Sprintf("%s: the replaced entry stays on the service: %v", plan.newpath, gone.error()));
  } else if (!targetId.empty()) {
    // A replaced file is deleted only while the service still holds the
    // version the drive knew (asked now, unless asked before the rename on
    // the service). Another device's newer one stays, and an upload renamed
    // onto its name is kept beside it by its placement.
    const ReplacedCheck check = CheckOf(*plan.toParent, DirOf(plan.newpath), plan.toName, *target, node);
    std::optional<ReplacedVerdict> asked = plan.replaced;
    base::Status gone = base::Ok();
    const ReplacedVerdict v = unlocked([&] {
      ReplacedVerdict r = asked ? *asked : JudgeReplaced(drive_, check);
      if (!r.deleteId.empty()) gone = drive_.Delete(plan.newpath, {}, {r.deleteId});
      return r;
    });
    if (!v.checked)
      log_.Warning(base::Sprintf("%s: what the service holds there now is unknown (%v): the replaced file stays on "
                                 "the service, and this version goes beside it if it is not the one replaced",
                                 plan.newpath, v.error));
    else if (v.changed)
      log_.Warning(base::Sprintf("%s: another device saved it after this drive listed it; its version keeps the "
                                 "name and %s is kept beside it once uploaded",
                                 plan.newpath, plan.oldpath));
    else if (!gone.ok())
      log_.Error(base::Sprintf("%s: the replaced entry stays on the service: %v", plan.newpath, gone.error()));
  }

  // An open destination folder is listed again at once.
  NodePtr dest = lookupNode(DirOf(plan.newpath), nullptr).node;
  if (dest && dest->IsDir() && openmap.count(dest->stat.ino)) (void)listUnlocked(DirOf(plan.newpath), dest);
  return 0;
}

}  // namespace zofs
