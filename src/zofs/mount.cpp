// Mounting a fresh file system on a drive's folder, and ending the latest
// mount from another thread.
#include "zofs/mount.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <fstream>
#include <vector>

#include "base/gofmt.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "zofs/host.h"
#include "zofs/zofs.h"

namespace zofs {

namespace {

// One mount, from Mount's start until its Mount call returns.
class Running {
 public:
  // Publishes the host; answers false when a stop came first.
  bool Attach(FuseHost* host) {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = host;
    return !stop_requested_;
  }
  // The loop returned: the host must not be touched any more.
  bool Detach() {
    std::lock_guard<std::mutex> lock(mu_);
    host_ = nullptr;
    return stop_requested_;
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
  void Stop(bool wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!stop_requested_) {
      stop_requested_ = true;
      if (host_ != nullptr) host_->Stop();
    }
    if (wait) cv_.wait(lock, [&] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  FuseHost* host_ = nullptr;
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
  auto fs = NewZofs();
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
    auto host = FuseHost::Mount(*fs, folder);
    if (!host.ok()) {
      status = kMountRefused;
    } else {
      bool ok = true;
      if (running->Attach(host->get())) ok = (*host)->Loop();
      bool stopped = running->Detach();
      if (!ok && !stopped) status = kMountRefused;
      host->reset();  // unmounts when the loop ended by itself
    }
  }
  fs.reset();  // stops the downloads of this mount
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
    std::string arg = folder;
    char* argv[] = {const_cast<char*>("fusermount3"), const_cast<char*>("-u"), const_cast<char*>("-z"), arg.data(),
                    nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, argv, environ) == 0) {
      int st = 0;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
    }
    ::rmdir(folder.c_str());
  }
}

void RequestUnmount() {
  if (auto r = Current()) r->Stop(false);
}

}  // namespace zofs
