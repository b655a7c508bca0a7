// A node of the mounted tree and the attribute records the operations answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "buf/zobuf.h"
#include "zofs/read_pattern.h"
#include "task/handoff.h"
#include "task/records.h"

namespace zofs {

// The handle the host passes when a request has no open handle.
inline constexpr uint64_t kNoHandle = ~uint64_t{0};
// Files are downloaded in slices of this size, each into a buffer of its own.
inline constexpr int64_t kSliceSize = 4194304;
// The largest file the drive takes (a local disk's answer beyond it, EFBIG):
// the size of the largest file common local file systems hold (16 TiB), so
// the cache file can always hold it and a mistyped size never becomes an
// upload of petabytes.
inline constexpr int64_t kMaxFileSize = int64_t{1} << 44;
// The longest path component, in bytes.
inline constexpr size_t kMaxNameLen = 255;

// File types and permission bits of the nodes.
inline constexpr uint32_t kModeDir = 0040000;
inline constexpr uint32_t kModeFile = 0100000;
inline constexpr uint32_t kModeTypeMask = 0170000;

struct Timespec {
  int64_t sec = 0;
  int64_t nsec = 0;
  bool operator==(const Timespec&) const = default;
};
// A Chown owner or group that stays as it is.
inline constexpr uint32_t kKeepOwner = ~uint32_t{0};
// A Utimens time with this nsec leaves that time as it is.
inline constexpr int64_t kOmitNsec = -2;

Timespec Now();

// The attributes of a node, as Getattr and listings answer them.
struct Stat_t {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;
  uint32_t nlink = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint64_t rdev = 0;
  int64_t size = 0;
  Timespec atim, mtim, ctim;
  int64_t blksize = 0;
  int64_t blocks = 0;
  Timespec birthtim;
  uint32_t flags = 0;
};

// Volume statistics.
struct Statfs_t {
  uint64_t bsize = 0, frsize = 0, blocks = 0, bfree = 0, bavail = 0;
  uint64_t files = 0, ffree = 0, favail = 0, fsid = 0, flag = 0, namemax = 0;
};

struct node_t;
using NodePtr = std::shared_ptr<node_t>;
using ChildMap = std::map<std::string, NodePtr>;
using ChildList = std::vector<std::pair<std::string, NodePtr>>;

// One file or folder seen during this mount. Every field is guarded by the
// file system's lock (Zofs::mu), except what other threads reach through the
// shared records: `attr`'s download members (its own lock), `task`'s guarded
// fields (the task-list lock) and the slice buffers (their own lock).
//
// Invariants, with the lock held:
// - The node is in Zofs's open map under its inode number exactly while
//   opencnt > 0 (a node removed from the tree stays there until its last close).
// - bufmap holds one buffer per slice whose download this mount started and
//   whose bytes are not all read yet (slice k covers bytes (k-1)*4 MiB to
//   k*4 MiB - 1); a buffer leaving the map is finished, so its download stops.
// - readOffsetMap records the reads served from the buffers now in bufmap
//   (offset → length); a slice's entries go with its buffer once they cover it.
// - isReading is set by the first slice download and cleared when a read
//   reaches the end of the file; while it is set a close that leaves the file
//   open elsewhere keeps the buffers. The last close drops them all.
// - Every buffer in bufmap is counted in the file system's SliceBudget.
struct node_t {
  Stat_t stat;
  std::unique_ptr<ChildMap> chld;           // folders only
  int opencnt = 0;
  std::shared_ptr<zoapi::BzAttr> attr;
  int openfile = -1;  // the temporary file while in use, or -1
  std::string temppath;  // where the local content lives: the cache file, or the task's snapshot
  std::map<int64_t, std::shared_ptr<buf::Zobuf>> bufmap;  // slice number → buffer
  // Its own record, or the queue's once handed over; none for a file known
  // only from the service (status "on the service").
  task::TaskPtr task;
  bool needUpload = false;
  // Files with local content: the service content it started from, recorded
  // with its upload (task::Base; unknown for content older than this mount's
  // records). The upload keeps it beside a version another device saved
  // meanwhile instead of replacing that.
  task::Base base;
  // Files: recorded as a local empty file in the state DB (empties.cpp): the
  // service takes no empty upload, so this file lives here until it gets
  // content again.
  bool emptyEntry = false;
  // A write failed since the last truncate: the content is half a file, which
  // is never handed over (a truncate, as a rewrite begins with, clears it).
  bool writeFailed = false;
  bool isReading = false;
  std::map<int64_t, int64_t> readOffsetMap;  // served reads: offset → length
  ReadPattern pattern{kSliceSize};           // sizes the read-ahead window
  std::set<int64_t> ahead;  // slices read-ahead started that no reader has waited on yet
  // Folders: listed at least once since the mount (a listing the service
  // answered), and when last.
  bool listed = false;
  std::chrono::steady_clock::time_point listedAt;
  // Folders: counts every change to `chld`, so a listing fetched with the
  // drive lock released can tell whether the folder changed meanwhile.
  uint64_t childChanges = 0;
  // Folders: childChanges right after the last merge of a listing; another
  // value when the drive ends means the stored listing is behind the tree.
  uint64_t listedChanges = 0;
  // Files: the content id the last listing that held this file gave. While an
  // upload from here has ended with another id, a listing may predate the
  // upload's placement, and only one that shows the uploaded content counts.
  std::string listedFid;
  // Folders: the entries the latest read of the folder from its start
  // found, in order; the reads that go on from an offset take theirs from
  // here, with the attributes each node has then (a page handed to the
  // kernel must not carry sizes from before a write). Dropped at the
  // folder's last close (null: none taken).
  std::unique_ptr<ChildList> entries;
  // Files: the content id the content cache holds in use for the open
  // handles (from the first open to the last close), and the content id the
  // kernel's pages were read from at the last open (empty: none trusted).
  std::string usedFid;
  std::string pageFid;

  bool IsDir() const { return chld != nullptr; }
};

}  // namespace zofs
