// Folders kept on this machine: everything below a kept folder is downloaded
// into the content cache in the background, held out of eviction, and
// fetched again when its content changes on the service. The user marks a
// folder with the extended attribute "user.zolanfs.offline" ("1" keeps it,
// "0" lets it go); the marks live in the account's local state.
//
// The keeper's lock (keep_mu_) is a leaf: taken alone or under mu, never
// across a request. A round walks the kept folders with mu taken per folder
// (released while the service lists it) and downloads with no lock held.
#include <cerrno>
#include <deque>
#include <set>

#include "base/gofmt.h"
#include "buf/zobuf.h"
#include "cache/content_cache.h"
#include "zoapi/reach.h"
#include "zoapi/zolan.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

constexpr const char* kKeepName = "user.zolanfs.offline";

std::string ChildPath(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

}  // namespace

int Zofs::keepXattr(const std::string& path, const std::string& value) {
  NodePtr n = lookupNode(path, nullptr).node;
  if (!n) return -ENOENT;
  if (!opt_.cache) return -EOPNOTSUPP;
  if (!n->IsDir()) return -ENOTDIR;
  if (value != "0" && value != "1") return -EINVAL;
  if (auto st = opt_.cache->SetKeptFolder(path, value == "1"); !st.ok()) {
    log_.Error(base::Sprintf("%s: cannot note the folder as kept: %v", path, st.error()));
    return -EIO;
  }
  log_.Info(base::Sprintf("%s: %s", path, value == "1" ? "kept on this machine" : "no longer kept"));
  return 0;  // the cache tells the keeper
}

int Zofs::Getxattr(const std::string& path, const std::string& name, std::string* value) {
  return frame<int>("Getxattr", traceJoin(path, name), [&] {
    mu.AssertHeld();  // taken by the frame
    if (!lookupNode(path, nullptr).node) return -ENOENT;
    if (name != kKeepName || !opt_.cache) return -EOPNOTSUPP;
    for (const auto& kept : opt_.cache->KeptFolders()) {
      if (kept == path) {
        *value = "1";
        return 0;
      }
    }
    return -ENODATA;
  });
}

void Zofs::startKeeper() {
  if (!opt_.cache) return;
  // A folder kept or let go, here or from the page, starts a round.
  opt_.cache->OnKeptChange([this] { wakeKeeper(); });
  keeper_ = std::thread([this] { keepLoop(); });
}

void Zofs::stopKeeper() {
  if (opt_.cache) opt_.cache->OnKeptChange(nullptr);
  {
    std::lock_guard<std::mutex> lock(keep_mu_);
    keepStop_ = true;
    // A download under way stops at its next bytes (or progress check)
    // rather than hold the unmount up.
    if (keepBuf_) keepBuf_->Finish();
  }
  keep_cv_.notify_all();
  if (keeper_.joinable()) keeper_.join();
}

void Zofs::wakeKeeper() {
  {
    std::lock_guard<std::mutex> lock(keep_mu_);
    keepWake_ = true;
  }
  keep_cv_.notify_all();
}

bool Zofs::keepStopping() {
  std::lock_guard<std::mutex> lock(keep_mu_);
  return keepStop_ || stopping_;
}

void Zofs::keepLoop() {
  for (;;) {
    const bool whole = keepRound();
    std::unique_lock<std::mutex> lock(keep_mu_);
    // A round cut short (offline) goes on when the service is back; a whole
    // one looks again after a while for content changed on the service.
    keep_cv_.wait_for(lock, whole ? opt_.keep_every : opt_.keep_every / 10,
                      [&] { return keepStop_ || keepWake_; });
    if (keepStop_) return;
    keepWake_ = false;
  }
}

std::vector<Zofs::KeptFile> Zofs::keptFiles(bool* whole) {
  std::vector<KeptFile> files;
  for (const auto& top : opt_.cache->KeptFolders()) {
    std::deque<std::string> todo{top};
    while (!todo.empty()) {
      if (keepStopping()) {
        *whole = false;
        return files;
      }
      const std::string dir = todo.front();
      todo.pop_front();
      base::MutexLock lock(&mu);
      NodePtr d = folderAt(dir);
      if (!d) continue;  // gone, or no folder any more
      // As a reader of the folder has it: fresh enough from the tree, else
      // asked of the service; offline what the drive holds.
      if (auto listed = listForRead(dir, d); !listed.ok()) {
        *whole = false;
        if (listed.error().kind() == base::ErrorKind::kUnreachable) return files;
        continue;
      }
      d = folderAt(dir);
      if (!d) continue;
      for (const auto& [name, child] : *d->chld) {
        const std::string p = ChildPath(dir, name);
        if (child->IsDir()) {
          todo.push_back(p);
        } else if (contentAt(*child) == ContentAt::kService && !child->attr->GetFid().empty()) {
          files.push_back({p, child->attr->GetFid(), child->stat.size, child->attr});
        }
      }
    }
  }
  return files;
}

bool Zofs::keepRound() {
  bool whole = true;
  std::vector<KeptFile> files = keptFiles(&whole);
  // Only a whole walk says what is kept: one cut short would let go of
  // content it did not reach.
  if (whole) {
    std::set<std::string> fids;
    for (const auto& f : files) fids.insert(f.fid);
    opt_.cache->SetKept(fids);
  }
  for (const auto& f : files) {
    if (f.size <= 0 || opt_.cache->Complete(f.fid, f.size)) continue;
    const int64_t slices = (f.size + kSliceSize - 1) / kSliceSize;
    for (int64_t k = 1; k <= slices; ++k) {
      if (keepStopping() || zoapi::Link().Offline()) return false;
      if (opt_.cache->Has(f.fid, k)) continue;
      const int64_t first = (k - 1) * kSliceSize;
      const int64_t last = std::min(first + kSliceSize, f.size) - 1;
      auto b = std::make_shared<buf::Zobuf>(k, static_cast<size_t>(last - first + 1));
      {
        std::lock_guard<std::mutex> lock(keep_mu_);
        if (keepStop_) return false;
        keepBuf_ = b;
      }
      base::Status st = drive_.Download(f.path, f.fid, first, last, *b, *f.attr);
      {
        std::lock_guard<std::mutex> lock(keep_mu_);
        keepBuf_.reset();
      }
      b->Finish();
      if (!st.ok()) {
        log_.Warning(base::Sprintf("%s: slice %d not kept on this machine: %v", f.path, k, st.error()));
        whole = false;
        if (st.error().kind() == base::ErrorKind::kUnreachable) return false;
        break;  // the next round tries the file again
      }
      opt_.cache->Put(f.fid, f.size, k, b->Bytes());
    }
  }
  return whole;
}

}  // namespace zofs
