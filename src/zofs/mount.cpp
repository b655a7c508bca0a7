// Mounting a fresh file system on a drive's folder, and ending the latest
// mount from another thread.
#include "zofs/mount.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "cache/content_cache.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "conf/web_cnf.h"
#include "state/state_db.h"
#include "task/conflicts.h"
#include "task/src_queue.h"
#include "wire/json_record.h"
#include "zoapi/zolan.h"
#include "zofs/host.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// The kernel's FUSE control file system: one folder per connection, named by
// the connection's number, whose "abort" file ends the connection.
constexpr const char* kFuseConnections = "/sys/fs/fuse/connections";
constexpr long kFuseCtlMagic = 0x65735543;

// How long an unmount waits for its mount to end. The connection is aborted by
// then, so only a request stuck in a service call can still hold it up; the
// program is not held hostage by it.
constexpr auto kEndWait = std::chrono::seconds(5);
// How long an unmount waits for folders still open (a program in the middle
// of a listing keeps it waiting this long).
constexpr auto kFolderReleaseWait = std::chrono::milliseconds(500);

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// A mount point as /proc/self/mountinfo writes it, with its octal escapes
// (space, tab, newline, backslash) undone.
std::string UnescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && IsOctal(s[i + 1]) && IsOctal(s[i + 2]) && IsOctal(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The number of the FUSE connection of this file system's mount on `folder`
// (a canonical path): the mount's device number, which is also what stat
// gives for its root. Taken from the mount table, so nothing waits on the
// file system itself (a stat would wait for the loop to answer). -1: not mounted.
int64_t ConnectionOf(const std::string& folder) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  int64_t conn = -1;
  while (std::getline(in, line)) {
    // "36 25 0:41 / /mnt/X rw,nosuid - fuse.zolanfs zolanfs rw,..."
    std::istringstream fields(line);
    std::string id, parent, dev, root, mp;
    if (!(fields >> id >> parent >> dev >> root >> mp)) continue;
    const size_t sep = line.find(" - ");
    if (sep == std::string::npos) continue;
    std::istringstream tail(line.substr(sep + 3));
    std::string type;
    tail >> type;
    unsigned major = 0, minor = 0;
    if (type != "fuse.zolanfs" || UnescapeMountPath(mp) != folder ||
        std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
      continue;
    // The kernel's own encoding of a device number; the later of two mounts
    // on one folder is the one on top.
    conn = (static_cast<int64_t>(major) << 20) | minor;
  }
  return conn;
}

// Runs fusermount3 -u -z on `folder` and waits for it: the unprivileged way
// to detach a mount of one's own.
void FusermountLazy(const std::string& folder) {
  std::string arg = folder;
  char* argv[] = {const_cast<char*>("fusermount3"), const_cast<char*>("-u"), const_cast<char*>("-z"), arg.data(),
                  nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) == 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// Takes the mount off `folder` at once, also while something uses it (a
// process working in it, an open file): those keep the detached mount until
// its connection ends.
void DetachMount(const std::string& folder) {
  if (::umount2(folder.c_str(), MNT_DETACH) == 0) return;
  if (errno == EPERM) FusermountLazy(folder);
  else FsLog().Warning(base::Sprintf("detaching the mount on %s: %s", folder, std::strerror(errno)));
}

// Ends FUSE connection `conn` from the kernel's side: every request waiting on
// it fails, and the loop threads blocked reading the next one return. Best
// effort: the control file system may need mounting, which only root can do.
void AbortConnection(int64_t conn) {
  struct statfs fs {};
  if ((::statfs(kFuseConnections, &fs) != 0 || fs.f_type != kFuseCtlMagic) &&
      ::mount("fusectl", kFuseConnections, "fusectl", 0, nullptr) != 0) {
    FsLog().Warning(base::Sprintf("no FUSE control file system on %s: %s", kFuseConnections, std::strerror(errno)));
    return;
  }
  const std::string file = base::Sprintf("%s/%d/abort", kFuseConnections, conn);
  int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    // Gone: the detach ended the connection already (nothing used the mount).
    if (errno != ENOENT) FsLog().Warning(base::Sprintf("open %s: %s", file, std::strerror(errno)));
    return;
  }
  if (::write(fd, "1", 1) != 1) FsLog().Warning(base::Sprintf("write %s: %s", file, std::strerror(errno)));
  else FsLog().Info(base::Sprintf("FUSE connection %d aborted", conn));
  ::close(fd);
}

// One mount, from Mount's start until its Mount call returns.
class Running {
 public:
  // Publishes the mount: its file system, its host, its canonical folder and
  // its FUSE connection (-1 unknown). Answers false when a stop came first.
  bool Attach(Zofs* fs, FuseHost* host, std::string folder, int64_t conn) {
    std::lock_guard<std::mutex> lock(mu_);
    fs_ = fs;
    host_ = host;
    folder_ = std::move(folder);
    conn_ = conn;
    return !stop_requested_;
  }
  // The loop returned: the host and the file system must not be touched any more.
  bool Detach() {
    std::lock_guard<std::mutex> lock(mu_);
    fs_ = nullptr;
    host_ = nullptr;
    return stop_requested_;
  }
  int OpenForWriting() {
    std::lock_guard<std::mutex> lock(mu_);
    return fs_ ? fs_->OpenForWriting() : 0;
  }
  void ForgetDiscarded(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (fs_) fs_->ForgetDiscarded(path);
  }
  // Started and neither ending nor asked to stop.
  bool Live() {
    std::lock_guard<std::mutex> lock(mu_);
    return !ended_ && !stop_requested_;
  }
  void End() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
  }
  // Ends the mount in bounded time, also while something keeps it busy: a
  // lazy unmount alone leaves the loop's threads blocked as long as the
  // detached mount lives, so the connection is aborted as well.
  void Stop(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!stop_requested_) {
      stop_requested_ = true;
      if (host_ != nullptr) {
        // Folders closed just before are released first (see AwaitFoldersClosed).
        fs_->AwaitFoldersClosed(kFolderReleaseWait);
        fs_->Stop();  // a request thread waiting for a slice comes back at once
        host_->Stop();
        // Only a mount that is still ours is detached: one unmounted from
        // outside may have left the folder to another.
        if (conn_ < 0 || ConnectionOf(folder_) == conn_) DetachMount(folder_);
        if (conn_ >= 0) AbortConnection(conn_);
      }
    }
    if (wait && !cv_.wait_for(lock, kEndWait, [&] { return ended_; }))
      FsLog().Error(base::Sprintf("the mount on %s did not end within %d s", folder_,
                                  static_cast<int64_t>(kEndWait.count())));
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Zofs* fs_ = nullptr;
  FuseHost* host_ = nullptr;
  std::string folder_;
  int64_t conn_ = -1;
  bool stop_requested_ = false;
  bool ended_ = false;
};

// The latest mount; readers see the old or the new one whole.
std::mutex current_mu;
std::shared_ptr<Running> current;

std::shared_ptr<Running> Current() {
  std::lock_guard<std::mutex> lock(current_mu);
  return current;
}

bool IsDriveLetter(const std::string& mp) {
  return mp.size() == 2 && std::isalpha(static_cast<unsigned char>(mp[0])) && mp[1] == ':';
}

// Whether another file system is mounted on `folder`, or it is a dead mount.
bool Occupied(const std::string& folder) {
  struct stat st {}, parent {};
  if (::stat(folder.c_str(), &st) != 0) return errno != ENOENT;
  if (::stat((folder + "/..").c_str(), &parent) != 0) return true;
  return !S_ISDIR(st.st_mode) || st.st_dev != parent.st_dev;
}

}  // namespace

std::string DriveFolder(const std::string& mountpoint) {
  return platform::GetSettings().drives_dir + "/" + mountpoint.substr(0, 1);
}

namespace {

// The signed-in account's name: the one the configuration holds, else the
// service's answer (a first mount right after a sign-in); empty when neither
// says.
std::string AccountName() {
  if (auto account = conf::ReadAccount(); account.ok() && !account->PhoneNum.empty()) return account->PhoneNum;
  auto reply = zoapi::Drive.GetUserInfo(zoapi::Drive.Token());
  if (!reply.ok()) return "";
  model::GetUserInfoResp info;
  if (!model::FromJson(reply->Rsp.Data, info).ok()) return "";
  return info.UserId;
}

// The account's local state, or null (the drive then asks the service for
// every folder once per mount).
std::unique_ptr<state::StateDb> OpenStore(const std::string& account, base::Logger& log) {
  if (account.empty()) {
    log.Warning("no account name known: folders are not kept for the next mount");
    return nullptr;
  }
  auto db = state::StateDb::Open(state::AccountFile(account), &log);
  if (!db.ok()) {
    log.Warning(base::Sprintf("local state not opened: %v", db.error()));
    return nullptr;
  }
  return std::move(db).value();
}

// The account's content cache, indexed in its database; null without one.
std::shared_ptr<cache::ContentCache> OpenCache(const std::string& account, state::StateDb* store,
                                               base::Logger& log) {
  if (!store) return nullptr;
  const std::string folder = cache::AccountFolder(account);
  if (folder.empty()) return nullptr;
  const int64_t mib = platform::GetSettings().cache_mib;
  const int64_t budget = mib > 0 ? mib << 20 : cache::DefaultBudget(folder);
  log.Info(base::Sprintf("content cache: %s, budget %d bytes", folder, budget));
  return std::make_shared<cache::ContentCache>(*store, folder, budget, &log);
}

}  // namespace

void Mount(std::atomic<int>& status, const std::string& mountpoint) {
  base::Logger& log = FsLog();
  if (!IsDriveLetter(mountpoint)) {
    status = kMountRefused;
    return;
  }
  if (auto usable = FuseUsable(); !usable.ok()) {
    log.Error(base::Sprintf("%s. mp:%s", usable.error().message(), mountpoint));
    status = kMountNoFuse;
    return;
  }
  // Read buffers and listing replies come and go by the megabyte.
  platform::MapLargeAllocations();
  Options options;
  options.read_budget = static_cast<size_t>(platform::GetSettings().read_budget_mib) << 20;
  // A read's wait for its slice is a network wait like any other.
  options.attempt_limit =
      std::chrono::milliseconds(platform::LimitedMs(static_cast<long>(options.attempt_limit.count())));
  // Uploads an earlier run left show in the drive from the start, held
  // until the user resumes or drops them.
  task::HoldStoredTasks(task::Queue());
  // Listings of earlier mounts answer at once, also offline.
  const std::string account = AccountName();
  std::unique_ptr<state::StateDb> store = OpenStore(account, log);
  options.store = store.get();
  // Files read before are read from disk, also offline; uploads end there.
  std::shared_ptr<cache::ContentCache> content = OpenCache(account, store.get(), log);
  options.cache = content.get();
  cache::SetCurrent(content);
  options.refresh = std::chrono::seconds(platform::GetSettings().refresh_interval_s);
  auto fs = NewZofs(std::move(options));
  // What an earlier mount or run left written and not handed over.
  fs->recoverCopies();
  // A version kept beside another device's shows in the drive at the next
  // read of its folder, not only once the folder's listing is old.
  const int64_t conflict_hook = task::OnConflict([z = fs.get()](const task::ConflictRecord& r) {
    for (const std::string* p : {&r.path, &r.keptAs}) {
      if (p->empty()) continue;
      const std::string dir = p->substr(0, p->rfind('/'));
      z->RefreshSoon(dir.empty() ? "/" : dir);
    }
  });
  // Files belong to the user who mounts.
  SetOwnerPairIfUnset(Caller{static_cast<uint32_t>(::getuid()), static_cast<uint32_t>(::getgid())});

  auto running = std::make_shared<Running>();
  {
    std::lock_guard<std::mutex> lock(current_mu);
    current = running;
  }
  log.Info(base::Sprintf("mountpoint:%s", mountpoint));

  const std::string folder = DriveFolder(mountpoint);
  if (Occupied(folder)) {
    status = kMountRefused;
  } else {
    platform::MakeDirs(platform::GetSettings().drives_dir, 0700);
    (void)::mkdir(folder.c_str(), 0700);  // an empty one a stopped run left will do
    // The path the mount table will show; asked before mounting, when it
    // cannot wait on the drive.
    char real[PATH_MAX];
    const std::string canonical = ::realpath(folder.c_str(), real) ? std::string(real) : folder;
    auto host = FuseHost::Mount(*fs, folder);
    if (!host.ok()) {
      status = kMountRefused;
    } else {
      const int64_t conn = ConnectionOf(canonical);
      if (conn < 0) log.Warning(base::Sprintf("no FUSE connection found for %s", canonical));
      bool ok = true;
      if (running->Attach(fs.get(), host->get(), canonical, conn)) ok = (*host)->Loop();
      // No request reaches the drive any more: files still open for writing
      // are uploaded with what they hold (their handles answer errors now).
      fs->HandOffOpen();
      bool stopped = running->Detach();
      if (!ok && !stopped) status = kMountRefused;
      host->reset();  // unmounts when the loop ended by itself
    }
  }
  task::OffConflict(conflict_hook);  // waits for a call under way
  fs.reset();  // stops the downloads of this mount
  cache::SetCurrent(nullptr);
  // An upload handing its content over holds the cache a moment longer; the
  // cache records what is pending before the database closes.
  while (content && content.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  content.reset();
  store.reset();  // closed before an unmount's waiter may remove it (sign-out)
  log.Flush();  // the trace lines are buffered
  // Ours, or left empty by a run that was killed: an empty drive folder goes.
  ::rmdir(folder.c_str());
  running->End();
}

void Unmout() {
  if (auto r = Current()) r->Stop(true);
}

bool IsMounted() {
  auto r = Current();
  return r && r->Live();
}

void ForgetDiscarded(const std::string& path) {
  if (auto r = Current()) r->ForgetDiscarded(path);
}

int OpenForWriting() {
  auto r = Current();
  return r ? r->OpenForWriting() : 0;
}

void ReleaseStaleMounts() {
  const std::string drives = platform::GetSettings().drives_dir;
  std::ifstream in("/proc/mounts");
  std::string dev, mp, type, rest;
  std::vector<std::string> stale;
  while (in >> dev >> mp >> type && std::getline(in, rest)) {
    if (type == "fuse.zolanfs" && mp.rfind(drives + "/", 0) == 0) stale.push_back(mp);
  }
  for (const auto& folder : stale) {
    FsLog().Warning(base::Sprintf("releasing the mount a stopped run left on %s", folder));
    FusermountLazy(folder);
    ::rmdir(folder.c_str());
  }
}

void RequestUnmount() {
  if (auto r = Current()) r->Stop(false);
}

}  // namespace zofs
