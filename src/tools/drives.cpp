#include "tools/drives.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "zofs/mount.h"

namespace tools {

namespace {

bool IsCandidate(const std::string& mountpoint) {
  return mountpoint.size() == 2 && mountpoint[0] >= 'D' && mountpoint[0] <= 'Z' && mountpoint[1] == ':';
}

// Free exactly when the status query says the path does not exist.
bool FolderAbsent(const std::string& mountpoint) {
  struct stat st;
  if (stat(zofs::DriveFolder(mountpoint).c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

// The mount threads; each ends when its drive is unmounted or its mount fails.
struct MountThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};
std::mutex threads_mu;
std::vector<MountThread>& Threads() {
  static auto* threads = new std::vector<MountThread>();
  return *threads;
}

}  // namespace

std::vector<std::string> GetLogicalDrives() {
  std::vector<std::string> free;
  for (char c = 'D'; c <= 'Z'; ++c) {
    std::string mp{c, ':'};
    if (FolderAbsent(mp)) free.push_back(mp);
  }
  return free;
}

bool CheckLogicalDrive(const std::string& mountpoint) {
  return IsCandidate(mountpoint) && FolderAbsent(mountpoint);
}

void Mount(const std::string& mountpoint) { MountWithStatus(mountpoint, std::make_shared<std::atomic<int>>(0)); }

void MountWithStatus(const std::string& mountpoint, std::shared_ptr<std::atomic<int>> status) {
  std::lock_guard<std::mutex> lock(threads_mu);
  auto& threads = Threads();
  // Threads of earlier mounts that have ended are joined here, so they do not pile up.
  for (auto it = threads.begin(); it != threads.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = threads.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads.push_back(MountThread{std::thread([mountpoint, status, done] {
                                  zofs::Mount(*status, mountpoint);
                                  done->store(true);
                                }),
                                done});
}

void StopMounts() {
  std::vector<MountThread> threads;
  {
    std::lock_guard<std::mutex> lock(threads_mu);
    threads.swap(Threads());
  }
  zofs::Unmout();
  for (auto& t : threads) t.thread.join();
}

}  // namespace tools
