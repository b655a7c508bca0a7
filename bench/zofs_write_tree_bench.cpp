// Many small files into the mounted drive against a baseline measured in the
// same run: rsync (cp -r where rsync is missing) of a tree of 2,000 files of
// 4 KiB to 1 MiB (about 200 MiB, most of them small) in 20 folders into the
// drive, timed until the upload queue has drained, against curl posting the
// same files to the emulator's upload address with as many transfers at once
// as the drive has upload workers (ZOLANFS_UPLOAD_WORKERS, default 3); ratio
// of the times. rsync writes each file under a temporary name and renames it,
// so every file of the drive is also given its final name on the service.
// Every file sent is checked against its source on the service after its
// run. Two runs of each, taking turns; the faster of each counts. Run from
// the build folder:
//   sudo bench/zofs_write_tree_bench [files]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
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
#include "platform/settings.h"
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
using bench::Quoted;
using bench::RandomHex;
using bench::QueueDocuments;
using bench::Seconds;
using bench::Since;

constexpr int kFolders = 20;

struct File {
  std::string rel;  // "d07/f0123.bin"
  int64_t size = 0;
  std::string sha;
};

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int64_t workers = platform::GetSettings().upload_workers;
  const std::string self = fs::canonical("/proc/self/exe").parent_path();
  const std::string mounter = self + "/../tests/e2e/zofs_mount";
  testsupport::ScratchHome home;
  fs::create_directories(home.state() + "/files");
  const std::string queue_dir = home.state() + "/queue";

  auto e = testsupport::Emulator::Start(home.root() + "/emu");
  e->ExportSettings();
  const std::string token = e->Session()["access_token"];
  setenv("ZOFS_ACCESS_TOKEN", token.c_str(), 1);

  // The tree: sizes 4 KiB * 256^(u^2), u uniform in [0, 1): from 4 KiB to
  // 1 MiB, about 100 KiB on average.
  const std::string src = home.root() + "/src";
  std::mt19937_64 gen{12345};
  std::vector<File> files;
  int64_t total = 0;
  {
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<char> bytes;
    for (int i = 0; i < count; ++i) {
      char rel[32];
      std::snprintf(rel, sizeof rel, "d%02d/f%04d.bin", i % kFolders, i);
      const double x = u(gen);
      File f{rel, static_cast<int64_t>(4096 * std::pow(256.0, x * x)), ""};
      bytes.resize(static_cast<size_t>(f.size));
      for (auto& b : bytes) b = static_cast<char>(gen());
      fs::create_directories(fs::path(src + "/" + f.rel).parent_path());
      std::ofstream(src + "/" + f.rel, std::ios::binary).write(bytes.data(), f.size);
      total += f.size;
      files.push_back(std::move(f));
    }
    std::istringstream sums(Output("cd " + src + " && find . -type f -print0 | xargs -0 sha256sum"));
    std::map<std::string, std::string> by_rel;
    for (std::string sum, path; sums >> sum >> path;) by_rel[path.substr(2)] = sum;
    for (auto& f : files) f.sha = by_rel[f.rel];
  }
  const bool have_rsync = std::system("command -v rsync > /dev/null") == 0;

  const std::string mnt = home.drives() + "/W";
  // A failed run leaves no drive mounted behind it.
  static std::string mounted;
  mounted = mnt;
  std::atexit([] { (void)std::system(("mountpoint -q " + mounted + " && fusermount3 -u -z " + mounted).c_str()); });
  testsupport::Child drive({mounter, "W:"}, {.stdout_path = home.root() + "/mount.out",
                                             .stderr_path = home.root() + "/mount.err"});
  if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) {
    fprintf(stderr, "the drive did not mount\n");
    return 1;
  }

  // Every file of the run under `top` on the service, byte for byte.
  auto check = [&](const std::string& top) {
    std::map<std::string, json> have;
    for (const auto& f : e->Call("GET", "/_emu/tree?under=" + top, "")) have[f["path"]] = f;
    int bad = 0;
    for (const auto& f : files) {
      auto it = have.find(top + "/" + f.rel);
      if (it == have.end() || it->second["size"] != f.size || it->second["sha256"] != f.sha) ++bad;
    }
    if (bad != 0 || static_cast<int>(have.size()) != count + kFolders + 1) {
      fprintf(stderr, "%s: %d of %d files missing or wrong, %zu entries\n", top.c_str(), bad, count, have.size());
      std::exit(1);
    }
  };

  int run = 0;
  double written = 1e9;  // rsync's own time, fastest run
  json requests;         // the service requests of the drive's fastest run
  double fastest = 1e9;
  auto drive_side = [&] {
    const std::string top = "/rb" + std::to_string(++run);
    Seconds("mkdir " + mnt + top);
    const json before = e->Requests();
    const int64_t uploads_before = before.value("upload", int64_t{0});
    auto t0 = Clock::now();
    // The drive keeps its own modes (0600 files, 0700 folders): asked for
    // these, rsync has no mode to set.
    Seconds(have_rsync ? "rsync -r --chmod=D700,F600 " + src + "/ " + mnt + top + "/" : "cp -r " + src + "/. " + mnt + top + "/");
    const double w = Since(t0);
    // Drained: every file's part has arrived (a file closed last may be
    // handed over a moment after rsync ends) and no task is left.
    for (;;) {
      if (QueueDocuments(queue_dir) == 0 && e->Requests().value("upload", int64_t{0}) - uploads_before >= count)
        break;
      if (Since(t0) > 3600) {
        fprintf(stderr, "%s was not uploaded within an hour\n", top.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double s = Since(t0);
    if (s < fastest) {
      fastest = s;
      written = w;
      const json after = e->Requests();
      requests = json::object();
      for (const auto& [k, v] : after.items()) requests[k] = v.get<int64_t>() - before.value(k, int64_t{0});
    }
    check(top);
    return s;
  };

  auto curl_side = [&] {
    const std::string top = "/cb" + std::to_string(run);
    std::map<std::string, std::string> folder_ids;
    for (int d = 0; d < kFolders; ++d) {
      char name[8];
      std::snprintf(name, sizeof name, "d%02d", d);
      folder_ids[name] = e->MakeDir(top + "/" + name)["id"];
    }
    // Each file one part, as the workers send it: the client's own fields.
    const std::string cfg = home.root() + "/curl" + std::to_string(run) + ".cfg";
    {
      std::ofstream out(cfg);
      bool first = true;
      for (const auto& f : files) {
        const std::string folder = f.rel.substr(0, 3), name = f.rel.substr(4);
        model::FileInfo info;
        info.SpaceType = "0";
        info.DirectoryId = folder_ids[folder];
        info.FileType = "5";
        info.BatchNo = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
        info.FileName = name;
        info.FileSize = std::to_string(f.size);
        const std::map<std::string, std::string> task_fields = {
            {"channel", zoapi::kChannel},  {"uniqueId", RandomHex(gen, 32)},
            {"fileName", name},            {"fileSize", std::to_string(f.size)},
            {"totalPart", "1"},
        };
        if (!first) out << "next\n";
        first = false;
        out << "url = " << Quoted(e->info().upload) << "\n"
            << "cacert = " << Quoted(e->info().ca) << "\n"
            << "output = \"/dev/null\"\n"
            << "header = \"Expect:\"\n"
            << "write-out = \"%{http_code}\\n\"\n"
            << "form = " << Quoted("file=@" + src + "/" + f.rel + ";filename=" + name) << "\n";
        for (const auto& [k, v] : task::AttemptFields(task_fields, 1, f.size, *zoapi::ParamJson(info), token))
          out << "form-string = " << Quoted(k + "=" + v) << "\n";
      }
    }
    const std::string codes = home.root() + "/curl.out";
    const double s = Seconds("curl -sS --no-progress-meter --parallel --parallel-max " + std::to_string(workers) + " -K " + cfg +
                             " > " + codes);
    std::istringstream out(testsupport::ReadText(codes));
    int n = 0;
    for (int code = 0; out >> code; ++n) {
      if (code != 200) {
        fprintf(stderr, "curl: a file answered %d\n", code);
        std::exit(1);
      }
    }
    if (n != count) {
      fprintf(stderr, "curl sent %d files of %d\n", n, count);
      std::exit(1);
    }
    check(top);
    return s;
  };

  bench::Pair best = bench::BestInTurns(drive_side, curl_side, 2);

  if (!bench::StopDrive(drive, mnt, std::chrono::seconds(60))) return 1;

  const double mb = static_cast<double>(total) / 1e6;
  printf("%d files, %.1f MiB in %d folders, %lld at once, faster of 2 runs each (every file sent matches):\n",
         count, static_cast<double>(total) / (1 << 20), kFolders, static_cast<long long>(workers));
  printf("  curl, one form post per file          %7.3f s  %8.1f MB/s  %7.1f files/s\n", best.b, mb / best.b,
         count / best.b);
  const std::string label = have_rsync ? "rsync -r into the drive until uploaded" : "cp -r into the drive until uploaded";
  printf("  %-37s %7.3f s  %8.1f MB/s  %7.1f files/s   ratio drive/curl %.2f (goal >= 0.7)\n", label.c_str(),
         best.a, mb / best.a, count / best.a, best.b / best.a);
  printf("  of which the copy itself took %.3f s; the service was asked: %s\n", written, requests.dump().c_str());
  return 0;
}
