// The mounted drive against baselines measured in the same run:
//   1. cat of a 256 MiB file through the mount, against curl downloading the
//      same file from the emulator (same address, same TLS); ratio of speeds;
//   2. the peak resident memory of the mount's process during (1), above its
//      idle size;
//   3. ls -l of a folder of 100,000 entries through the mount, against the
//      bare listing request of the same client; ratio of times.
// The drive is mounted by tests/e2e/zofs_mount, a process of its own, so its
// memory is measured alone. Run from the build folder: bench/zofs_bench [MiB].
// Best of three runs each.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "bench_util.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using bench::Best;
using bench::Output;
using bench::Seconds;
using bench::StatusKiB;

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 256;
  const int entries = 100000;
  const std::string self = fs::canonical("/proc/self/exe").parent_path();
  const std::string mounter = self + "/../tests/e2e/zofs_mount";
  testsupport::ScratchHome home;
  fs::create_directories(home.home() + "/.zofs");
  const std::string data = home.root() + "/emu";

  // The listing folder goes straight into the emulator's saved state: seeding
  // 100,000 entries through its control API takes minutes.
  std::string many;
  {
    auto e = testsupport::Emulator::Start(data);
    many = e->MakeDir("/many")["id"];
  }
  {
    json state = json::parse(testsupport::ReadText(data + "/state.json"));
    int64_t next = state["nextId"];
    json& list = state["accounts"][0]["entries"];
    for (int i = 0; i < entries; ++i) {
      list.push_back({{"id", std::to_string(next++)}, {"parent", many}, {"name", "file-" + std::to_string(i) + ".txt"},
                      {"type", 1}, {"size", 1}, {"fid", ""}, {"time", "20240102030405"}, {"fileType", "4"}});
    }
    state["nextId"] = next;
    testsupport::WriteText(data + "/state.json", state.dump());
  }
  auto e = testsupport::Emulator::Start(data);
  e->ExportSettings();
  std::string token = e->Session()["access_token"];
  setenv("ZOFS_ACCESS_TOKEN", token.c_str(), 1);

  std::string blob(static_cast<size_t>(mib) << 20, '\0');
  for (size_t i = 0; i < blob.size(); i += 4096) blob[i] = static_cast<char>(i >> 12);
  std::string fid = e->PutFile("/bench/blob.bin", blob)["fid"];
  blob.clear();
  blob.shrink_to_fit();

  std::string url = Output(mounter + " --download-url " + fid);
  while (!url.empty() && url.back() == '\n') url.pop_back();
  const std::string curl = "curl -sS -o /dev/null --cacert " + e->info().ca + " ";
  const std::string range = "-r 0-" + std::to_string((mib << 20) - 1) + " ";

  const std::string mnt = home.drives() + "/B";
  testsupport::Child drive({mounter, "B:"}, {.stdout_path = home.root() + "/mount.out",
                                             .stderr_path = home.root() + "/mount.err"});
  if (!testsupport::Eventually([&] {
        return testsupport::ReadText("/proc/mounts").find(" " + mnt + " fuse.zolanfs ") != std::string::npos;
      })) {
    fprintf(stderr, "the drive did not mount\n");
    return 1;
  }
  Seconds("stat " + mnt + "/bench/blob.bin > /dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = StatusKiB(drive.pid(), "VmRSS");
  std::ofstream(("/proc/" + std::to_string(drive.pid()) + "/clear_refs").c_str()) << "5";  // resets VmHWM

  double t_mount = Best("cat " + mnt + "/bench/blob.bin > /dev/null");
  long peak = StatusKiB(drive.pid(), "VmHWM");
  double t_curl = Best(curl + range + "'" + url + "'");
  double mb = static_cast<double>(mib << 20) / 1e6;
  printf("sequential read of %lld MiB:\n", static_cast<long long>(mib));
  printf("  curl from the emulator %7.3f s  %8.1f MB/s\n", t_curl, mb / t_curl);
  printf("  cat through the mount  %7.3f s  %8.1f MB/s   speed ratio mount/curl %.2f (goal >= 0.8)\n", t_mount,
         mb / t_mount, t_curl / t_mount);
  printf("  mount process: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (goal <= 64)\n", idle / 1024.0,
         peak / 1024.0, (peak - idle) / 1024.0);

  double t_bare = 1e9;
  for (int i = 0; i < 3; ++i) {
    std::istringstream out(Output(mounter + " --list " + many));
    double s = 0;
    size_t n = 0;
    out >> s >> n;
    if (n != static_cast<size_t>(entries)) {
      fprintf(stderr, "the bare listing gave %zu entries\n", n);
      return 1;
    }
    t_bare = std::min(t_bare, s);
  }
  double t_ls = Best("ls -l " + mnt + "/many > /dev/null");
  printf("listing of %d entries:\n", entries);
  printf("  bare listing request   %7.3f s\n", t_bare);
  printf("  ls -l through the mount %6.3f s   time ratio ls/bare %.2f\n", t_ls, t_ls / t_bare);

  drive.Signal(SIGTERM);
  auto rc = drive.Wait(std::chrono::seconds(30));
  if (!rc || *rc != 0) {
    Output("fusermount3 -u -z " + mnt);
    fprintf(stderr, "the drive did not unmount cleanly\n");
    return 1;
  }
  return 0;
}
