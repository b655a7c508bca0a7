// Mounts drive `argv[1]` ("X:") with the access token in ZOFS_ACCESS_TOKEN and
// keeps it mounted until SIGTERM or SIGINT. The service and the drives folder
// come from the ZOLANFS_* settings of the environment. Exit status: the mount
// status (0 after a normal unmount).
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "zoapi/zolan.h"
#include "zofs/mount.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::getenv("ZOFS_ACCESS_TOKEN") == nullptr) {
    std::fprintf(stderr, "usage: ZOFS_ACCESS_TOKEN=... %s X:\n", argv[0]);
    return 64;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // every thread made later inherits it

  zoapi::Drive.SetAccessToken(std::getenv("ZOFS_ACCESS_TOKEN"));
  std::atomic<int> status{0};
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&stop, &sig);
    if (!ended) zofs::Unmout();
  });
  zofs::Mount(status, argv[1]);
  ended = true;
  pthread_kill(waiter.native_handle(), SIGTERM);  // the mount ended by itself
  waiter.join();
  return status;
}
