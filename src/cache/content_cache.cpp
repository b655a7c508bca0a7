/*
 * Keeps an index of slices in memory, their bytes in one file per content, and a record of both in
 * the state database. Callers change the index under mu_ and queue what the database must learn;
 * FlushOnce takes those queues, syncs the files, writes the rows and then evicts. File bytes move
 * outside the lock, so Read and Put look an entry up, do their I/O on a shared descriptor, and
 * lock again to settle the result. A generation number tells them whether the entry is still the
 * one they started with.
 */
#include "cache/content_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/gofmt.h"
#include "platform/paths.h"
#include "wire/time.h"

namespace cache {

namespace {

constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr int64_t kMaxDefaultBudget = int64_t{10} << 30;
// Cache files kept open at once (the rest are opened again when read).
constexpr size_t kOpenFiles = 32;
// How often the background thread writes what is pending.
constexpr auto kFlushEvery = std::chrono::seconds(1);

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 0xf];
  }
  return out;
}

// The length slice k must have, 0 past the end. For a content of 10 MiB, slices 1 and 2 are 4 MiB,
// slice 3 is 2 MiB and slice 4 is 0.
int64_t SliceLen(int64_t size, int64_t k) {
  const int64_t start = (k - 1) * kSliceBytes;
  return std::max<int64_t>(0, std::min(kSliceBytes, size - start));
}

// Rounds up, so a partial last slice counts: 10 MiB gives 3, and an empty content gives 0.
int64_t Slices(int64_t size) { return (size + kSliceBytes - 1) / kSliceBytes; }

}  // namespace

// An open cache file; closed when the last holder lets it go, so a reader
// keeps its descriptor while the index drops the content.
struct ContentCache::File {
  explicit File(int d) : fd(d) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const int fd;
};

std::string CacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative value is passed over, since the folder would then depend on the working directory.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zolanfs/content";
  const std::string home = platform::HomeDir();
  if (home.empty() || home[0] != '/') return "";
  return home + "/.cache/zolanfs/content";
}

std::string AccountFolder(const std::string& account) {
  const std::string root = CacheRoot();
  return root.empty() ? "" : root + "/" + state::AccountKey(account);
}

void RemoveAccount(const std::string& account) {
  const std::string folder = AccountFolder(account);
  if (folder.empty()) return;
  if (DIR* d = ::opendir(folder.c_str())) {
    // The folder is expected to be flat: entries are unlinked without descending, and the rmdir
    // below succeeds only if nothing is left.
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") ::unlink((folder + "/" + name).c_str());
    }
    ::closedir(d);
  }
  ::rmdir(folder.c_str());
}

int64_t DefaultBudget(const std::string& folder) {
  std::string at = folder;
  struct statvfs vfs {};
  // The folder may not exist yet, so the path is shortened until a part of it does: /a/b, then /a,
  // then /. With 50 GiB available there the budget is 5 GiB; from 100 GiB on the cap holds.
  while (::statvfs(at.c_str(), &vfs) != 0) {
    const size_t slash = at.find_last_of('/');
    if (slash == std::string::npos || at == "/") return kMaxDefaultBudget;
    at = slash == 0 ? "/" : at.substr(0, slash);
  }
  const int64_t tenth = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize) / 10;
  return std::min(kMaxDefaultBudget, tenth);
}

ContentCache::ContentCache(state::StateDb& db, std::string folder, int64_t budget, base::Logger* log)
    : db_(db), folder_(std::move(folder)), budget_(budget), log_(log) {
  platform::MakeDirs(folder_, kFolderMode);
  ::chmod(folder_.c_str(), kFolderMode);
  // The index is settled before the thread starts, so no flush or eviction sees it half loaded.
  Load();
  thread_ = std::thread([this] { Loop(); });
}

ContentCache::~ContentCache() {
  {
    // Set under the lock, so the thread cannot check its condition, miss the change and then sleep
    // through the notify.
    base::MutexLock lock(&mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  std::vector<Offered> left;
  {
    base::MutexLock lock(&mu_);
    left.swap(offered_);
  }
  for (auto& w : left) Put(w.fid, w.size, w.k, w.bytes);
  // Loop returns on stop without flushing, so the marks left by its last batch are written here,
  // after the join.
  FlushOnce();
}

void ContentCache::Warn(const std::string& line) {
  if (log_) log_->Warning(line);
}

// The name is the first 16 bytes of the digest as 32 hex digits. Hashing keeps characters of the
// id such as a slash out of the path, and the same id leads to the same file after a restart.
std::string ContentCache::PathOf(const std::string& fid) const {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(fid.data()), fid.size(), digest);
  return folder_ + "/" + Hex(digest, 16);
}

// Compares each recorded content with its file, collecting what does not match; the database is
// corrected after the lock is released, and the folder is swept last, when the names to spare are
// known.
void ContentCache::Load() {
  std::vector<std::string> gone;
  std::map<std::string, std::vector<int64_t>> shorter;
  std::set<std::string> known;
  {
    base::MutexLock lock(&mu_);
    for (auto& row : db_.Contents()) {
      const std::string path = PathOf(row.fid);
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0 || row.slices.empty()) {
        gone.push_back(row.fid);  // the user removed the folder, or nothing is here
        continue;
      }
      Content& c = contents_[row.fid];
      c.size = row.size;
      c.readMs = row.readMs;
      c.kept = row.kept;
      c.gen = nextGen_++;
      // Slices are judged one by one. If a 10 MiB content has a file of 9 MiB, slice 3 would end
      // at 10 MiB and is given up, while slices 1 and 2 stay.
      for (auto [k, len] : row.slices) {
        // A slice the file does not hold whole is not here.
        if (len != SliceLen(row.size, k) || (k - 1) * kSliceBytes + len > st.st_size) {
          shorter[row.fid].push_back(k);
          continue;
        }
        c.slices[k] = len;
        c.bytes += len;
      }
      used_ += c.bytes;
      // The bare file name, without the folder and its slash, to compare with what readdir gives
      // below.
      known.insert(path.substr(folder_.size() + 1));
    }
  }
  if (!gone.empty()) (void)db_.ForgetContents(gone);
  for (auto& [fid, ks] : shorter) {
    Warn(base::Sprintf("cache: %d slices of %s are missing from their file; they will be downloaded again",
                       ks.size(), fid));
    (void)db_.DropSlices(fid, ks);
  }
  // Files the index does not know: left by a crash before their first slice
  // was recorded, or by an index that was rebuilt.
  if (DIR* d = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || known.count(name)) continue;
      ::unlink((folder_ + "/" + name).c_str());
    }
    ::closedir(d);
  }
}

// openFiles_ is ordered by use, the front being the next to close: with A, B, C open, using A
// leaves B, C, A. The caller gets its own reference, so it can go on with the descriptor after the
// lock is released, even if the entry lets the file go.
std::shared_ptr<ContentCache::File> ContentCache::FileOf(const std::string& fid, Content& c) {
  if (c.file) {
    // The most recently used goes last.
    auto it = std::find(openFiles_.begin(), openFiles_.end(), c.file);
    if (it != openFiles_.end()) std::rotate(it, it + 1, openFiles_.end());
    return c.file;
  }
  // Creating also covers a file removed behind the index: Read then finds an empty file, gets no
  // bytes and forgets the slice.
  const int fd = ::open(PathOf(fid).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) {
    Warn(base::Sprintf("cache: cannot open the file of %s: %s", fid, std::strerror(errno)));
    return nullptr;
  }
  c.file = std::make_shared<File>(fd);
  openFiles_.push_back(c.file);
  if (openFiles_.size() > kOpenFiles) {
    // The oldest is closed once its last reader is done.
    for (auto& [id, other] : contents_) {
      // Both references must go, the entry's here and the list's below, or the descriptor would
      // stay open.
      if (other.file == openFiles_.front()) other.file.reset();
    }
    openFiles_.erase(openFiles_.begin());
  }
  return c.file;
}

bool ContentCache::Has(const std::string& fid, int64_t k) {
  base::MutexLock lock(&mu_);
  auto it = contents_.find(fid);
  return it != contents_.end() && it->second.slices.count(k) > 0;
}

bool ContentCache::Read(const std::string& fid, int64_t k, int64_t off, char* dst, size_t n) {
  std::shared_ptr<File> file;
  uint64_t gen = 0;
  {
    base::MutexLock lock(&mu_);
    auto it = contents_.find(fid);
    if (it == contents_.end()) return false;
    Content& c = it->second;
    auto s = c.slices.find(k);
    // The range must lie within the slice's recorded length, which is shorter than kSliceBytes for
    // a partial last slice; a read does not run over into the next slice.
    if (s == c.slices.end() || off < 0 || off + static_cast<int64_t>(n) > s->second) return false;
    file = FileOf(fid, c);
    if (!file) return false;
    // Remembered to recognise the entry after the unlocked read.
    gen = c.gen;
    c.readMs = model::UnixMillis();
    touched_.insert(fid);
  }
  const int64_t at = (k - 1) * kSliceBytes + off;
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(file->fd, dst + got, n - got, at + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means the end of the file; it ends the loop just as an error does, and both leave got
    // below n.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  if (got == n) return true;
  // Shorter than recorded (cut by someone) or unreadable: the slice is not
  // here after all, and never read as zeros.
  Warn(base::Sprintf("cache: slice %d of %s is not whole in its file; it will be downloaded again", k, fid));
  base::MutexLock lock(&mu_);
  auto it = contents_.find(fid);
  // If the content was dropped and made again during the read, its slices belong to another file
  // and the failure says nothing about them.
  if (it != contents_.end() && it->second.gen == gen) ForgetSlice(fid, it->second, k);
  return false;
}

// Does nothing when the slice is already gone, as when two readers find the same short file. The
// entry itself stays, and the database learns of the loss at the next flush.
void ContentCache::ForgetSlice(const std::string& fid, Content& c, int64_t k) {
  auto s = c.slices.find(k);
  if (s == c.slices.end()) return;
  c.bytes -= s->second;
  used_ -= s->second;
  c.slices.erase(s);
  dropped_[fid].push_back(k);
}

// Reserves the entry under the lock, writes without it, then locks again to publish the slice.
// Until that last step Has and Read do not find it, so no reader meets half-written bytes.
void ContentCache::Put(const std::string& fid, int64_t size, int64_t k, std::string_view bytes) {
  if (fid.empty() || k < 1 || static_cast<int64_t>(bytes.size()) != SliceLen(size, k) || bytes.empty()) return;
  std::shared_ptr<File> file;
  uint64_t gen = 0;
  {
    base::MutexLock lock(&mu_);
    Content& c = contents_[fid];
    // Generations start at 1, so 0 marks an entry that the lookup above has just made.
    if (c.gen == 0) c.gen = nextGen_++;
    if (c.slices.empty()) c.size = size;  // a new entry, or one only pinned so far
    if (c.readMs == 0) c.readMs = model::UnixMillis();
    // The first slice fixes the size of the content; a later one that comes with another size is
    // refused, since its slices would be cut differently.
    if (c.size != size || c.slices.count(k)) return;
    file = FileOf(fid, c);
    if (!file) return;
    gen = c.gen;
    ++c.writing;  // the entry stays while its bytes go to disk
  }
  const int64_t at = (k - 1) * kSliceBytes;
  size_t put = 0;
  bool written = true;
  while (put < bytes.size()) {
    const ssize_t w = ::pwrite(file->fd, bytes.data() + put, bytes.size() - put, at + static_cast<int64_t>(put));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      Warn(base::Sprintf("cache: cannot write slice %d of %s: %s", k, fid, std::strerror(errno)));
      written = false;  // a full disk: the slice stays absent
      break;
    }
    put += static_cast<size_t>(w);
  }
  {
    base::MutexLock lock(&mu_);
    auto it = contents_.find(fid);
    // Dropped while it was written: the file written to is gone.
    if (it == contents_.end() || it->second.gen != gen) return;
    Content& c = it->second;
    --c.writing;
    // Two callers may write the same slice at once. Only the first to get here counts it, or bytes
    // and used_ would grow twice.
    if (!written || c.slices.count(k)) return;
    c.slices[k] = static_cast<int64_t>(bytes.size());
    c.bytes += static_cast<int64_t>(bytes.size());
    used_ += static_cast<int64_t>(bytes.size());
    // The mark and its sync are queued under one hold of the lock, so a flush takes both together
    // and the row cannot go ahead of the bytes.
    marks_.push_back({fid, size, k, static_cast<int64_t>(bytes.size())});
    toSync_.push_back({file, at, static_cast<int64_t>(bytes.size())});
    // Found cut before and whole again now: a flush writes drops after marks,
    // so the older drop would forget it.
    if (auto d = dropped_.find(fid); d != dropped_.end()) {
      std::erase(d->second, k);
      if (d->second.empty()) dropped_.erase(d);
    }
    // Kept before it had a row in the index: the flag is written with the row.
    if (c.kept) keptChanged_[fid] = true;
  }
  cv_.notify_all();
}

bool ContentCache::Adopt(const std::string& fid, const std::string& file, int64_t size) {
  if (fid.empty() || size <= 0) return false;
  {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0 || st.st_size != size) return false;
  }
  base::MutexLock lock(&mu_);
  // Readers and kept folders of what was here go on with the whole content.
  int uses = 0;
  bool kept = false;
  if (auto old = contents_.find(fid); old != contents_.end()) {
    uses = old->second.uses;
    kept = old->second.kept;
    // This queues the old row for removal while the new marks are queued below. A flush removes
    // rows before it writes marks, so the new row survives.
    Forget(fid);
  }
  // A rename copies nothing, so it is done under the lock, and it replaces an old file of the same
  // name in one step. It fails across file systems, and the caller then still has its file.
  if (::rename(file.c_str(), PathOf(fid).c_str()) != 0) {
    Warn(base::Sprintf("cache: cannot move uploaded %s into the cache: %s", file, std::strerror(errno)));
    return false;
  }
  Content& c = contents_[fid];
  // A Read or Put still busy with the replaced content sees the new number and leaves this entry
  // alone.
  c.gen = nextGen_++;
  c.size = size;
  c.readMs = model::UnixMillis();
  c.uses = uses;
  c.kept = kept;
  if (kept) keptChanged_[fid] = true;
  ::chmod(PathOf(fid).c_str(), kFileMode);
  if (auto f = FileOf(fid, c)) toSync_.push_back({f, 0, size});
  for (int64_t k = 1; k <= Slices(size); ++k) {
    const int64_t len = SliceLen(size, k);
    c.slices[k] = len;
    marks_.push_back({fid, size, k, len});
  }
  // The slice lengths add up to the whole size, for 10 MiB 4 + 4 + 2.
  c.bytes = size;
  used_ += size;
  cv_.notify_all();
  return true;
}

void ContentCache::Use(const std::string& fid) {
  if (fid.empty()) return;
  base::MutexLock lock(&mu_);
  Content& c = contents_[fid];
  if (c.gen == 0) c.gen = nextGen_++;  // an entry without slices yet: pinned for what comes
  ++c.uses;
}

void ContentCache::Unuse(const std::string& fid) {
  if (fid.empty()) return;
  base::MutexLock lock(&mu_);
  auto it = contents_.find(fid);
  if (it == contents_.end()) return;
  // A surplus call is held at zero, so that the next Use counts from one again.
  if (--it->second.uses <= 0) {
    it->second.uses = 0;
    // An entry that only served as a pin goes with its last user. One being written stays, because
    // Put comes back to it.
    if (it->second.slices.empty() && !it->second.kept && it->second.writing == 0) contents_.erase(it);
  }
}

// The first pass sets or clears the flag of known contents, the second adds those not seen before.
// Going from A, B to B, C queues A as false and C as true; B did not change and causes no write.
void ContentCache::SetKept(const std::set<std::string>& fids) {
  base::MutexLock lock(&mu_);
  for (auto& [fid, c] : contents_) {
    const bool kept = fids.count(fid) > 0;
    if (c.kept != kept) keptChanged_[fid] = kept;
    c.kept = kept;
  }
  for (const auto& fid : fids) {
    Content& c = contents_[fid];
    if (c.gen == 0) c.gen = nextGen_++;
    if (!c.kept) keptChanged_[fid] = true;
    c.kept = true;
  }
}

bool ContentCache::Complete(const std::string& fid, int64_t size) {
  base::MutexLock lock(&mu_);
  auto it = contents_.find(fid);
  // An empty content has no slices to store, so it is complete without an entry.
  if (it == contents_.end()) return size == 0;
  // Slices enter the map only when whole, so comparing their number is enough.
  return it->second.size == size && static_cast<int64_t>(it->second.slices.size()) == Slices(size);
}

// Pending work for the id is taken out of the queues too; a mark left behind would bring the row
// back at the next flush. Entries in toSync_ may stay, as each holds its own file.
void ContentCache::Forget(const std::string& fid) {
  auto it = contents_.find(fid);
  if (it == contents_.end()) return;
  used_ -= it->second.bytes;
  if (it->second.file) std::erase(openFiles_, it->second.file);
  contents_.erase(it);
  forgotten_.push_back(fid);
  marks_.erase(std::remove_if(marks_.begin(), marks_.end(), [&](const auto& m) { return m.fid == fid; }),
               marks_.end());
  dropped_.erase(fid);
  touched_.erase(fid);
  keptChanged_.erase(fid);
}

void ContentCache::Drop(const std::string& fid) {
  {
    base::MutexLock lock(&mu_);
    auto it = contents_.find(fid);
    if (it == contents_.end() || it->second.uses > 0 || it->second.kept) return;
    Forget(fid);
  }
  RemoveFiles({fid});
}

int64_t ContentCache::Clear() {
  std::vector<std::string> fids;
  int64_t freed = 0;
  {
    base::MutexLock lock(&mu_);
    for (auto& [fid, c] : contents_) {
      if (c.uses > 0 || c.kept) continue;
      // Collected first, because Forget erases from the map this loop walks.
      fids.push_back(fid);
      freed += c.bytes;
    }
    for (const auto& fid : fids) Forget(fid);
  }
  RemoveFiles(fids);
  cv_.notify_all();
  return freed;
}

// Unlinking takes away only the name: a reader that holds the descriptor can finish its read.
void ContentCache::RemoveFiles(const std::vector<std::string>& fids) {
  for (const auto& fid : fids) ::unlink(PathOf(fid).c_str());
}

ContentCache::Usage ContentCache::GetUsage() {
  base::MutexLock lock(&mu_);
  Usage u;
  u.used = used_;
  u.budget = budget_;
  for (const auto& [fid, c] : contents_) {
    // Entries without bytes are only pins and are not counted as contents.
    if (c.bytes == 0) continue;
    ++u.contents;
    if (c.kept) u.kept += c.bytes;
  }
  return u;
}

std::vector<std::string> ContentCache::KeptFolders() { return db_.KeptFolders(); }

base::Status ContentCache::SetKeptFolder(const std::string& path, bool kept) {
  base::Status st = db_.SetKeptFolder(path, kept);
  base::MutexLock lock(&mu_);
  // Runs with mu_ held, so a callback that called a locking method of this cache would deadlock.
  if (onKept_) onKept_();
  return st;
}

// Taking the lock waits for a callback under way, so once this returns the old one is not running
// and will not run again.
void ContentCache::OnKeptChange(std::function<void()> fn) {
  base::MutexLock lock(&mu_);
  onKept_ = std::move(fn);
}

// With a budget of 100, 130 used and three contents of 20 each, the two read longest ago are
// picked and 90 remains. If too much is in use, kept or not yet recorded, the total stays over the
// budget until a later flush.
std::vector<std::string> ContentCache::OverBudget() {
  std::vector<std::string> out;
  if (used_ <= budget_) return out;
  std::vector<std::pair<int64_t, std::string>> order;
  std::set<std::string> pending;
  for (const auto& m : marks_) pending.insert(m.fid);
  for (const auto& [fid, c] : contents_) {
    if (c.uses > 0 || c.kept || c.bytes == 0 || pending.count(fid)) continue;
    order.emplace_back(c.readMs, fid);
  }
  std::sort(order.begin(), order.end());
  int64_t used = used_;
  for (const auto& [ms, fid] : order) {
    if (used <= budget_) break;
    used -= contents_[fid].bytes;
    out.push_back(fid);
  }
  return out;
}

void ContentCache::FlushOnce() {
  // Held for the whole flush and taken before mu_, so a later batch cannot reach the database
  // ahead of an earlier one.
  std::lock_guard<std::mutex> one(flush_mu_);
  std::vector<state::StateDb::SliceMark> marks;
  std::vector<Written> sync;
  std::map<std::string, std::vector<int64_t>> dropped;
  std::vector<std::pair<std::string, int64_t>> touched;
  std::vector<std::string> forgotten;
  std::vector<std::pair<std::string, bool>> kept;
  {
    base::MutexLock lock(&mu_);
    marks.swap(marks_);
    sync.swap(toSync_);
    dropped.swap(dropped_);
    forgotten.swap(forgotten_);
    for (const auto& fid : touched_) {
      // Many reads of a content since the last flush become one update with its latest time.
      if (auto it = contents_.find(fid); it != contents_.end()) touched.emplace_back(fid, it->second.readMs);
    }
    touched_.clear();
    kept.assign(keptChanged_.begin(), keptChanged_.end());
    keptChanged_.clear();
  }
  // The bytes are on disk before the index says so.
  std::set<File*> synced;
  // Several slices of one file need a single sync. It also has to come before the advice below, as
  // the kernel drops only pages that are already written out.
  for (const auto& w : sync) {
    if (synced.insert(w.file.get()).second) ::fdatasync(w.file->fd);
  }
  // Written pages are not kept in memory: the kernel holds what a reader
  // reads through the drive, and a file as big as memory would otherwise
  // push out everything else.
  for (const auto& w : sync) ::posix_fadvise(w.file->fd, w.at, w.len, POSIX_FADV_DONTNEED);
  if (!forgotten.empty()) (void)db_.ForgetContents(forgotten);
  if (auto st = db_.MarkSlices(marks, model::UnixMillis()); !st.ok())
    Warn(base::Sprintf("cache: slices not recorded: %v", st.error()));
  for (const auto& [fid, ks] : dropped) (void)db_.DropSlices(fid, ks);
  (void)db_.TouchContents(touched);
  (void)db_.KeepContents(kept);

  // Done with: the swap below must not hand them back to the next flush,
  // which would forget them again after slices recorded since.
  forgotten.clear();
  std::vector<std::string> evict;
  {
    base::MutexLock lock(&mu_);
    evict = OverBudget();
    for (const auto& fid : evict) {
      if (log_) log_->Info(base::Sprintf("cache: %s evicted (%d bytes over the budget of %d)", fid,
                                         used_ - budget_, budget_));
      Forget(fid);
    }
    // Also takes ids dropped by other threads since the first swap. Slices stored again for such
    // an id wait in marks_ for the next flush, so the removal below does not touch them.
    forgotten.swap(forgotten_);
  }
  RemoveFiles(evict);
  if (!forgotten.empty()) (void)db_.ForgetContents(forgotten);
}

void ContentCache::Flush() { FlushOnce(); }

bool ContentCache::Offer(const std::string& fid, int64_t size, int64_t k, std::string_view bytes,
                         std::shared_ptr<const void> owner) {
  if (fid.empty() || static_cast<int64_t>(bytes.size()) != SliceLen(size, k)) return false;
  {
    base::MutexLock lock(&mu_);
    // The bytes of a slice count until it is written, including those the thread is working on.
    // Eight full slices of 4 MiB fill the limit exactly, and a ninth is refused.
    if (stop_ || offeredBytes_ + static_cast<int64_t>(bytes.size()) > kOfferLimit) return false;
    offeredBytes_ += static_cast<int64_t>(bytes.size());
    offered_.push_back(Offered{fid, size, k, bytes, std::move(owner)});
  }
  cv_.notify_all();
  return true;
}

void ContentCache::Loop() {
  // The cache is a second read's gain, never a first read's cost: this
  // thread gets the processor only when nothing else wants it. Slices it
  // cannot take in time are refused (Offer) and fetched again when next read.
  sched_param idle{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
  auto flushed = std::chrono::steady_clock::now();
  for (;;) {
    std::vector<Offered> work;
    bool stop = false;
    {
      base::MutexLock lock(&mu_);
      // The wait needs a std::unique_lock, so it borrows the mutex already held; release() hands
      // it back, or it would be unlocked twice.
      std::unique_lock<std::mutex> wait(mu_.native(), std::adopt_lock);
      // An offer or a stop ends the wait early; otherwise it ends after a second, so slices stored
      // by direct calls to Put get flushed too.
      cv_.wait_for(wait, kFlushEvery, [&] {
        mu_.AssertHeld();
        return stop_ || !offered_.empty();
      });
      wait.release();
      work.swap(offered_);
      stop = stop_;
    }
    for (auto& w : work) {
      Put(w.fid, w.size, w.k, w.bytes);
      // Lets go of the caller's buffer before the lock is taken. The size used below is part of
      // the view itself and stays readable.
      w.owner.reset();
      base::MutexLock lock(&mu_);
      offeredBytes_ -= static_cast<int64_t>(w.bytes.size());
    }
    // Checked only after the batch, so slices taken together with the stop are still stored.
    if (stop) return;  // the owner's destructor flushes
    // Syncing is what costs: at most once a second while slices stream in.
    const auto now = std::chrono::steady_clock::now();
    // A turn without work flushes at once. While slices keep coming, the clock decides: with a
    // batch every 0.2 s, about one turn in five syncs.
    if (work.empty() || now - flushed >= kFlushEvery) {
      FlushOnce();
      flushed = now;
    }
  }
}

namespace {
std::mutex current_mu;
// Allocated once and not destroyed at exit, so a thread still running then can call Current().
std::shared_ptr<ContentCache>& CurrentRef() {
  static auto* current = new std::shared_ptr<ContentCache>();
  return *current;
}
}  // namespace

// The caller gets its own reference, which keeps the cache alive even if SetCurrent replaces it
// meanwhile.
std::shared_ptr<ContentCache> Current() {
  std::lock_guard<std::mutex> lock(current_mu);
  return CurrentRef();
}

void SetCurrent(std::shared_ptr<ContentCache> cache) {
  std::lock_guard<std::mutex> lock(current_mu);
  CurrentRef() = std::move(cache);
}

bool AdoptUploaded(const std::string& fid, const std::string& file, int64_t size) {
  auto c = Current();
  return c && c->Adopt(fid, file, size);
}

}  // namespace cache
