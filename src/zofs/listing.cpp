// Folder listings: every Readdir asks the service for the folder's entries and
// brings the folder's part of the tree in line with the answer.
#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "zoapi/zolan.h"
#include "zofs/trace.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string MatchKey(const std::string& id, const std::string& name) { return id + "_" + name; }

// Why a listed name cannot be an entry of a folder here; null when it can. The
// kernel takes no "/" or NUL within a name and at most 255 bytes; ".", ".." and
// the empty name already mean something.
const char* BadName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "a reserved name";
  if (name.size() > kMaxNameLen) return "longer than 255 bytes";
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos) return "holds / or NUL";
  return nullptr;
}

// The largest size a listing is believed: 8 PiB, far beyond any file the
// service holds, exact in a double (the page shows sizes through JavaScript)
// and far enough below INT64_MAX that offsets, ends and block counts computed
// from it never overflow.
constexpr int64_t kMaxListedSize = int64_t{1} << 53;

}  // namespace

Timespec ParseCreateTime(const std::string& text) {
  constexpr int64_t kUtc8 = 8 * 3600;
  auto num = [&](size_t at, size_t n) {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  bool digits = text.size() == 14;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    int64_t y = num(0, 4), mo = num(4, 2), d = num(6, 2), h = num(8, 2), mi = num(10, 2), s = num(12, 2);
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo >= 1 && mo <= 12 && d >= 1 && d <= kDays[mo - 1] + (mo == 2 && IsLeap(y)) && h < 24 && mi < 60 &&
        s < 60) {
      return Timespec{DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s - kUtc8, 0};
    }
  }
  return Timespec{model::Time::kZeroSec - kUtc8, 0};
}

std::pair<int, uint64_t> Zofs::Opendir(const std::string& path) {
  return frame<std::pair<int, uint64_t>>("Opendir", traceJoin(path),
                                         [&] {
    mu.AssertHeld();  // taken by the frame
    return opendirBody(path);
  });
}

std::pair<int, uint64_t> Zofs::opendirBody(const std::string& path) {
  if (path == "/") {
    Caller c = CurrentCaller();
    SetOwnerPairIfUnset(c);
    if (root->stat.uid == 0) {
      root->stat.uid = c.uid;
      root->stat.gid = c.gid;
    }
  }
  return openNode(path, true);
}

int Zofs::Readdir(const std::string& path, const FillFn& fill, int64_t ofst, uint64_t fh) {
  return frame<int>("Readdir", traceJoin(path, Opaque{&fill}, ofst, fh),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return readdirBody(path, fill, fh);
  });
}

int Zofs::readdirBody(const std::string& path, const FillFn& fill, uint64_t fh) {
  auto dir = _RefreshDir(path, fh);
  // An empty folder would tell a sync tool that everything in it is gone:
  // a listing that failed is an error, and the tree stays as it was.
  if (!dir.ok()) return -EIO;
  node_t& n = **dir;
  fill(".", &n.stat, 0);
  fill("..", nullptr, 0);
  for (const auto& [name, child] : *n.chld) {
    if (!fill(name, &child->stat, 0)) break;
  }
  return 0;
}

int Zofs::Releasedir(const std::string& path, uint64_t fh) {
  return frame<int>("Releasedir", traceJoin(path, fh),
                    [&] {
    mu.AssertHeld();  // taken by the frame
    return closeNode(fh);
  });
}

base::Result<NodePtr> Zofs::_RefreshDir(const std::string& path, uint64_t fh) {
  NodePtr dir = byHandle(fh);
  if (!dir || !dir->IsDir()) return base::Error(base::Sprintf("handle %d is not an open folder", fh));
  return refreshDir(path, dir);
}

base::Result<NodePtr> Zofs::refreshDir(const std::string& path, const NodePtr& dir) {
  dir->listed = true;
  auto listing = drive_.ReadDir(dir->attr->FileId, dir->attr->Path);
  if (!listing.ok()) return listing.error();
  // An entry whose name cannot be a file name is left out: kept, it would stop the
  // whole refresh (a long name) or land in another folder (a name with "/").
  std::vector<const model::File*> files;
  files.reserve(listing->Files.size());
  for (const auto& f : listing->Files) {
    if (const char* why = BadName(f.Name)) {
      log_.Warning(base::Sprintf("%s: listed entry %s named %q skipped: %s", path, f.Id, f.Name, why));
      continue;
    }
    files.push_back(&f);
  }

  std::unordered_map<std::string, const model::File*> byKey;
  byKey.reserve(files.size());
  for (const auto* f : files) byKey[MatchKey(f->Id, f->Name)] = f;  // the later of two equal keys counts

  // A size below zero or beyond belief is the service's fault; taken as it
  // came, it would reach the attribute arithmetic (and the kernel) as is.
  auto sizeOf = [&](const model::File& f) {
    int64_t size = std::clamp<int64_t>(f.Size, 0, kMaxListedSize);
    if (size != f.Size) {
      log_.Warning(base::Sprintf("%s: listed entry %s named %q has size %d; taken as %d", path, f.Id, f.Name,
                                 f.Size, size));
    }
    return size;
  };

  std::string base = path == "/" ? "" : path;
  std::unordered_set<std::string> noted;
  std::vector<std::string> gone;
  for (const auto& [name, child] : *dir->chld) {
    std::string key = MatchKey(child->attr->FileId, child->attr->FileName);
    if (auto kept = byKey.find(key); kept != byKey.end()) {
      noted.insert(key);
      if (!child->IsDir()) refreshFile(base + "/" + name, *child, *kept->second, sizeOf(*kept->second));
      continue;
    }
    if (!child->attr->IsDir) {
      int64_t status = taskStatus(*child);
      // Content that is local, being uploaded or kept after a failed upload is
      // not on the service yet.
      if (status == task::kTaskLocal || status == task::kTaskWaiting || status == task::kTaskUploading ||
          status == task::kTaskFailed)
        continue;
      if (child->stat.size == 0) continue;
    }
    gone.push_back(name);
  }
  for (const auto& name : gone) removeNode(base + "/" + name, false);

  // New nodes take their inode numbers in the order of the listing.
  for (const auto* entry : files) {
    std::string key = MatchKey(entry->Id, entry->Name);
    const model::File* f = byKey[key];
    if (f != entry || noted.count(key)) continue;
    auto attr = std::make_shared<task::BzAttr>();
    attr->FileId = f->Id;
    attr->Fid = f->Fid;
    attr->FileName = f->Name;
    attr->Path = path + "/" + f->Name;
    attr->IsDir = f->Type != 1;
    Timespec t = ParseCreateTime(f->CreateTime);
    attr->CreateTime = model::Time{t.sec, t.nsec};
    attr->Size = sizeOf(*f);
    attr->ThumbUrl = f->ThumbUrl;
    attr->FileType = f->FileType;
    // The user's own, and documents are not programs: files 0600, folders 0700.
    uint32_t mode = f->Type == 1 ? (kModeFile | 0600) : (kModeDir | 0700);
    // -EEXIST: a local file of that name stays in the tree instead.
    (void)makeNode(attr->Path, mode, 0, task::kTaskOnService, attr);
  }
  return dir;
}

void Zofs::refreshFile(const std::string& path, node_t& node, const model::File& f, int64_t size) {
  const int64_t status = taskStatus(node);
  // Content written here, or on its way to the service, wins over what the
  // service holds until its upload is done.
  if ((status != task::kTaskOnService && status != task::kTaskDone) || node.needUpload || node.openfile >= 0)
    return;
  // A finished upload took its snapshot along; a temporary file of a file
  // known only from the service is local content all the same.
  if (status == task::kTaskOnService && !node.temppath.empty()) return;
  task::BzAttr& attr = *node.attr;
  const Timespec t = ParseCreateTime(f.CreateTime);
  const model::Time listed{t.sec, t.nsec};
  if (attr.Fid == f.Fid && attr.Size == size) {
    if (attr.CreateTime == listed) return;
    // The same content with another time. A file uploaded from here keeps the
    // times its writer gave it; one known only from the service shows the
    // service's.
    attr.CreateTime = listed;
    if (status == task::kTaskOnService) node.stat.atim = node.stat.mtim = node.stat.ctim = node.stat.birthtim = t;
    return;
  }
  // New content on the service: the old content's address, slices and read
  // offsets all belong to bytes that are gone.
  log_.Info(base::Sprintf("%s: changed on the service (fid %s, size %d → fid %s, size %d)", path, attr.Fid,
                          attr.Size, f.Fid, size));
  dropDownloadState(node);
  node.isReading = false;
  attr.SetUploadedFid(f.Fid);  // the fid and the forgotten address in one holding
  attr.Size = size;
  attr.CreateTime = listed;
  attr.ThumbUrl = f.ThumbUrl;
  attr.FileType = f.FileType;
  node.stat.size = size;
  node.stat.blocks = (size + 511) / 512;
  node.stat.atim = node.stat.mtim = node.stat.ctim = node.stat.birthtim = t;
}

}  // namespace zofs
