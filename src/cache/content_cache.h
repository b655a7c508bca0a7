// The content cache: the bytes of files read from the service (and of files
// uploaded from here), kept on disk so a second read costs no download and a
// file read before stays readable offline.
//
// One sparse file per content id, named by a hash of the id, 0600 in a 0700
// folder of the account. Content ids name content: new content on the service
// has a new id, so a cache file never serves old bytes for a changed file. A
// slice (4 MiB, as the drive reads) is either whole on disk and recorded in the
// state database, or absent: it is recorded only after its bytes were written
// and synced, so a crash never leaves a half-written slice marked present. A
// cache file found shorter than its recorded slices (or missing) loses those
// slices; its bytes are never read as zeros.
//
// The cache is held to a budget of bytes: past it, the least recently read
// content is removed in the background, except content open files read (Use)
// and content of kept folders (SetKept).
//
// Thread-safety: every method may be called from any thread. One internal
// lock guards the index. Under it only the logger's lock, the state
// database's (at start only) and the OnKeptChange callback's are taken, never
// the other way round; it is never held while file bytes are read or written.
// One background thread writes the index and evicts.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "state/state_db.h"

namespace cache {

// The slice the drive reads and the cache records, in bytes.
inline constexpr int64_t kSliceBytes = 4194304;

// <$XDG_CACHE_HOME or ~/.cache>/zolanfs/content, absolute; "" without a home.
std::string CacheRoot();
// The cache folder of `account`: CacheRoot()/<state::AccountKey(account)>
// (named as its state database). "" without a home.
std::string AccountFolder(const std::string& account);
// Removes the account's cache folder and what it holds (sign-out); no cache
// may be open on it.
void RemoveAccount(const std::string& account);

// The budget when none is set: the smaller of 10 GiB and a tenth of the free
// space of the file system that holds `folder` (or its nearest existing parent).
int64_t DefaultBudget(const std::string& folder);

class ContentCache {
 public:
  // The cache of one account in `folder` (made 0700 when missing), indexed in
  // `db`, which outlives it. What the index and the folder disagree on is
  // settled here: recorded slices the file no longer holds are forgotten,
  // files the index does not know are removed. `log` may be null.
  ContentCache(state::StateDb& db, std::string folder, int64_t budget, base::Logger* log);
  // Records what is pending and stops the background thread.
  ~ContentCache();
  ContentCache(const ContentCache&) = delete;
  ContentCache& operator=(const ContentCache&) = delete;

  // Whether slice `k` (1-based) of content `fid` is here.
  bool Has(const std::string& fid, int64_t k) EXCLUDES(mu_);
  // Copies `n` bytes at `off` within slice `k` of `fid` to `dst`. False when
  // the slice is not here, or its file turned out shorter (the slice is then
  // forgotten): the caller downloads it.
  bool Read(const std::string& fid, int64_t k, int64_t off, char* dst, size_t n) EXCLUDES(mu_);
  // A whole downloaded slice of `fid` (a content of `size` bytes): written to
  // the cache file now, on the caller's thread, and recorded once on disk.
  // Bytes of a length other than the slice's are refused.
  void Put(const std::string& fid, int64_t size, int64_t k, std::string_view bytes) EXCLUDES(mu_);
  // The uploaded content `fid` is the whole of `file` (`size` bytes): the file
  // is moved into the cache, every slice present. False when it could not be
  // moved (the caller keeps or removes it).
  bool Adopt(const std::string& fid, const std::string& file, int64_t size) EXCLUDES(mu_);
  // Put without waiting: the background thread writes the slice; `owner`
  // keeps `bytes` alive until then. Refused (false) while kOfferLimit bytes
  // already wait, so a reader is never slowed by the disk (a slice refused
  // is downloaded again when next read).
  bool Offer(const std::string& fid, int64_t size, int64_t k, std::string_view bytes,
             std::shared_ptr<const void> owner) EXCLUDES(mu_);
  static constexpr int64_t kOfferLimit = int64_t{32} << 20;

  // An open file reads `fid`: it is not evicted until the matching Unuse.
  void Use(const std::string& fid) EXCLUDES(mu_);
  void Unuse(const std::string& fid) EXCLUDES(mu_);
  // The content of kept folders: exactly these ids are kept (never evicted).
  void SetKept(const std::set<std::string>& fids) EXCLUDES(mu_);
  // Whether every slice of `fid` (`size` bytes) is here.
  bool Complete(const std::string& fid, int64_t size) EXCLUDES(mu_);
  // The content changed or went on the service: dropped, unless in use or kept.
  void Drop(const std::string& fid) EXCLUDES(mu_);
  // Drops every content not in use and not kept; answers the bytes freed.
  int64_t Clear() EXCLUDES(mu_);

  struct Usage {
    int64_t used = 0;    // bytes of the slices here
    int64_t budget = 0;
    int64_t kept = 0;    // of `used`, held by kept folders
    int64_t contents = 0;
  };
  Usage GetUsage() EXCLUDES(mu_);

  // The folders kept on this machine (drive paths).
  std::vector<std::string> KeptFolders();
  base::Status SetKeptFolder(const std::string& path, bool kept) EXCLUDES(mu_);
  // Called after every SetKeptFolder, with the cache's lock held (so it
  // never runs once replaced): it may only take note (a leaf lock). Null:
  // nobody.
  void OnKeptChange(std::function<void()> fn) EXCLUDES(mu_);

  // Writes what is pending to the index and evicts past the budget now
  // (tests; the background thread does it within a second).
  void Flush() EXCLUDES(mu_);

 private:
  struct File;
  struct Content {
    int64_t size = 0;
    std::map<int64_t, int64_t> slices;  // present: slice → length
    int64_t bytes = 0;                  // their sum
    int64_t readMs = 0;
    bool kept = false;
    int uses = 0;
    int writing = 0;  // Puts under way
    uint64_t gen = 0;  // changes when the content is dropped and made again
    std::shared_ptr<File> file;  // open while recently used
  };

  std::string PathOf(const std::string& fid) const;
  // The content's open file, opened (and made) when needed; null on failure.
  std::shared_ptr<File> FileOf(const std::string& fid, Content& c) REQUIRES(mu_);
  // Removes the content from the index; its file is to be removed by the caller.
  void Forget(const std::string& fid) REQUIRES(mu_);
  void ForgetSlice(const std::string& fid, Content& c, int64_t k) REQUIRES(mu_);
  // Picks the least recently read evictable contents until the budget holds.
  std::vector<std::string> OverBudget() REQUIRES(mu_);
  void RemoveFiles(const std::vector<std::string>& fids);
  void Load();
  void Loop();
  void FlushOnce() EXCLUDES(mu_);
  void Warn(const std::string& line);

  state::StateDb& db_;
  const std::string folder_;
  const int64_t budget_;
  base::Logger* const log_;

  base::Mutex mu_;
  std::map<std::string, Content> contents_ GUARDED_BY(mu_);
  int64_t used_ GUARDED_BY(mu_) = 0;
  uint64_t nextGen_ GUARDED_BY(mu_) = 1;
  std::vector<std::shared_ptr<File>> openFiles_ GUARDED_BY(mu_);  // least recently opened first
  // Waiting for the background thread: slices to sync and record, slices to
  // forget, reads to note, contents to forget, kept flags to write.
  std::vector<state::StateDb::SliceMark> marks_ GUARDED_BY(mu_);
  struct Written {
    std::shared_ptr<File> file;
    int64_t at = 0, len = 0;
  };
  std::vector<Written> toSync_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<int64_t>> dropped_ GUARDED_BY(mu_);
  std::set<std::string> touched_ GUARDED_BY(mu_);
  std::vector<std::string> forgotten_ GUARDED_BY(mu_);
  std::map<std::string, bool> keptChanged_ GUARDED_BY(mu_);
  std::function<void()> onKept_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
  struct Offered {
    std::string fid;
    int64_t size = 0, k = 0;
    std::string_view bytes;
    std::shared_ptr<const void> owner;
  };
  std::vector<Offered> offered_ GUARDED_BY(mu_);
  int64_t offeredBytes_ GUARDED_BY(mu_) = 0;
  std::condition_variable cv_;  // with mu_: wakes the background thread
  std::mutex flush_mu_;  // one flush at a time (background or Flush)
  std::thread thread_;
};

// The cache of the mounted drive, for the parts of the program that meet
// content outside the drive (uploads that end, the page); null when none.
std::shared_ptr<ContentCache> Current();
void SetCurrent(std::shared_ptr<ContentCache> cache);
// An upload ended with content `fid` from `file`: the current cache takes the
// file (Adopt). False when there is no cache or it did not.
bool AdoptUploaded(const std::string& fid, const std::string& file, int64_t size);

}  // namespace cache
