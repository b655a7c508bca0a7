// The read path. A file on the service is read through slices of 4 MiB: the
// first read that touches a slice starts a background download of the slice
// into a buffer of its own, from where that read begins to the slice's end,
// and reads wait on that buffer, with the file system's lock released, until
// their bytes are in. A later read of bytes before where the download began
// (a reader going backwards) gets the whole slice downloaded afresh. A reader
// that goes on where it stopped also has the next slices downloading before
// it needs them (read_pattern.h), and every buffer is held to one budget
// (slice_budget.h). A slice's buffer is dropped once reads have gone through
// all of it, and every buffer at the file's last close. Files whose content
// is local are read from their temporary file. A whole slice that arrives is
// kept in the content cache, and a slice the cache holds is read from there
// without a download (also offline).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "cache/content_cache.h"
#include "zoapi/reach.h"
#include "zoapi/zolan.h"
#include "zofs/errors.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

static_assert(kSliceSize == cache::kSliceBytes, "the cache keeps the slices the drive reads");

namespace {

constexpr int kMaxTries = 3;

// A download for a read inside a slice starts this far before it at most, so
// a reader that steps back a little finds its bytes all the same.
constexpr size_t kStartAlign = size_t{64} << 10;

int64_t SliceOf(int64_t ofst) { return ofst / kSliceSize + 1; }

// Where in slice `k` a download for a read at `ofst` starts.
size_t StartFor(int64_t k, int64_t ofst) {
  const int64_t start = (k - 1) * kSliceSize;
  return ofst <= start ? 0 : static_cast<size_t>(ofst - start) / kStartAlign * kStartAlign;
}

}  // namespace

Zofs::~Zofs() {
  stopKeeper();
  stopEmpties();
  stopRefresher();
  keepOnEnd();
  std::vector<Download> downloads;
  {
    base::MutexLock lock(&mu);
    downloads.swap(downloads_);
  }
  // Finished buffers make their downloads stop at the next bytes.
  for (auto& d : downloads) d.out->Finish();
  for (auto& d : downloads) d.thread.join();
}

void Zofs::Stop() {
  {
    std::lock_guard<std::mutex> lock(stop_mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
}

void Zofs::pause(std::chrono::milliseconds d) {
  if (opt_.pause) {
    opt_.pause(d);
    return;
  }
  std::unique_lock<std::mutex> lock(stop_mu_);
  stop_cv_.wait_for(lock, d, [&] { return stopping_.load(); });
}

void Zofs::startDownload(const std::string& path, node_t& node, int64_t first, int64_t last,
                         const std::shared_ptr<buf::Zobuf>& out) {
  // Reap the threads of downloads that ended.
  std::erase_if(downloads_, [](Download& d) {
    if (!d.done->load()) return false;
    d.thread.join();
    return true;
  });
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto attr = node.attr;
  zoapi::Zolan* drive = &drive_;
  // Only a whole slice goes to the cache: one that began mid-slice lacks
  // the bytes before.
  const int64_t k = out->Curslice();
  const int64_t size = node.stat.size;
  const bool whole = first == (k - 1) * kSliceSize && last == std::min(k * kSliceSize, size) - 1;
  cache::ContentCache* keep = whole ? opt_.cache : nullptr;
  std::thread t([drive, keep, path, fid = attr->GetFid(), size, k, first, last, out, attr, done] {
    base::Status st = drive->Download(path, fid, first, last, *out, *attr);
    const bool ok = st.ok();
    out->Finish(std::move(st));
    // Written to disk by the cache's own thread: the next download of this
    // file never waits on the disk.
    if (ok && keep) (void)keep->Offer(fid, size, k, out->Bytes(), out);
    done->store(true);
  });
  downloads_.push_back(Download{std::move(t), out, done});
}

int Zofs::Read(const std::string& path, char* buff, size_t len, int64_t ofst, uint64_t fh) {
  return frame<int>("Read", traceJoin(path, len, ofst, SliceOf(ofst), fh), [&] {
    mu.AssertHeld();  // taken by the frame
    return readBody(path, buff, len, ofst, fh);
  });
}

int Zofs::readBody(const std::string& path, char* buff, size_t len, int64_t ofst, uint64_t fh) {
  NodePtr n = fh == kNoHandle ? lookupNode(path, nullptr).node : byHandle(fh);
  if (!n) return -ENOENT;
  if (n->attr->Size == 0 || len == 0) return 0;
  int64_t last = std::min(ofst + static_cast<int64_t>(len) - 1, n->stat.size - 1);
  if (last < ofst) {
    n->isReading = false;
    return 0;
  }
  int64_t count = last - ofst + 1;

  // Local content: the cache file, or the snapshot of a waiting, running or
  // failed upload.
  if (const ContentAt at = contentAt(*n); at == ContentAt::kCacheFile || at == ContentAt::kSnapshot) {
    int r = localRead(*n, buff, ofst, count);
    if (r != kContentMoved) return r;
  }

  // The reader's own slices start first, then the read-ahead behind them.
  for (int64_t k = SliceOf(ofst); k <= SliceOf(last); ++k) {
    if (!cached(*n, k)) sliceBuffer(path, n, k, true, StartFor(k, ofst));
  }
  readAhead(path, n, SliceOf(last), n->pattern.Note(ofst, count, opt_.read_ahead_cap));

  // One part per slice the read touches, in order.
  for (int64_t at = ofst; at <= last;) {
    int64_t sliceEnd = SliceOf(at) * kSliceSize - 1;
    int64_t part = std::min(last, sliceEnd) - at + 1;
    if (cacheRead(*n, at, part, buff + (at - ofst))) {
      at += part;
      continue;
    }
    // The bytes could not be had: an I/O error, never "no such file" (editors
    // and sync tools drop a file that seems gone).
    if (auto st = dealread2(path, n, at, part, buff, len, static_cast<size_t>(at - ofst)); !st.ok())
      return -ListingErrno(st.error());
    ReleaseReadBuffMap(path, *n, at, part);
    at += part;
  }
  if (last >= n->stat.size - 1) n->isReading = false;
  n->stat.atim = Now();
  return static_cast<int>(count);
}

int Zofs::localRead(node_t& node, char* buff, int64_t ofst, int64_t count) {
  if (node.openfile < 0) {
    if (node.temppath.empty()) {
      // Made here and never written: it holds nothing but what a truncate
      // extended it by, which reads as zeros.
      std::fill(buff, buff + count, '\0');
      return static_cast<int>(count);
    }
    node.openfile = ::open(node.temppath.c_str(), O_RDWR | O_CLOEXEC);
    if (node.openfile < 0) {
      const int err = errno;
      // An upload that ended since the status was read took its snapshot
      // along: the content is on the service now.
      if (contentAt(node) == ContentAt::kService) return kContentMoved;
      log_.Error(base::Sprintf("%s: local content %s cannot be opened: %s", node.attr->Path, node.temppath,
                               std::strerror(err)));
      return -EIO;
    }
  }
  int64_t got = 0;
  while (got < count) {
    ssize_t r = ::pread(node.openfile, buff + got, static_cast<size_t>(count - got), ofst + got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      // Never an end of file: a reader would take the file for shorter.
      log_.Error(base::Sprintf("%s: read of local content failed: %s", node.attr->Path, std::strerror(errno)));
      return -EIO;
    }
    if (r == 0) break;
    got += r;
  }
  return static_cast<int>(got);
}

std::shared_ptr<buf::Zobuf> Zofs::sliceBuffer(const std::string& path, const NodePtr& node, int64_t k,
                                              bool demand, size_t from) {
  auto it = node->bufmap.find(k);
  if (it != node->bufmap.end()) return it->second;
  const int64_t start = (k - 1) * kSliceSize;
  const int64_t end = std::min(start + kSliceSize - 1, node->stat.size - 1);
  if (end < start) return nullptr;  // past the end of the file
  const size_t sliceLen = static_cast<size_t>(end - start + 1);
  // A retry keeps its attempt's start, which a file that shrank since may
  // no longer reach.
  if (from >= sliceLen) from = 0;
  // A whole slice's block whatever `from`: the pool keeps blocks of that size.
  auto b = std::make_shared<buf::Zobuf>(k, sliceLen, blocks_, from);
  std::vector<SliceBudget::Victim> evict;
  if (!budget_.Admit(node, k, b, sliceLen, demand, &evict)) return nullptr;
  for (const auto& v : evict) {
    auto held = v.node ? v.node->bufmap.find(v.slice) : node->bufmap.end();
    if (!v.node || held == v.node->bufmap.end() || held->second != v.buffer) continue;
    log_.Info(base::Sprintf("%s, slice:%d evicted: read buffers over %d bytes", v.node->attr->Path, v.slice,
                            budget_.limit()));
    dropSlice(*v.node, v.slice);
  }
  node->bufmap[k] = b;
  node->isReading = true;
  if (demand) node->ahead.erase(k);
  else node->ahead.insert(k);
  startDownload(path, *node, start + static_cast<int64_t>(from), end, b);
  return b;
}

std::shared_ptr<buf::Zobuf> Zofs::restartSlice(const std::string& path, const NodePtr& node, int64_t k,
                                               size_t from) {
  auto it = node->bufmap.find(k);
  if (it != node->bufmap.end()) {
    // The abandoned download keeps its own, finished buffer: it can never
    // append to the one of the new attempt.
    it->second->Finish();
    node->bufmap.erase(it);
  }
  return sliceBuffer(path, node, k, true, from);
}

void Zofs::readAhead(const std::string& path, const NodePtr& node, int64_t k, int window) {
  const int64_t lastSlice = SliceOf(node->stat.size - 1);
  for (int64_t j = k + 1; j <= std::min(k + window, lastSlice); ++j) {
    if (cached(*node, j)) continue;
    if (!sliceBuffer(path, node, j, false)) break;  // the budget is spent
  }
}

bool Zofs::cached(const node_t& node, int64_t k) {
  return opt_.cache && !node.attr->GetFid().empty() && node.bufmap.count(k) == 0 &&
         opt_.cache->Has(node.attr->GetFid(), k);
}

bool Zofs::cacheRead(const node_t& node, int64_t ofst, int64_t len, char* dst) {
  const int64_t k = SliceOf(ofst);
  if (!cached(node, k)) return false;
  return opt_.cache->Read(node.attr->GetFid(), k, ofst - (k - 1) * kSliceSize, dst, static_cast<size_t>(len));
}

void Zofs::dropSlice(node_t& node, int64_t k) {
  auto it = node.bufmap.find(k);
  if (it == node.bufmap.end()) return;
  it->second->Finish();
  node.bufmap.erase(it);
  node.ahead.erase(k);
  const int64_t start = (k - 1) * kSliceSize;
  node.readOffsetMap.erase(node.readOffsetMap.lower_bound(start), node.readOffsetMap.lower_bound(start + kSliceSize));
}

size_t Zofs::waitUnlocked(const std::shared_ptr<buf::Zobuf>& b, size_t need) {
  auto deadline = std::chrono::steady_clock::now() + opt_.step;
  mu.Unlock();
  // One step of the wait; it ends early as soon as the bytes are in.
  size_t got = b->WaitFor(need, deadline);
  if (got < need && !b->Finished()) std::this_thread::sleep_until(deadline);
  mu.Lock();
  return got;
}

void Zofs::pauseUnlocked(std::chrono::milliseconds d) {
  mu.Unlock();
  pause(d);
  mu.Lock();
}

namespace {

// Keeps the buffer a reader waits on pinned in the budget (taken and given
// back with the file system's lock held).
class Pin {
 public:
  Pin(SliceBudget& budget, const buf::Zobuf* b) : budget_(budget), b_(b) { budget_.Pin(b_); }
  ~Pin() { budget_.Unpin(b_); }
  void Move(const buf::Zobuf* b) {
    budget_.Unpin(b_);
    b_ = b;
    budget_.Pin(b_);
  }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

 private:
  SliceBudget& budget_;
  const buf::Zobuf* b_;
};

}  // namespace

base::Status Zofs::dealread2(const std::string& path, const NodePtr& np, int64_t ofst, int64_t len,
                             char* buff, size_t bufflen, size_t pos) {
  node_t& node = *np;
  const int64_t k = SliceOf(ofst);
  const int64_t start = (k - 1) * kSliceSize;
  const size_t within = static_cast<size_t>(ofst - start);
  const size_t need = within + static_cast<size_t>(len);
  const int64_t step = opt_.step.count();

  std::shared_ptr<buf::Zobuf> b = sliceBuffer(path, np, k, true, StartFor(k, ofst));
  if (!b) return base::Error(base::Sprintf("path:%s,offset:%d,slice:%d past the end of the file", path, ofst, k));
  // The bytes wanted, counted from the buffer's first byte.
  auto want = [&] { return need - b->From(); };
  // A read-ahead download that failed before any reader waited on it is
  // fetched again at once: no reader has spent a try on it yet.
  const bool ahead = node.ahead.erase(k) > 0;
  if (ahead && b->Finished() && b->Len() < want()) {
    log_.Info(base::Sprintf("path:%s,offset:%d,slice:%d, read-ahead download failed; fetched again", path, ofst, k));
    b = restartSlice(path, np, k, StartFor(k, ofst));
  }
  // A download that began after these bytes does not hold them: the whole
  // slice is fetched afresh, and the old download goes on for any reader
  // waiting on it.
  auto cover = [&] {
    mu.AssertHeld();  // held by the caller throughout
    if (b->From() <= within) return;
    node.bufmap.erase(k);
    b = sliceBuffer(path, np, k, true, 0);
  };
  cover();
  Pin pin(budget_, b.get());

  int tries = 1;
  int64_t waited = 0;
  while (b->Len() < want()) {
    // An unmount is waiting for this request's thread: the read ends here
    // rather than after its attempts.
    if (stopping_) {
      auto msg = base::Sprintf("path:%s,offset:%d,slice:%d,len(data):%d. read given up: the drive is unmounting",
                               path, ofst, k, b->Len());
      log_.Warning(msg);
      return base::Error(base::ErrorKind::kCancelled, msg);
    }
    // Offline, bytes that are not here will not come: the read answers at
    // once instead of waiting out its attempts (the download stops too).
    if (zoapi::Link().Offline()) {
      auto msg = base::Sprintf("path:%s,offset:%d,slice:%d,len(data):%d. read given up: offline", path, ofst, k,
                               b->Len());
      log_.Warning(msg);
      b->Finish(base::Error(base::ErrorKind::kUnreachable, msg));
      // The next read starts afresh, with no retry pause for this attempt.
      if (auto it = node.bufmap.find(k); it != node.bufmap.end() && it->second == b) dropSlice(node, k);
      return base::Error(base::ErrorKind::kUnreachable, msg);
    }
    if (waited > opt_.attempt_limit.count()) {
      node.attr->SetDownloadStatus(zoapi::DownloadStatus::kFailed);
      auto msg = base::Sprintf("path:%s,offset:%d,slice:%d,len(data):%d.  read time over 60s", path,
                               ofst, k, b->Len());
      log_.Error(msg);
      // The attempt is over: the buffer says so, and the next read retries.
      b->Finish(base::Error(base::ErrorKind::kTransport, msg));
      return base::Error(base::ErrorKind::kTransport, msg);
    }
    // The download ended without the bytes this read needs: it failed.
    if (b->Finished() && b->Len() < want()) {
      if (tries >= kMaxTries) {
        auto msg =
            base::Sprintf("path:%s,offset:%d,slice:%d, download fail,costtime:%d,try max times:%d",
                          path, ofst, k, waited, tries);
        log_.Error(msg);
        return base::Error(msg);
      }
      log_.Warning(base::Sprintf(
          "path:%s, offset:%d,slice:%d, download fail,costtime:%d, allready try times:[%d / %d]",
          path, ofst, k, waited, tries, kMaxTries));
      pauseUnlocked(opt_.retry_pause * tries);
      if (stopping_) continue;  // no new attempt: the check above ends the read
      node.attr->SetDownloadStatus(zoapi::DownloadStatus::kBusy);
      // Another reader of the slice may have started the next attempt while
      // the lock was given up: this one waits on it too.
      auto cur = node.bufmap.find(k);
      if (cur != node.bufmap.end() && cur->second != b && !cur->second->Finished()) {
        b = cur->second;
        cover();
      } else {
        b = restartSlice(path, np, k, b->From());
      }
      pin.Move(b.get());
      ++tries;
      waited = 0;
    }
    if (waitUnlocked(b, want()) >= want()) break;
    waited += step;
  }
  log_.Debug(base::Sprintf(",%s, ofst:%d, len(buff):%d, len(data):%d ,   wait:%d\n", path, ofst,
                           bufflen, b->Len(), waited));
  size_t room = bufflen > pos ? bufflen - pos : 0;
  b->ReadAt(within - b->From(), buff + pos, std::min(static_cast<size_t>(len), room));
  budget_.Touch(b.get());
  return base::Ok();
}

void Zofs::ReleaseReadBuffMap(const std::string& path, node_t& node, int64_t ofst, int64_t len) {
  node.readOffsetMap[ofst] = len;
  const int64_t k = SliceOf(ofst);
  auto it = node.bufmap.find(k);
  if (it == node.bufmap.end()) return;
  const int64_t start = (k - 1) * kSliceSize;
  const int64_t end = std::min(start + kSliceSize - 1, node.stat.size - 1);
  std::vector<int64_t> noted;
  for (int64_t c = start;;) {
    auto r = node.readOffsetMap.find(c);
    if (r == node.readOffsetMap.end() || r->second <= 0) return;  // a gap: keep the buffer
    noted.push_back(c);
    c += r->second;
    if (c > end) break;
  }
  log_.Info(base::Sprintf("****node file: %s, slice:%d readall, delete it. ", path, k));
  it->second->Finish();
  node.bufmap.erase(it);
  for (int64_t c : noted) node.readOffsetMap.erase(c);
}

}  // namespace zofs
