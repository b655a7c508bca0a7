#include "tools/drives.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "zofs/mount.h"

namespace tools {

namespace {

bool IsCandidate(const std::string& mountpoint) {
  return mountpoint.size() == 2 && mountpoint[0] >= 'D' && mountpoint[0] <= 'Z' && mountpoint[1] == ':';
}

// Free when the folder does not exist, or is an empty folder that is no
// mount point: only a run of ours makes folders there, and one that was
// killed leaves its folder behind.
bool FolderAbsent(const std::string& mountpoint) {
  const std::string folder = zofs::DriveFolder(mountpoint);
  struct stat st, parent;
  if (::stat(folder.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
  if (!S_ISDIR(st.st_mode) || ::stat((folder + "/..").c_str(), &parent) != 0 || st.st_dev != parent.st_dev)
    return false;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) return false;
  bool empty = true;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  return empty;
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

void MountWithStatus(const std::string& mountpoint, std::shared_ptr<std::atomic<int>> status,
                     std::function<void(int)> ended) {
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
  threads.push_back(MountThread{std::thread([mountpoint, status, done, ended] {
                                  zofs::Mount(*status, mountpoint);
                                  if (ended) ended(status->load());
                                  done->store(true);
                                }),
                                done});
}

void MountRecorded(conf::WebCnf& record, const std::string& mountpoint, std::shared_ptr<std::atomic<int>> status) {
  MountWithStatus(mountpoint, std::move(status), [&record, mountpoint](int st) {
    if (st == zofs::kMountOk) return;
    // The record follows what happened: this mount failed.
    base::MutexLock lock(&record.mu);
    if (record.IsMount != 1 || record.MountPoint != mountpoint) return;
    record.IsMount = 0;
    record.MountPoint.clear();
    conf::SaveCnf(record);
  });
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
