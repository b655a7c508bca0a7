// The mounted drive's read side against baselines measured in the same run:
//   P1 cat of a 1 GiB file through the mount against curl downloading the
//      same file from the emulator (same address, same TLS), ratio of speeds;
//      and two files read at once by two cats against two curls at once;
//   P2 the first bytes of a cold 4 KiB read at a random offset against one
//      ranged GET of the slice holding it on a new connection, as curl times
//      it (median of 15);
//   P3 ls -l of a folder of 100,000 entries against the bare listing request
//      of the same client, ratio of times;
//   P6 the same folder known from the local state: the drive mounted again
//      with a refresh interval, its first ls -l (a fresh tree, the listing
//      read from the local state) and then the warm ls -l, against the bare
//      listing request; the mount's memory above its idle size after it,
//      and once the folder has been left unused long enough to be forgotten;
//      and as a floor, ls -l of a local folder of as many empty files;
//   P5 the peak resident memory of the mount's process above its idle size
//      during P1, during 2,000 random 4 KiB reads over a 4 GiB file, and
//      during a scan that opens 500 files and reads 4 KiB of each; each
//      phase's peak is also given above the size the phase started from,
//      since a listing's leftovers are not the reads' doing.
//   P8 a second read of a file read before (closed between) against cat of a
//      local copy on the same disk: with both page caches warm, and with
//      both dropped (the drive then reads its content cache on disk).
// P1 and P3 take the fastest of five runs of each side, run in turns; each
// P1 run reads a file the drive never read (the content cache would answer
// a second read).
// The drive is mounted by tests/e2e/zofs_mount, a process of its own, so its
// memory is measured alone. Big files are sparse files in the emulator's
// content folder, so setting up costs no transfer. Run from the build folder:
// bench/zofs_bench [MiB of the P1 file] [parts, e.g. P3 P5; default all].
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

using bench::Output;
using bench::Seconds;
using bench::StatusKiB;

constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kSlice = 4 * kMiB;

// A file of `size` bytes in the emulator's saved state, its content a sparse
// file (zeros, no disk).
void SparseFile(const std::string& data, const std::string& parent, const std::string& name,
                const std::string& fid, int64_t size) {
  testsupport::AddEntries(data, parent, 1, [&](int) {
    return json{{"name", name}, {"size", size}, {"fid", fid}};
  });
  fs::create_directories(data + "/content");
  std::ofstream(data + "/content/" + fid).close();
  fs::resize_file(data + "/content/" + fid, static_cast<uintmax_t>(size));
}

// A content id as the service writes them (32 hex digits).
std::string Fid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%032x", n + 0xbe0000);
  return buf;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Seconds until the first 4 KiB at `ofst` of `path` are in.
double FirstBytes(const std::string& path, int64_t ofst) {
  auto t0 = std::chrono::steady_clock::now();
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[4096];
  ssize_t n = fd >= 0 ? ::pread(fd, buf, sizeof buf, ofst) : -1;
  double s = bench::Since(t0);
  if (fd >= 0) ::close(fd);
  if (n != static_cast<ssize_t>(sizeof buf)) {
    std::fprintf(stderr, "read of %s at %lld failed\n", path.c_str(), static_cast<long long>(ofst));
    std::exit(1);
  }
  return s;
}

// The mount's resident sizes while `work` runs, in MiB: its peak above
// `idle`, its size when the work began and when it ended.
struct Peak {
  double above_idle = 0, start = 0, end = 0;
  double added() const { return above_idle - start; }
};
template <class Work>
Peak PeakAbove(pid_t pid, long idle, Work work) {
  Peak p;
  p.start = (StatusKiB(pid, "VmRSS") - idle) / 1024.0;
  std::ofstream(("/proc/" + std::to_string(pid) + "/clear_refs").c_str()) << "5";  // resets VmHWM
  work();
  p.above_idle = (StatusKiB(pid, "VmHWM") - idle) / 1024.0;
  p.end = (StatusKiB(pid, "VmRSS") - idle) / 1024.0;
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  std::vector<std::string> parts(argv + std::min(argc, 2), argv + argc);
  auto want = [&](const char* part) { return parts.empty() || std::count(parts.begin(), parts.end(), part) > 0; };
  const int entries = 100000;
  const int scanFiles = 500;
  const int64_t budgetMiB = 256;
  const std::string self = fs::canonical("/proc/self/exe").parent_path();
  const std::string mounter = self + "/../tests/e2e/zofs_mount";
  testsupport::ScratchHome home;
  fs::create_directories(home.state() + "/files");
  const std::string data = home.root() + "/emu";

  // Everything goes straight into the emulator's saved state: seeding it
  // through its control API takes minutes.
  std::string many, bench, scan;
  {
    auto e = testsupport::Emulator::Start(data);
    many = e->MakeDir("/many")["id"];
    bench = e->MakeDir("/bench")["id"];
    scan = e->MakeDir("/scan")["id"];
  }
  testsupport::AddEntries(data, many, entries, [](int i) {
    return json{{"name", "file-" + std::to_string(i) + ".txt"}, {"size", 1}, {"fileType", "4"}};
  });
  // P1 reads a fresh file each run: a0..a4 alone, (b0, c0)..(b2, c2) two at once.
  for (int i = 0; i < 5; ++i) SparseFile(data, bench, "a" + std::to_string(i) + ".bin", Fid(10 + i), mib * kMiB);
  for (int i = 0; i < 3; ++i) {
    SparseFile(data, bench, "b" + std::to_string(i) + ".bin", Fid(20 + i), mib * kMiB);
    SparseFile(data, bench, "c" + std::to_string(i) + ".bin", Fid(30 + i), mib * kMiB);
  }
  SparseFile(data, bench, "again.bin", Fid(40), mib * kMiB);
  SparseFile(data, bench, "big.bin", Fid(3), 4096 * kMiB);
  for (int i = 0; i < scanFiles; ++i) {
    SparseFile(data, scan, "photo-" + std::to_string(i) + ".jpg", Fid(100 + i), 6 * kMiB);
  }

  auto e = testsupport::Emulator::Start(data);
  e->ExportSettings();
  std::string token = e->Session()["access_token"];
  setenv("ZOFS_ACCESS_TOKEN", token.c_str(), 1);
  setenv("ZOLANFS_READ_BUDGET_MIB", std::to_string(budgetMiB).c_str(), 1);

  auto urlOf = [&](const std::string& fid) {
    std::string url = Output(mounter + " --download-url " + fid);
    while (!url.empty() && url.back() == '\n') url.pop_back();
    return url;
  };
  const std::string urlA = urlOf(Fid(10)), urlB = urlOf(Fid(20)), urlBig = urlOf(Fid(3));
  const std::string curl = "curl -sS -o /dev/null --cacert " + e->info().ca + " ";
  const std::string range = "-r 0-" + std::to_string(mib * kMiB - 1) + " ";

  const std::string mnt = home.drives() + "/B";
  testsupport::Child drive({mounter, "B:"}, {.stdout_path = home.root() + "/mount.out",
                                             .stderr_path = home.root() + "/mount.err"});
  if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) {
    fprintf(stderr, "the drive did not mount\n");
    return 1;
  }
  Seconds("ls " + mnt + "/bench " + mnt + "/scan > /dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = StatusKiB(drive.pid(), "VmRSS");

  // P1 and the memory it takes.
  double t_mount = 0;
  Peak peak1;
  if (want("P1")) {
    double t_curl = 0;
    int run = 0;
    peak1 = PeakAbove(drive.pid(), idle, [&] {
      const auto one = bench::BestInTurns(
          [&] { return Seconds("cat " + mnt + "/bench/a" + std::to_string(run++) + ".bin > /dev/null"); },
          [&] { return Seconds(curl + range + "'" + urlA + "'"); });
      t_mount = one.a;
      t_curl = one.b;
    });
    run = 0;
    const auto two = bench::BestInTurns(
        [&] {
          const std::string i = std::to_string(run++);
          return Seconds("cat " + mnt + "/bench/b" + i + ".bin > /dev/null & cat " + mnt + "/bench/c" + i +
                         ".bin > /dev/null; wait");
        },
        [&] { return Seconds(curl + range + "'" + urlA + "' & " + curl + range + "'" + urlB + "'; wait"); }, 3);
    const double t_mount2 = two.a, t_curl2 = two.b;
    const double mb = static_cast<double>(mib * kMiB) / 1e6;
    printf("P1 sequential read of %lld MiB:\n", static_cast<long long>(mib));
    printf("  curl from the emulator    %7.3f s  %8.1f MB/s\n", t_curl, mb / t_curl);
    printf("  cat through the mount     %7.3f s  %8.1f MB/s   ratio mount/curl %.2f (goal >= 0.9)\n", t_mount,
           mb / t_mount, t_curl / t_mount);
    printf("  two curls at once         %7.3f s  %8.1f MB/s\n", t_curl2, 2 * mb / t_curl2);
    printf("  two cats at once          %7.3f s  %8.1f MB/s   ratio mount/curl %.2f\n", t_mount2, 2 * mb / t_mount2,
           t_curl2 / t_mount2);
  }

  // P2: cold reads, each in a slice nobody read yet.
  std::mt19937_64 rng(7);
  if (want("P2")) {
    std::vector<double> first, get;
    for (int i = 0; i < 15; ++i) {
      const int64_t slice = static_cast<int64_t>(rng() % 1024);
      const int64_t ofst = slice * kSlice + static_cast<int64_t>(rng() % (kSlice - 4096));
      first.push_back(FirstBytes(mnt + "/bench/big.bin", ofst));
      const int64_t other = static_cast<int64_t>(rng() % 1024);  // another slice, cold on the emulator side too
      // curl's own time for the exchange (connection, TLS, whole slice), not
      // the time to start a process.
      const std::string took = Output(curl + "-w '%{time_total}' -r " + std::to_string(other * kSlice) + "-" +
                                      std::to_string(other * kSlice + kSlice - 1) + " '" + urlBig + "'");
      if (took.empty()) {
        std::fprintf(stderr, "the ranged GET failed\n");
        return 1;
      }
      get.push_back(std::stod(took));
    }
    printf("P2 cold 4 KiB read at a random offset (median of 15):\n");
    printf("  ranged GET of its slice   %7.4f s\n", Median(get));
    printf("  first bytes via the mount %7.4f s   ratio mount/GET %.2f (goal <= 0.5)\n", Median(first),
           Median(first) / Median(get));
  }

  // P3, and the memory a listing of that size takes and leaves.
  Peak peakList;
  if (want("P3")) {
    auto bare = [&] {
      std::istringstream out(Output(mounter + " --list " + many));
      double s = 0;
      size_t n = 0;
      out >> s >> n;
      if (n != static_cast<size_t>(entries)) {
        fprintf(stderr, "the bare listing gave %zu entries\n", n);
        std::exit(1);
      }
      return s;
    };
    double t_ls = 0, t_bare = 0;
    peakList = PeakAbove(drive.pid(), idle, [&] {
      const auto best = bench::BestInTurns([&] { return Seconds("ls -l " + mnt + "/many > /dev/null"); }, bare);
      t_ls = best.a;
      t_bare = best.b;
    });
    printf("P3 listing of %d entries:\n", entries);
    printf("  bare listing request      %7.3f s\n", t_bare);
    printf("  ls -l through the mount   %7.3f s   ratio ls/bare %.2f (goal <= 1.5)\n", t_ls, t_ls / t_bare);
  }

  // P5: random reads and a folder scan against the budget.
  Peak peakRandom, peakScan;
  double t_scan = 0;
  if (want("P5")) {
    peakRandom = PeakAbove(drive.pid(), idle, [&] {
      int fd = ::open((mnt + "/bench/big.bin").c_str(), O_RDONLY);
      char buf[4096];
      for (int i = 0; i < 2000 && fd >= 0; ++i) {
        if (::pread(fd, buf, sizeof buf, static_cast<off_t>(rng() % (4096 * kMiB - 4096))) != 4096) break;
      }
      if (fd >= 0) ::close(fd);
    });
    peakScan = PeakAbove(drive.pid(), idle, [&] {
      auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < scanFiles; ++i) {
        int fd = ::open((mnt + "/scan/photo-" + std::to_string(i) + ".jpg").c_str(), O_RDONLY);
        char buf[4096];
        if (fd >= 0 && ::pread(fd, buf, sizeof buf, 0) != 4096) std::fprintf(stderr, "scan read %d failed\n", i);
        if (fd >= 0) ::close(fd);
      }
      t_scan = bench::Since(t0);
    });
  }
  printf("P5 mount process: idle %.1f MiB; peak above idle, and what the phase added to the size it began at\n"
         "   (read budget %lld MiB):\n", idle / 1024.0, static_cast<long long>(budgetMiB));
  auto row = [](const char* what, const Peak& p, const char* goal) {
    printf("  %-26s %7.1f MiB, added %7.1f MiB, left at %7.1f MiB %s\n", what, p.above_idle, p.added(), p.end, goal);
  };
  if (want("P1")) row("during P1 (one cat)", peak1, "(goal <= 64 + the read-ahead window)");
  if (want("P3")) row("during P3 (ls -l)", peakList, "");
  if (want("P5")) {
    row("2,000 random 4 KiB reads", peakRandom, "over a 4 GiB file");
    char scan[64];
    std::snprintf(scan, sizeof scan, "in %.2f s", t_scan);
    row(("scan of " + std::to_string(scanFiles) + " files").c_str(), peakScan, scan);
  }

  // P8: a file read before, read again.
  if (want("P8")) {
    const std::string file = mnt + "/bench/again.bin";
    const std::string local = home.root() + "/again-local.bin";
    Seconds("cat " + file + " > /dev/null");  // the first read fills the content cache
    Seconds("cp " + file + " " + local + " && sync");
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the cache's index is written
    const auto warm = bench::BestInTurns([&] { return Seconds("cat " + file + " > /dev/null"); },
                                         [&] { return Seconds("cat " + local + " > /dev/null"); });
    auto cold = [&](const std::string& path) {
      Seconds("sync && echo 3 > /proc/sys/vm/drop_caches");
      return Seconds("cat " + path + " > /dev/null");
    };
    const auto dropped = bench::BestInTurns([&] { return cold(file); }, [&] { return cold(local); }, 3);
    const double mb = static_cast<double>(mib * kMiB) / 1e6;
    printf("P8 second read of %lld MiB (closed between):\n", static_cast<long long>(mib));
    printf("  page caches warm: local cat %7.3f s %8.1f MB/s; mount %7.3f s %8.1f MB/s   ratio mount/local %.2f "
           "(goal >= 0.8)\n", warm.b, mb / warm.b, warm.a, mb / warm.a, warm.b / warm.a);
    printf("  page caches dropped: local %7.3f s %8.1f MB/s; mount %7.3f s %8.1f MB/s   ratio mount/local %.2f\n",
           dropped.b, mb / dropped.b, dropped.a, mb / dropped.a, dropped.b / dropped.a);
    fs::remove(local);
  }

  if (!bench::StopDrive(drive, mnt, std::chrono::seconds(30))) return 1;

  // P6: listings kept from one mount to the next.
  if (want("P6")) {
    auto bare = [&] {
      std::istringstream out(Output(mounter + " --list " + many));
      double s = 0;
      out >> s;
      return s;
    };
    auto mountAgain = [&](const char* interval) {
      setenv("ZOLANFS_REFRESH_INTERVAL", interval, 1);
      return std::make_unique<testsupport::Child>(
          std::vector<std::string>{mounter, "B:"},
          testsupport::ChildOptions{.stdout_path = home.root() + "/mount6.out", .stderr_path = home.root() + "/mount6.err"});
    };
    // A first mount lists the folder once, which keeps it.
    auto first = mountAgain("30");
    if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) return 1;
    Seconds("ls -l " + mnt + "/many > /dev/null");
    if (!bench::StopDrive(*first, mnt, std::chrono::seconds(30))) return 1;

    auto again = mountAgain("30");
    if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) return 1;
    Seconds("ls " + mnt + "/bench > /dev/null");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long idle6 = StatusKiB(again->pid(), "VmRSS");
    double t_stored = 0, t_warm = 0, t_bare = 0;
    Peak peak6 = PeakAbove(again->pid(), idle6, [&] {
      t_stored = Seconds("ls -l " + mnt + "/many > /dev/null");
      const auto best = bench::BestInTurns([&] { return Seconds("ls -l " + mnt + "/many > /dev/null"); }, bare);
      t_warm = best.a;
      t_bare = best.b;
    });
    // The floor: ls -l itself, of a local folder of as many files.
    const std::string local = home.root() + "/local-many";
    fs::create_directories(local);
    for (int i = 0; i < entries; ++i) std::ofstream(local + "/file-" + std::to_string(i) + ".txt") << "x";
    const double t_local = bench::Best("ls -l " + local + " > /dev/null", 5);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double left = (StatusKiB(again->pid(), "VmRSS") - idle6) / 1024.0;
    // The folder unused past the drive's forgetting time (60 s).
    std::this_thread::sleep_for(std::chrono::seconds(70));
    const double forgotten = (StatusKiB(again->pid(), "VmRSS") - idle6) / 1024.0;
    const double t_back = Seconds("ls -l " + mnt + "/many > /dev/null");
    printf("P6 listing of %d entries known from the local state (refresh interval 30 s):\n", entries);
    printf("  bare listing request      %7.3f s\n", t_bare);
    printf("  first ls -l after a mount %7.3f s   ratio ls/bare %.2f\n", t_stored, t_stored / t_bare);
    printf("  warm ls -l                %7.3f s   ratio ls/bare %.2f (goal <= 0.3)\n", t_warm, t_warm / t_bare);
    printf("  ls -l of a local folder   %7.3f s   ratio local/bare %.2f (the floor)\n", t_local, t_local / t_bare);
    printf("  mount process: idle %.1f MiB; peak %.1f MiB above it; %.1f MiB above it 2 s after\n",
           idle6 / 1024.0, peak6.above_idle, left);
    printf("  after 70 s unused         %7.1f MiB above idle (goal <= 64); its next ls -l %.3f s\n", forgotten,
           t_back);
    if (!bench::StopDrive(*again, mnt, std::chrono::seconds(30))) return 1;
  }
  return 0;
}
