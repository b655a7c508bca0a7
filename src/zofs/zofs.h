// The mounted drive's file-system object: the node tree, the open handles and
// every operation the kernel's requests reach. Nothing here includes <fuse.h>:
// fuse_host.cpp translates the library's calls into these plain methods, so
// each operation can be called and tested without a mount.
//
// Lock order: namespace lock → file-system lock → task-list lock → store lock
//
//   Zofs::nsmu        the namespace lock, taken (before mu) for their whole
//                     body by the operations that make, remove or rename
//                     names: Mkdir, Rmdir, Unlink, Rename and Mknod (their
//                     frame, trace.h). They run one at a time, and hold it
//                     while they ask the service with mu released: no other
//                     name change comes between what they checked and what
//                     they apply. Listings may still merge meanwhile (they add
//                     and drop entries), so after a call an operation looks
//                     its nodes up again before it changes the tree.
//   Zofs::mu          the one lock of the file system. Every operation except
//                     Statfs and the unsupported ones holds it for its whole
//                     body (the operation frame, trace.h), with these exceptions:
//                     a read never waits for the network with it held. While
//                     a read waits for slice bytes, or pauses before a retry,
//                     it releases the lock and takes it again when the bytes
//                     arrive or the step ends, keeping only the node (a shared
//                     pointer) and the buffer it waits on (pinned in the slice
//                     budget, so never evicted); after retaking it, it checks
//                     that the buffer is still the node's for that slice
//                     before starting a retry. Listings, namespace changes and
//                     reads of other slices go on meanwhile. A folder listing
//                     (Readdir) likewise asks the service with the lock
//                     released, keeping the folder's node; it merges the
//                     answer only when the folder's entries did not change
//                     (node.childChanges) and the folder is still at its path,
//                     and asks again otherwise. And a namespace change makes
//                     its service calls (MkDir, ReName, Move, Delete and its
//                     listings) with it released, keeping its nodes, under
//                     the namespace lock. The lock guards
//                     the tree, the handle table, the inode counter, the slice
//                     budget and every node field (node.h).
//   ItemQueue::mu     the task-list lock of the queue the drive hands files
//                     to, private to it: each queue call made here takes it
//                     itself (a node's task status is read and written under
//                     it), while Zofs::mu is held, never the other way round.
//   FuseHost's stale-path lock (fuse_host.cpp), a leaf: the stale hook takes
//                     it under Zofs::mu to note a path; the host's thread that
//                     tells the kernel holds neither while it does.
//
// Written by other threads without Zofs::mu: a node's BzAttr download members
// (download threads, under the record's download lock), its Fid (upload
// workers), and the slice buffers (download threads append through Zobuf,
// which has its own lock and wakes waiting readers; it is a leaf, taken with
// or without Zofs::mu and never across I/O).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "state/state_db.h"
#include "task/item_queue.h"
#include "zofs/listed.h"
#include "zofs/node.h"
#include "zofs/slice_budget.h"
#include "wire/model.h"

namespace zoapi {
class Zolan;
}
namespace state {
class StateDb;
}
namespace cache {
class ContentCache;
}

namespace zofs {

// The requesting user and group of the current request.
struct Caller {
  uint32_t uid = 0;
  uint32_t gid = 0;
};
// Where the operation frame learns the caller; the host sets it once. Without
// one, every caller is 0/0.
void SetCallerSource(Caller (*source)());
Caller CurrentCaller();

// The owner pair given to every node made: set by the first Opendir of "/"
// (and by Mount, from the mounting user) while still 0; kept across mounts.
Caller OwnerPair();
void SetOwnerPairIfUnset(Caller c);

// A failure that an operation answers with an error number; the frame writes
// its text in the trace line ("!PANIC:...").
class OpError : public std::runtime_error {
 public:
  explicit OpError(int err);
  int err() const { return err_; }

 private:
  int err_;
};

// What a Zofs is made with. The defaults are the running program's; tests
// change the client, the log and the read waits.
struct Options {
  zoapi::Zolan* drive = nullptr;  // null: zoapi::Drive
  task::ItemQueue* queue = nullptr;  // null: task::Queue()
  base::Logger* log = nullptr;    // null: zofs.log in the log folder
  std::string prefix;             // folder of temporary files; empty: platform::WriteCacheDir()
  // How old a folder's listing may be before a lookup of a name it lacks
  // lists it again (a file another device added meanwhile).
  std::chrono::milliseconds lookup_relist{3000};
  // One wait step of a read, the limit of one download attempt (counted in
  // steps), and the unit of the pauses before retries (1× then 2×).
  std::chrono::milliseconds step{100};
  std::chrono::milliseconds attempt_limit{60000};
  std::chrono::milliseconds retry_pause{5000};
  // Bytes all slice buffers together may hold (least recently used evicted
  // beyond it), and the most slices a sequential reader's read-ahead keeps
  // downloading ahead of it.
  size_t read_budget = size_t{256} << 20;
  int read_ahead_cap = 8;
  // The account's local state: listings of earlier mounts, and times set
  // through the drive. Null: none; a folder is asked of the service the
  // first time it is read in a mount. Thread-safe of its own, outlives the
  // Zofs.
  state::StateDb* store = nullptr;
  // Where downloaded slices are kept on disk and read again; null: none, a
  // file is downloaded again at each open. Outlives the Zofs.
  cache::ContentCache* cache = nullptr;
  // How often the folders kept on this machine are walked again for
  // content changed on the service.
  std::chrono::milliseconds keep_every{300000};
  // How old a folder's listing may be before a read of the folder asks the
  // service again, in the background (the read answers from the tree). 0:
  // every read of a folder from its start asks and waits.
  std::chrono::milliseconds refresh{0};
  // A folder of at least `forget_at` entries, closed and unused this long,
  // gives up the nodes of its files known only from the service (with a
  // store only: they are made again from its stored listing when needed).
  std::chrono::milliseconds forget_after{60000};
  size_t forget_at = 5000;
  // How a pause before a retry is taken; null: the calling thread sleeps.
  std::function<void(std::chrono::milliseconds)> pause;
  // Ends the mount without waiting (Statfs on an invalid token); null: the
  // process-wide mount's.
  std::function<void()> unmount;
};

// Asks the process-wide mount to end and returns at once (safe on the mount's
// own request threads, which the unmount waits for).
void RequestUnmount();

// The file system's log, zofs.log ("[%lvl%]: %time% - %msg%"), opened on first use.
base::Logger& FsLog();

class Zofs {
 public:
  explicit Zofs(Options options = {});
  ~Zofs();  // stops and joins the download threads
  Zofs(const Zofs&) = delete;
  Zofs& operator=(const Zofs&) = delete;

  // The drive is being unmounted: reads waiting for a slice, and pauses
  // before retries, give up at once. Any thread, without the lock.
  void Stop();

  // Waits up to `limit` until no folder is open, and says whether none is.
  // A folder closed just before an unmount is released by a request the
  // kernel sends after the close has returned; ending the connection first
  // drops it, and the FUSE library then keeps that folder's handle (and its
  // buffer) for good. Any thread, without the lock; it takes `mu` only when
  // it is free.
  bool AwaitFoldersClosed(std::chrono::milliseconds limit) EXCLUDES(mu);

  // Where the file system tells the kernel that what it holds of a path
  // (attributes, cached pages) is stale: a listing found the file gone or
  // changed on the service. Called with the lock held, so it must only take
  // note and return (the host tells the kernel from a thread of its own).
  // Null: nobody is told (no kernel caches this tree).
  using StaleFn = std::function<void(const std::string& path)>;
  void SetStaleHook(StaleFn stale) EXCLUDES(mu);

  // Lists the folder at `path` again soon, in the background (its listing
  // is known to be behind the service). Any thread, without the lock.
  void RefreshSoon(const std::string& path);

  // ---- The operations. Each runs inside the operation frame: the lock (the
  // namespace lock first for the name changes), a trace line in zofs.log, any
  // failure turned into an error number.
  // Handles are inode numbers; kNoHandle means "by path".
  int Getattr(const std::string& path, Stat_t* st, uint64_t fh) EXCLUDES(mu);
  std::pair<int, uint64_t> Opendir(const std::string& path) EXCLUDES(mu);
  // Readdir hands `fill` each entry with the offset to go on from after it;
  // `fill` answers false when it takes no more. From offset 0 the folder is
  // listed on the service; from another, the entries of that listing follow.
  using FillFn = std::function<bool(const std::string& name, const Stat_t* st, int64_t ofst)>;
  int Readdir(const std::string& path, const FillFn& fill, int64_t ofst, uint64_t fh) EXCLUDES(mu);
  int Releasedir(const std::string& path, uint64_t fh) EXCLUDES(mu);
  // `keep_cache`, when given, says whether the kernel may keep what it holds
  // of the file's pages: its content is the service's and has not changed
  // since the file's last open.
  std::pair<int, uint64_t> Open(const std::string& path, int flags, bool* keep_cache = nullptr) EXCLUDES(mu);
  int Release(const std::string& path, uint64_t fh) EXCLUDES(mu);
  int Read(const std::string& path, char* buff, size_t len, int64_t ofst, uint64_t fh) EXCLUDES(mu);
  int Mkdir(const std::string& path, uint32_t mode) EXCLUDES(mu);
  int Unlink(const std::string& path) EXCLUDES(mu);
  int Rmdir(const std::string& path) EXCLUDES(mu);
  // `noreplace`: the caller asked not to replace an existing target (-EEXIST).
  int Rename(const std::string& oldpath, const std::string& newpath, bool noreplace = false) EXCLUDES(mu);
  // `tmsp` null: both times now.
  int Utimens(const std::string& path, const std::vector<Timespec>* tmsp) EXCLUDES(mu);
  int Chflags(const std::string& path, uint32_t flags) EXCLUDES(mu);
  int Setcrtime(const std::string& path, Timespec tm) EXCLUDES(mu);
  int Setchgtime(const std::string& path, Timespec tm) EXCLUDES(mu);
  // Extended attributes are not kept (EOPNOTSUPP, as for getting, listing
  // and removing them).
  // The one attribute the drive has is "user.zolanfs.offline" on a folder:
  // "1" keeps everything below it on this machine (keeper.cpp), "0" lets
  // it go; Getxattr answers "1" for a kept folder. Others: EOPNOTSUPP.
  int Setxattr(const std::string& path, const std::string& name, const std::string& value, int flags) EXCLUDES(mu);
  int Getxattr(const std::string& path, const std::string& name, std::string* value) EXCLUDES(mu);
  // Modes and owners are the drive's own; what is set is shown for the
  // node's life in this mount and never sent to the service.
  int Chmod(const std::string& path, uint32_t mode, uint64_t fh) EXCLUDES(mu);
  int Chown(const std::string& path, uint32_t uid, uint32_t gid, uint64_t fh) EXCLUDES(mu);
  int Statfs(const std::string& path, Statfs_t* st) EXCLUDES(mu);
  // fsync/fdatasync: the written file's local copy and its journal record
  // reach the disk, so a crash or a power cut after it loses nothing.
  int Fsync(const std::string& path, bool datasync, uint64_t fh) EXCLUDES(mu);
  // The drive is ending (unmount, stop): every file open for writing is
  // handed to the upload queue with what it holds now, as at its last close.
  // Called once no request can reach the drive any more.
  void HandOffOpen() EXCLUDES(mu);
  // How many files are open and written since their last hand-off: what an
  // unmount now would hand over with what they hold.
  int OpenForWriting() EXCLUDES(mu);
  // The user discarded the failed upload of the file at `path`: a file with
  // nothing on the service leaves the drive; one with an earlier upload
  // shows that again.
  void ForgetDiscarded(const std::string& path) EXCLUDES(mu);
  // At the start of a mount: hands the copies an earlier mount or run left
  // without a task to the queue at their recorded place; lists the files of
  // the write-cache folder that neither a task nor the journal knows
  // (RecoveredFiles), never deleting them.
  void recoverCopies() EXCLUDES(mu);
  // The write path (write.cpp). A written file's bytes live in its cache file
  // and are handed to the upload queue at its last release.
  int Mknod(const std::string& path, uint32_t mode, uint64_t dev) EXCLUDES(mu);
  int Write(const std::string& path, const char* buff, size_t len, int64_t ofst, uint64_t fh) EXCLUDES(mu);
  int Truncate(const std::string& path, int64_t size, uint64_t fh) EXCLUDES(mu);

  // ---- The tree. Callers hold the lock.
  struct Lookup {
    node_t* parent = nullptr;
    std::string name;
    NodePtr node;
  };
  // Throws OpError(ENAMETOOLONG) for a component over 255 bytes. With an
  // ancestor, stops with an empty name when the walk reaches it.
  Lookup lookupNode(const std::string& path, const node_t* ancestor) REQUIRES(mu);
  int makeNode(const std::string& path, uint32_t mode, uint64_t dev, task::TaskStatus status,
               std::shared_ptr<zoapi::BzAttr> attr) REQUIRES(mu);
  int removeNode(const std::string& path, bool dir) REQUIRES(mu);
  std::pair<int, uint64_t> openNode(const std::string& path, bool dir) REQUIRES(mu);
  int closeNode(uint64_t fh) REQUIRES(mu);
  NodePtr byHandle(uint64_t fh) REQUIRES(mu);
  // A new local copy's file: a name of its own in the write-cache folder,
  // never one derived from the drive path, so no two files ever share one.
  std::string newCopyFile() const;

  // ---- Writing.
  // Hands the written file at `path` to the upload queue: its cache file
  // becomes a snapshot owned by the new task (a newer hand-off supersedes what
  // the queue held for the path) and the node shares the task's record.
  base::Status FlushForWrite(const std::string& path) REQUIRES(mu);
  // The hand-off once no handle is left: a file changed since its last
  // hand-off goes to the queue (FlushForWrite), unless a write failed (it
  // stays in the drive, logged) or it is an office program's scratch file.
  void handOff(const std::string& path, const std::string& name, node_t& node) REQUIRES(mu);
  // At the last close: a file copied in by an open for writing and never
  // written gives its copy up and is the service's again.
  void dropUnchangedCopy(node_t& node) REQUIRES(mu);
  // Opens a cache file for reading and writing, creating it (0600); `fresh`
  // empties it, else it keeps what it holds. A failure is reported on stderr.
  base::Result<int> openCacheFile(const std::string& file, bool fresh) const;

  // ---- Listing. The folder open under `fh` is brought in line with the
  // service (listUnlocked).
  base::Result<NodePtr> listOpenFolder(const std::string& path, uint64_t fh) REQUIRES(mu);
  // The same for the folder node `dir` at `path`, open or not, with the lock
  // released while the service answers (see the lock order).
  base::Result<NodePtr> listUnlocked(const std::string& path, const NodePtr& dir) REQUIRES(mu);

  // ---- Reading from slices.
  // Copies `len` bytes at `ofst` (within one slice) to buff + pos, waiting for
  // them with the lock released (the lock order above).
  base::Status dealread2(const std::string& path, const NodePtr& node, int64_t ofst, int64_t len, char* buff,
                         size_t bufflen, size_t pos) REQUIRES(mu);
  void ReleaseReadBuffMap(const std::string& path, node_t& node, int64_t ofst, int64_t len) REQUIRES(mu);

  // The namespace lock, taken before `mu` by the frame of the operations that
  // change names (see the lock order).
  base::Mutex nsmu ACQUIRED_BEFORE(mu);
  // The file system's lock, taken by the operation frame.
  // The queue's lock, taken inside its calls, comes after it (above).
  base::Mutex mu;

  // The root folder, and the last inode number given out.
  NodePtr rootNode() const REQUIRES(mu) { return root; }
  uint64_t lastIno() const REQUIRES(mu) { return ino; }

 private:
  uint64_t ino GUARDED_BY(mu) = 0;
  NodePtr root GUARDED_BY(mu);
  std::map<uint64_t, NodePtr> openmap GUARDED_BY(mu);  // handle → open node
  // Files unlinked while open, by the hidden name the host gave them
  // (".fuse_hidden…", unique in the mount): Getattr by that name answers
  // their attributes (nlink 0) until the host unlinks it at the last close.
  // Never listed, never on the service.
  std::map<std::string, NodePtr> hidden_ GUARDED_BY(mu);

  template <class R, class Body>
  R frame(const char* op, const std::string& args, Body body) EXCLUDES(mu);
  template <class R, class Body>
  R untraced(Body body) EXCLUDES(mu);
  // The frame of a name change: the namespace lock, then `frame`.
  template <class R, class Body>
  R namingFrame(const char* op, const std::string& args, Body body) EXCLUDES(nsmu, mu);
  // Runs `call` (a service call of a name change) with `mu` released and
  // answers its result; `call` must touch nothing the lock guards.
  template <class F>
  auto unlocked(F call) REQUIRES(nsmu, mu) {
    mu.Unlock();
    try {
      auto r = call();
      mu.Lock();
      return r;
    } catch (...) {
      mu.Lock();
      throw;
    }
  }

  // The operation bodies, run by the frame with the lock held.
  int getattrBody(const std::string& path, Stat_t* st, uint64_t fh) REQUIRES(mu);
  std::pair<int, uint64_t> opendirBody(const std::string& path) REQUIRES(mu);
  int readdirBody(const std::string& path, const FillFn& fill, int64_t ofst, uint64_t fh) REQUIRES(mu);
  int releaseBody(const std::string& path, uint64_t fh) REQUIRES(mu);
  std::pair<int, uint64_t> openBody(const std::string& path, int flags, bool* keep_cache) REQUIRES(mu);
  int writeBody(const std::string& path, const char* buff, size_t len, int64_t ofst, uint64_t fh) REQUIRES(mu);
  int truncateBody(const std::string& path, int64_t size, uint64_t fh) REQUIRES(mu);
  // Makes the node's content its own cache file, open in `openfile`. When it
  // is not already (a new file, or content on the service or in a queued
  // task's snapshot), the cache file starts empty and takes the first `keep`
  // bytes of the current content; the node gets a task record of its own
  // (status local). Answers 0 or a negated error number, changing nothing then.
  int ownContent(const std::string& path, node_t& node, int64_t keep) REQUIRES(mu);
  base::Status copyFromService(const std::string& path, node_t& node, int fd, int64_t len) REQUIRES(mu);
  int readBody(const std::string& path, char* buff, size_t len, int64_t ofst, uint64_t fh) REQUIRES(mu);
  // The name changes (namespace.cpp, rename.cpp) release `mu` while they ask
  // the service, and look their nodes up again after.
  int mkdirBody(const std::string& path, uint32_t mode) REQUIRES(nsmu, mu);
  int unlinkBody(const std::string& path, bool dir) REQUIRES(nsmu, mu);
  // A file about to be removed or replaced while open: its content becomes a
  // cache file of its own first (fetched from the service or the upload's
  // snapshot), as unlink(2) leaves it to the handles. 0 or a negated error
  // number, and then the file must stay.
  int keepForHandles(const std::string& path, node_t& node) REQUIRES(mu);
  // A rename runs in the steps below (rename.cpp).
  int renameBody(const std::string& oldpath, const std::string& newpath, bool noreplace) REQUIRES(nsmu, mu);
  struct RenamePlan;
  // The checks that answer before anything changes (and the rename to a
  // hidden name, hideBody): an answer, or none when the rename goes on, with
  // `plan` filled in. A folder to replace is listed first, with `mu` released.
  std::optional<int> renameCheck(const std::string& oldpath, const std::string& newpath, bool noreplace,
                                 RenamePlan& plan) REQUIRES(nsmu, mu);
  // Readies a replaced file for its handles and looks up the service ids,
  // then decides: a file whose content waits in the queue is renamed in its
  // tasks (renameInTasks), an entry with a service id on the service, any
  // other in the tree alone. 0, the error that leaves everything as it was,
  // or kTreeChanged: a listing changed the entries of the plan while an id
  // was looked up (with `mu` released) and nothing was decided, so the checks
  // run again.
  int renameDecide(RenamePlan& plan) REQUIRES(nsmu, mu);
  static constexpr int kTreeChanged = 1;
  // Whether the entries of the plan are still where the checks found them
  // (and a folder to replace still empty).
  bool renameUnchanged(const RenamePlan& plan) REQUIRES(mu);
  // Records the rename in the file's upload tasks if it is queued, in the
  // holding that asks: answers whether it was.
  bool renameInTasks(const RenamePlan& plan) REQUIRES(mu);
  // What the service is asked, copied out of the tree.
  struct RenameCall {
    std::string oldpath, newpath, id, fromParentId, toParentId, fromName, toName;
    bool dir = false;
  };
  RenameCall renameCall(const RenamePlan& plan) const REQUIRES(mu);
  // Renames or moves the entry on the service. A move whose rename is refused
  // is moved back: a failure leaves the service as it was. Touches no node.
  base::Status renameOnService(const RenameCall& call);
  // Puts the entry at its new path in the tree: the replaced entry goes (its
  // upload forgotten, its cache file set aside or removed), the entry's own
  // cache file is set aside, the subtree repathed; a file handed to the queue
  // during the service call is renamed in its task too. Then the replaced
  // entry is deleted on the service (a file only while the service still
  // holds the version the drive knew) and an open destination folder listed
  // again, both with `mu` released. A listing merged during the service call
  // may have dropped the entry at its old path or shown it at the new one:
  // the entry takes its new place all the same.
  int renameInTree(RenamePlan& plan) REQUIRES(nsmu, mu);
  // The journal of local copies (the state DB's local_copy rows): a copy is
  // recorded with where the drive shows it when it is made and again when
  // the file is renamed or moved (journalCopy), and forgotten once the
  // upload queue owns it or the user deleted the file (forgetCopy), so that
  // a start after a stop or a crash finds every copy nobody owns
  // (recoverCopies). Without a state DB nothing is recorded.
  void journalCopy(const std::string& path, const node_t& node) REQUIRES(mu);
  void forgetCopy(const node_t& node) REQUIRES(mu);
  // Closes, removes and forgets the node's local copy.
  void dropCopy(node_t& node) REQUIRES(mu);
  // The entry went beside another device's version of the file it was to
  // replace: the conflict is logged and recorded, and the folder listed again.
  void keepBeside(const RenamePlan& plan) REQUIRES(nsmu, mu);
  // A rename to the host's hidden name of a file unlinked while open (see
  // hidden_): unlinks `path` and keeps the node under that name.
  int hideBody(const std::string& path, const std::string& hiddenPath, const NodePtr& node) REQUIRES(nsmu, mu);
  int utimensBody(const std::string& path, const std::vector<Timespec>* tmsp) REQUIRES(mu);
  int setxattrBody(const std::string& path, const std::string& name, const std::string& value, int flags)
      REQUIRES(mu);
  // Runs `change` on the node at `path`; -ENOENT when there is none.
  int withNode(const std::string& path, const std::function<void(node_t&)>& change) REQUIRES(mu);

  // ---- Freshness (freshness.cpp). The refresher's lock (refresh_mu_) is a
  // leaf: taken under mu or alone, never across a request.
  // The folder's entries for a read of it: from the tree or the local state
  // when they are fresh enough or the drive is offline (a stale listing is
  // then asked again in the background), else from the service.
  // kUnreachable for a folder never listed while offline.
  base::Result<NodePtr> listForRead(const std::string& path, const NodePtr& dir) REQUIRES(mu);
  // Merges the folder's stored listing into a folder this mount never listed;
  // answers whether there was one. Its age is the stored one; one marked
  // behind (markChanged) is taken only offline.
  bool fromStore(const std::string& path, const NodePtr& dir) REQUIRES(mu);
  // Whether stored listings answer before the service is asked: with a
  // refresh interval, or offline. (Without one, online, every folder is
  // asked of the service first, as a drive with no local state does.)
  bool storeAnswers() const;
  // Keeps a listing the service gave in the local state: written soon by the
  // refresher's thread, and at the latest when the drive ends. Any lock or none.
  void keepListing(const std::string& folderId, model::ReadDirResp listing);
  struct KeptListing {
    std::vector<model::File> files;
    int64_t atMs = 0;  // when the service gave it
  };
  void writeKept(std::map<std::string, KeptListing> kept) EXCLUDES(mu);
  // A listing this big is followed by handing free memory back.
  static constexpr size_t kBigListing = 10000;
  void noteUsedOffline(const std::string& path);
  void refreshLater(const std::string& path) REQUIRES(mu);
  void refreshLoop() EXCLUDES(mu);
  // Starts the refresher's thread unless it runs; the caller holds refresh_mu_.
  void startRefresherLocked();
  void refreshFolder(const std::string& path) EXCLUDES(mu);
  // The folder at `path` now, or null (gone, a file, or a name too long).
  NodePtr folderAt(const std::string& path) REQUIRES(mu);
  // The service answers again: the folders read meanwhile are listed anew.
  void backOnline() EXCLUDES(mu);
  // A big folder was closed: its plain file nodes go once it stays unused
  // (forget_after). forgetIdle drops them if the folder is still closed and
  // its stored listing holds exactly what the tree does.
  void noteIdle(const std::string& path) REQUIRES(mu);
  void forgetIdle(const std::string& path) EXCLUDES(mu);
  void stopRefresher() EXCLUDES(mu);
  // Times set through the drive: shown again for the content they were set
  // on (applyStoredTimes, after a merge), kept when set (keepTimes) and for
  // every file uploaded from here when the drive ends (keepOnEnd).
  void applyStoredTimes(const NodePtr& dir) REQUIRES(mu);
  void keepTimes(const node_t& parent, const std::string& name, const node_t& node) REQUIRES(mu);
  // The folder's entries changed through the drive: its stored listing is
  // asked again before it is trusted online (the next mount's first read).
  void markChanged(const node_t& dir) REQUIRES(mu);
  // When the drive ends: the times of files uploaded from here, and the
  // stored listings that are behind the tree marked so.
  void keepOnEnd() EXCLUDES(mu);
  // The stored listing of a folder changed through the drive is the drive's
  // whole view of it, not a listing taken before the changes: the refresher
  // writes it again from the tree soon after a change (and once more while
  // uploads into it are under way, so they show once done), and the end of
  // the drive writes what is left. Written with the time 0: online, the
  // service is asked again before it is trusted; offline and after a restart
  // it shows what the drive showed. Files whose content is not on the
  // service yet are left out: the upload queue (or the journal) shows them.
  void noteView(const node_t& dir) REQUIRES(mu);
  // Writes the views noted; a folder still waiting for uploads stays noted.
  void writeViews() EXCLUDES(mu);
  // Starts the refresher unless it runs (or the drive ends) and wakes it for
  // the views and hand-offs now due.
  void wakeRefresher();
  std::set<std::string> viewsDue_ GUARDED_BY(mu);    // folder ids whose view is to be written
  std::set<std::string> madeHere_ GUARDED_BY(mu);    // folders made through the drive in this mount
  std::atomic<bool> viewsPending_{false};            // viewsDue_ is not empty
  // How often the refresher writes views and tries failed hand-offs again.
  static constexpr std::chrono::milliseconds kViewEvery{2000};
  // Files whose hand-off failed (their copy and its journal row stay): the
  // refresher tries again while they are closed, until one succeeds.
  void retryLater(const std::string& path) REQUIRES(mu);
  void retryHandOffs() EXCLUDES(mu);
  std::set<std::string> handOffDue_ GUARDED_BY(mu);  // drive paths
  std::atomic<bool> handOffsPending_{false};          // handOffDue_ is not empty

  // Lists the folder on the service with the lock held throughout (callers
  // that go on with what they looked up before) and merges the answer.
  base::Result<NodePtr> listLocked(const std::string& path, const NodePtr& dir) REQUIRES(mu);
  // What of the upload queue a listing's merge must know (MarkListing),
  // taken when the listing is asked for and again when it is merged.
  using QueueMark = task::ItemQueue::ListingMark;
  // Brings the folder's part of the tree in line with a listing of it asked
  // for at `before`, in the four steps below.
  void mergeListing(const std::string& path, const NodePtr& dir, const model::ReadDirResp& listing,
                    const QueueMark& before) REQUIRES(mu);
  // One merge's entries and what matched them (listing.cpp).
  struct ListingMerge;
  // The entries of the listing the folder at `path` can show, in its order:
  // names that cannot be file names and folders with the id of this folder
  // or one above it are left out, two entries of one name noted (logged).
  std::vector<const model::File*> filterListing(const std::string& path, const model::ReadDirResp& listing)
      REQUIRES(mu);
  // Matches the folder's nodes to the entries (the same id and name): a kept
  // file takes the service's content when it changed there. Answers the
  // names of the nodes the service no longer holds; local content, and
  // uploads the listing may predate, are never among them.
  std::vector<std::string> matchKept(ListingMerge& m, node_t& dir) REQUIRES(mu);
  // Removes the gone nodes from the folder at `base` and tells the kernel.
  void dropGone(const std::string& base, const std::vector<std::string>& gone) REQUIRES(mu);
  // Makes nodes for the queued files of the folder (showQueued), then for
  // the entries no node matched, except a file leaving that path.
  void addListed(const ListingMerge& m, const NodePtr& dir) REQUIRES(mu);
  // Makes nodes for the files whose uploads the queue holds in the folder at
  // `path` and the tree lacks (an earlier run's uploads, an earlier mount's),
  // sharing the task and its record and read from its snapshot.
  void showQueued(const std::string& path, const NodePtr& dir) REQUIRES(mu);
  // Listings tried with the lock released before one is made with it held.
  static constexpr int kUnlockedListings = 3;
  // A file the listing kept (`name` in the folder at `dir`, "" for the root):
  // takes the service's content when it changed there.
  void refreshFile(const std::string& dir, const std::string& name, node_t& node, const model::File& f,
                   int64_t size) REQUIRES(mu);
  // Makes sure a file with content on the service (uploaded from here, maybe
  // written again since) has its service id in the tree: one it lacks is
  // taken from a listing of its folder (by content id, else by name), or of
  // the folders where its queued content was handed over (by content id).
  // Costs no call for a file that has its id or never had content uploaded.
  // Answers whether it has an id.
  // `byName` false: by content id only. The listings are asked with `mu`
  // released: the caller keeps the nodes (shared pointers) and looks them up
  // again after.
  bool findUploadedId(const std::string& dirpath, const node_t& parent, const std::string& name, node_t& node,
                      bool byName = true)
      REQUIRES(nsmu, mu);
  // Reads local content (the cache file or the upload's snapshot): the bytes
  // read, -EIO, or kContentMoved when the content went to the service since
  // the caller looked (an upload ended and took its snapshot along).
  int localRead(node_t& node, char* buff, int64_t ofst, int64_t count) REQUIRES(mu);
  static constexpr int kContentMoved = -100000;
  // A download of bytes first..last of the node's content into `out`; a
  // whole slice that arrives is kept in the content cache.
  void startDownload(const std::string& path, node_t& node, int64_t first, int64_t last,
                     const std::shared_ptr<buf::Zobuf>& out) REQUIRES(mu);
  // Whether slice `k` of the node's service content is read from the content
  // cache (it is there and no buffer of this mount holds it).
  bool cached(const node_t& node, int64_t k) REQUIRES(mu);
  // Copies `len` bytes at `ofst` (within one slice) from the content cache;
  // false when they are not there.
  bool cacheRead(const node_t& node, int64_t ofst, int64_t len, char* dst) REQUIRES(mu);
  // The buffer of slice `k`, started (downloading) when the node has none:
  // admitted to the budget first, which a reader's own slice (`demand`)
  // always is; read-ahead that does not fit gets null. A new buffer's
  // download starts at `from` in the slice (where its reader needs bytes).
  std::shared_ptr<buf::Zobuf> sliceBuffer(const std::string& path, const NodePtr& node, int64_t k, bool demand,
                                          size_t from = 0) REQUIRES(mu);
  // Replaces slice `k`'s buffer with a fresh download from `from` (a retry,
  // or a reader that needs bytes before where the old one started).
  std::shared_ptr<buf::Zobuf> restartSlice(const std::string& path, const NodePtr& node, int64_t k,
                                           size_t from) REQUIRES(mu);
  // Starts the slices of the read-ahead window after slice `k`.
  void readAhead(const std::string& path, const NodePtr& node, int64_t k, int window) REQUIRES(mu);
  // Waits one step for `need` bytes of `b` with the lock released.
  size_t waitUnlocked(const std::shared_ptr<buf::Zobuf>& b, size_t need) REQUIRES(mu);
  // Pauses before a retry with the lock released.
  void pauseUnlocked(std::chrono::milliseconds d) REQUIRES(mu);
  // Removes a buffer from its node: finished (its download stops), its
  // served reads forgotten.
  void dropSlice(node_t& node, int64_t k) REQUIRES(mu);
  // Drops the node's slice buffers; `forgetAddress` also its download address
  // (its content changed, or a download failed).
  void dropDownloadState(node_t& node, bool forgetAddress = true) REQUIRES(mu);
  void pause(std::chrono::milliseconds d);
  task::TaskStatus taskStatus(const node_t& node) const REQUIRES(mu);
  // Where a file's content is, as its task status tells.
  enum class ContentAt {
    kCacheFile,  // its cache file (temppath), written here and not handed over
    kSnapshot,   // the snapshot (temppath) of its waiting, running or failed upload
    kService,    // the service (fid): uploaded from here, or known only from there
    kNowhere,    // its upload was cancelled and its snapshot went with it
  };
  // Where `node`'s content is to be read or copied from now; an upload may move it at any time.
  ContentAt contentAt(const node_t& node) const REQUIRES(mu);
  // True while the file's content is in the upload queue's hands (waiting,
  // uploading, failed, or still ending): a rename, move or delete then acts
  // on its tasks, found through the record they share with the node.
  bool inQueue(const node_t& node) const REQUIRES(mu);

  // ---- Empty files (empties.cpp). The service takes no empty upload: a file
  // handed over empty is recorded in the state DB instead (by its folder's
  // id and name) and shown from there; the service entry with its old
  // content is deleted in the background, unless another device changed it
  // meanwhile (then the service's version wins, a conflict is recorded).
  // With no state DB nothing of this happens.
  //
  // At a hand-off: records the file at `path` (named `name`) as a local empty
  // file when it is one, and answers whether it was (nothing to upload then).
  bool keepsEmpty(const std::string& path, const std::string& name, node_t& n) REQUIRES(mu);
  // Its content was handed over: the record goes.
  void forgetEmpty(const node_t& parent, const std::string& name, node_t& n) REQUIRES(mu);
  // Renamed or moved in the tree: the record follows.
  void moveEmpty(const node_t& fromParent, const std::string& fromName, const node_t& toParent,
                 const std::string& toName, const std::string& newpath, node_t& n) REQUIRES(mu);
  // A local empty file about to be removed, replaced or renamed: its stale
  // service entry is dealt with first (the service asked with `mu` released), or it
  // would show again with its old content. 0 or a negated error number.
  int settleBeforeGone(const std::string& path, node_t& n) REQUIRES(nsmu, mu);
  // A listing of the folder at `path` is merged: entries that are stale for
  // a local empty file are left out, and the folder's recorded empty files
  // the tree lacks get nodes.
  void applyEmpties(const std::string& path, const NodePtr& dir, std::vector<const model::File*>& files)
      REQUIRES(mu);
  // How a stale entry was dealt with on the service.
  enum class Stale { kDone, kChanged, kFailed };
  // Lists the stale entry's folder and deletes the entry while it holds the
  // content the file was emptied from. No lock.
  Stale settleOnService(const state::StateDb::EmptyFile& e, base::Error* err) EXCLUDES(mu);
  // Another device changed the stale entry: the local empty file gives way
  // (record and node) and the conflict is recorded. Not while the file is
  // open or written again (false: left for later).
  bool yieldEmpty(const state::StateDb::EmptyFile& e) EXCLUDES(mu);
  void recordEmptyConflict(const std::string& path);
  void wakeEmpties();
  void emptiesLoop() EXCLUDES(mu);
  void stopEmpties() EXCLUDES(mu);
  std::mutex empties_mu_;  // a leaf, with empties_cv_
  std::condition_variable empties_cv_;
  bool emptiesStop_ = false;   // (empties_mu_)
  bool emptiesWake_ = false;   // (empties_mu_)
  std::thread emptiesWorker_;  // started on first need (empties_mu_)

  // ---- Kept folders (keeper.cpp).
  int keepXattr(const std::string& path, const std::string& value) REQUIRES(mu);
  void startKeeper();
  void stopKeeper() EXCLUDES(mu);
  void wakeKeeper();
  bool keepStopping();
  void keepLoop() EXCLUDES(mu);
  // One walk of the kept folders and the downloads of what is missing;
  // false when cut short (offline, stopping) or something failed.
  bool keepRound() EXCLUDES(mu);
  struct KeptFile {
    std::string path, fid;
    int64_t size = 0;
    std::shared_ptr<zoapi::BzAttr> attr;
  };
  std::vector<KeptFile> keptFiles(bool* whole) EXCLUDES(mu);
  std::mutex keep_mu_;  // a leaf, with keep_cv_
  std::condition_variable keep_cv_;
  bool keepStop_ = false;  // (keep_mu_)
  bool keepWake_ = false;  // (keep_mu_)
  std::shared_ptr<buf::Zobuf> keepBuf_;  // the keeper's download under way (keep_mu_)
  std::thread keeper_;

  std::mutex refresh_mu_;
  std::condition_variable refresh_cv_;
  std::deque<std::string> refreshQueue_;  // folders to list in the background (refresh_mu_)
  std::set<std::string> refreshQueued_;   // the same, to ask once (refresh_mu_)
  std::set<std::string> usedOffline_;     // folders read while offline (refresh_mu_)
  std::map<std::string, KeptListing> toKeep_;  // listings to write, by folder id (refresh_mu_)
  std::map<std::string, std::chrono::steady_clock::time_point> idle_;  // big folders closed, since (refresh_mu_)
  bool refreshStop_ = false;              // (refresh_mu_)
  std::thread refresher_;                 // started on first need (refresh_mu_)
  int backSub_ = -1;                      // the connectivity subscription (set in the constructor)

  std::atomic<bool> stopping_{false};
  std::mutex stop_mu_;  // a leaf lock, with stop_cv_: wakes a pause (taken under mu) when the drive stops
  std::condition_variable stop_cv_;

  zoapi::Zolan& drive_;
  task::ItemQueue& queue_;
  base::Logger& log_;
  Options opt_;
  std::string prefix_;

  struct Download {
    std::thread thread;
    std::shared_ptr<buf::Zobuf> out;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Download> downloads_ GUARDED_BY(mu);
  StaleFn stale_ GUARDED_BY(mu);
  void staleInKernel(const std::string& path) REQUIRES(mu) {
    if (stale_) stale_(path);
  }
  SliceBudget budget_ GUARDED_BY(mu);
  // Freed slice blocks kept for the next slices: an eighth of the budget at
  // most, and none once the buffers in use fill it. Thread-safe of its own.
  const std::shared_ptr<buf::BlockPool> blocks_;
};

// Lock and scratch names of office programs, never handed to the upload queue
// on release: names that start with "~$", and names that start with "~" and
// end in .tmp or .TMP.
bool isOfficeTmpFile(const std::string& name);

// A fresh file-system object with only the root.
std::unique_ptr<Zofs> NewZofs(Options options = {});

}  // namespace zofs
