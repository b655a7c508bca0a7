// Mounts drive `argv[1]` ("X:") with the access token in ZOFS_ACCESS_TOKEN and
// keeps it mounted until SIGTERM or SIGINT, with the upload workers running as
// in the program (they start once the drive is mounted and stop before the
// unmount). The service and the drives folder come from the ZOLANFS_* settings
// of the environment. Exit status: the mount status (0 after a normal unmount).
//
// Baselines for the benchmarks, with the same client and token:
//   zofs_mount --download-url FID   prints the file's download address
//   zofs_mount --list FOLDER_ID     lists the folder once, prints the seconds
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <chrono>
#include <fstream>
#include <iterator>

#include "zoapi/zolan.h"
#include "buf/zobuf.h"
#include "task/upload.h"
#include "zofs/mount.h"

namespace {

bool Mounted(const std::string& folder) {
  std::ifstream in("/proc/mounts");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.find(" " + folder + " fuse.zolanfs ") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc != 2 && argc != 3) || std::getenv("ZOFS_ACCESS_TOKEN") == nullptr) {
    std::fprintf(stderr, "usage: ZOFS_ACCESS_TOKEN=... %s X: | --download-url FID | --list FOLDER_ID\n", argv[0]);
    return 64;
  }
  if (argc == 3) {
    zoapi::Drive.SetAccessToken(std::getenv("ZOFS_ACCESS_TOKEN"));
    std::string mode = argv[1];
    if (mode == "--download-url") {
      buf::Zobuf one(1, 1);
      zoapi::BzAttr attr;
      if (!zoapi::Drive.Download("/", argv[2], 0, 0, one, attr).ok()) return 1;
      std::printf("%s\n", attr.GetDownLoadUrl().c_str());
      return 0;
    }
    auto t0 = std::chrono::steady_clock::now();
    auto listing = zoapi::Drive.ReadDir(argv[2], "/");
    if (!listing.ok()) return 1;
    std::printf("%.3f %zu\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                listing->Files.size());
    return 0;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread made later inherits it

  zoapi::Drive.SetAccessToken(std::getenv("ZOFS_ACCESS_TOKEN"));
  std::atomic<int> status{0};
  std::atomic<bool> ended{false};
  task::Env env;
  env.token = [] { return zoapi::Drive.Token(); };
  task::Scheduler scheduler(env);
  const std::string folder = zofs::DriveFolder(argv[1]);
  std::thread waiter([&] {
    // Workers made here inherit the blocked signals, so only sigwait sees them.
    while (!ended && !Mounted(folder)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!ended) scheduler.Start();
    int sig = 0;
    sigwait(&stop, &sig);
    scheduler.Stop();
    if (!ended) zofs::Unmout();
  });
  zofs::Mount(status, argv[1]);
  ended = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // the mount ended by itself
  waiter.join();
  return status;
}
