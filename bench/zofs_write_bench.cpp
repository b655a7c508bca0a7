// The write path of the mounted drive against baselines measured in the same
// run:
//   1. cp of a random file (1 GiB unless given in MiB) into the drive until the
//      upload queue has drained and the file is listed on the service, against
//      curl posting the same file as 8 MiB multipart parts to the emulator's
//      upload address over one connection; ratio of speeds;
//   2. cp into the drive until cp returns, against cp into a local folder on
//      the same disk; ratio of speeds;
//   3. the peak resident memory of the mount's process during (1), above its
//      idle size.
// The drive is mounted by tests/e2e/zofs_mount, a process of its own running
// the upload workers, so its memory is measured alone. Every file sent is
// checked against the source's sha256 on the service after its run. Best of three runs each, the
// three kinds taking turns. Run from the build folder:
//   sudo bench/zofs_write_bench [MiB]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "task/upload.h"
#include "wire/client.h"
#include "wire/envelope.h"
#include "wire/model.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using bench::Output;
using bench::QueueDocuments;
using bench::Quoted;
using bench::Seconds;
using bench::Since;
using bench::StatusKiB;

std::string RandomHex(size_t n) {
  static std::mt19937_64 gen{std::random_device{}()};
  return bench::RandomHex(gen, n);
}


}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  const int64_t size = mib << 20;
  const int runs = 3;
  const std::string self = fs::canonical("/proc/self/exe").parent_path();
  const std::string mounter = self + "/../tests/e2e/zofs_mount";
  testsupport::ScratchHome home;
  fs::create_directories(home.state() + "/files");
  const std::string queue_dir = home.state() + "/queue";

  auto e = testsupport::Emulator::Start(home.root() + "/emu");
  e->ExportSettings();
  const std::string token = e->Session()["access_token"];
  setenv("ZOFS_ACCESS_TOKEN", token.c_str(), 1);
  const std::string drive_dir = e->MakeDir("/wbench")["id"];
  const std::string curl_dir = e->MakeDir("/cbench")["id"];

  const std::string src = home.root() + "/src.bin";
  const std::string parts = home.root() + "/parts";
  const std::string local = home.root() + "/local";
  fs::create_directories(parts);
  fs::create_directories(local);
  Seconds("head -c " + std::to_string(size) + " /dev/urandom > " + src);
  Seconds("split -b " + std::to_string(task::kPartSize) + " -d -a 5 " + src + " " + parts + "/p.");
  std::vector<std::string> part_files;
  for (const auto& p : fs::directory_iterator(parts)) part_files.push_back(p.path());
  std::sort(part_files.begin(), part_files.end());
  const std::string sha = Output("sha256sum " + src).substr(0, 64);

  const std::string mnt = home.drives() + "/W";
  testsupport::Child drive({mounter, "W:"}, {.stdout_path = home.root() + "/mount.out",
                                             .stderr_path = home.root() + "/mount.err"});
  if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) {
    fprintf(stderr, "the drive did not mount\n");
    return 1;
  }
  Seconds("ls " + mnt + "/wbench > /dev/null");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  long idle = StatusKiB(drive.pid(), "VmRSS");
  std::ofstream(("/proc/" + std::to_string(drive.pid()) + "/clear_refs").c_str())
      << "5";  // resets VmHWM

  // Files on the service in the drive's folder, by the client's own listing.
  auto listed = [&] {
    std::istringstream out(Output(mounter + " --list " + drive_dir + " 2>/dev/null"));
    double s = 0;
    size_t n = 0;
    out >> s >> n;
    return n;
  };

  double t_local = 1e9, t_written = 1e9, t_uploaded = 1e9, t_curl = 1e9;
  int connections = 0;
  bool queued_seen = true;
  for (int r = 1; r <= runs; ++r) {
    Seconds("sync");
    t_local = std::min(t_local, Seconds("cp " + src + " " + local + "/copy.bin"));
    Seconds("rm " + local + "/copy.bin && sync");

    // The clock runs until the queue has no document and the file is listed:
    // before the last release is handed over the queue is empty too.
    const std::string name = "w" + std::to_string(r) + ".bin";
    auto t0 = Clock::now();
    Seconds("cp " + src + " " + mnt + "/wbench/" + name);
    t_written = std::min(t_written, Since(t0));
    bool seen = false;
    for (;;) {
      if (QueueDocuments(queue_dir) > 0) {
        seen = true;
      } else if (listed() == static_cast<size_t>(r)) {
        break;
      }
      if (Since(t0) > 1800) {
        fprintf(stderr, "%s was not uploaded within 30 minutes\n", name.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    t_uploaded = std::min(t_uploaded, Since(t0));
    queued_seen = queued_seen && seen;
    Seconds("sync");

    // The same parts as the workers send them: the client's own fields and
    // body layout, one curl transfer per part, all in one curl process so
    // they share its connection.
    const std::string cname = "c" + std::to_string(r) + ".bin";
    model::FileInfo info;
    info.SpaceType = "0";
    info.DirectoryId = curl_dir;
    info.FileType = "5";
    info.BatchNo = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
    info.FileName = cname;
    info.FileSize = std::to_string(size);
    const std::string info_json = *zoapi::ParamJson(info);
    const std::map<std::string, std::string> task_fields = {
        {"channel", zoapi::kChannel},
        {"uniqueId", RandomHex(32)},
        {"fileName", cname},
        {"fileSize", std::to_string(size)},
        {"totalPart", std::to_string(part_files.size())},
    };
    const std::string cfg = home.root() + "/curl" + std::to_string(r) + ".cfg";
    {
      std::ofstream out(cfg);
      for (size_t i = 0; i < part_files.size(); ++i) {
        if (i > 0) out << "next\n";
        out << "url = " << Quoted(e->info().upload) << "\n"
            << "cacert = " << Quoted(e->info().ca) << "\n"
            << "output = \"/dev/null\"\n"
            << "header = \"Expect:\"\n"
            << "write-out = \"%{http_code} %{num_connects}\\n\"\n"
            << "form = " << Quoted("file=@" + part_files[i] + ";filename=" + cname) << "\n";
        auto fields = task::AttemptFields(task_fields, static_cast<int64_t>(i + 1),
                                          static_cast<int64_t>(fs::file_size(part_files[i])),
                                          info_json, token);
        for (const auto& [k, v] : fields) out << "form-string = " << Quoted(k + "=" + v) << "\n";
      }
    }
    const std::string codes = home.root() + "/curl.out";
    t_curl = std::min(t_curl, Seconds("curl -sS -K " + cfg + " > " + codes));
    std::istringstream out(testsupport::ReadText(codes));
    int code = 0, connects = 0, n = 0;
    connections = 0;
    while (out >> code >> connects) {
      ++n;
      connections += connects;
      if (code != 200) {
        fprintf(stderr, "curl: part %d answered %d\n", n, code);
        return 1;
      }
    }
    if (n != static_cast<int>(part_files.size())) {
      fprintf(stderr, "curl sent %d parts of %zu\n", n, part_files.size());
      return 1;
    }

    // Both files are on the service byte for byte. Then they shrink to one
    // byte: the emulator hashes every file it holds for each look at its tree.
    int good = 0;
    for (const auto& f : e->Tree()) {
      const std::string path = f["path"];
      if (path != "/wbench/" + name && path != "/cbench/" + cname) continue;
      if (f["size"] != size || f["sha256"] != sha) {
        fprintf(stderr, "MISMATCH %s: %s bytes, sha256 %s\n", path.c_str(),
                f["size"].dump().c_str(), f["sha256"].dump().c_str());
        return 1;
      }
      ++good;
    }
    if (good != 2) {
      fprintf(stderr, "%d of 2 files on the service\n", good);
      return 1;
    }
    e->PutFile("/wbench/" + name, "x");
    e->PutFile("/cbench/" + cname, "x");
  }
  long peak = StatusKiB(drive.pid(), "VmHWM");

  if (!bench::StopDrive(drive, mnt, std::chrono::seconds(60))) return 1;

  double mb = static_cast<double>(size) / 1e6;
  printf("sequential write of %lld MiB, best of %d (all %d files sent match the source):\n",
         static_cast<long long>(mib), runs, 2 * runs);
  const std::string curl_label = "curl, " + std::to_string(part_files.size()) + " parts over " +
                                 std::to_string(connections) + " connection(s)";
  printf("  %-37s %7.3f s  %8.1f MB/s\n", curl_label.c_str(), t_curl, mb / t_curl);
  printf(
      "  cp into the drive until uploaded      %7.3f s  %8.1f MB/s   speed ratio drive/curl %.2f "
      "(goal >= 0.8)\n",
      t_uploaded, mb / t_uploaded, t_curl / t_uploaded);
  printf("  cp into a local folder                %7.3f s  %8.1f MB/s\n", t_local, mb / t_local);
  printf(
      "  cp into the drive until it returns    %7.3f s  %8.1f MB/s   speed ratio drive/local %.2f "
      "(goal >= 0.7)\n",
      t_written, mb / t_written, t_local / t_written);
  printf("  mount process: idle %.1f MiB, peak %.1f MiB, peak above idle %.1f MiB (goal <= 64)\n",
         idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);
  if (!queued_seen) printf("  note: a drive run never showed a queue document\n");
  return 0;
}
