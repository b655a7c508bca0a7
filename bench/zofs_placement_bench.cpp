// Placement after upload against a baseline measured in the same run: 30 files
// of 1 MiB copied into a folder of 20,000 entries on the mounted drive, each
// renamed while its upload waits, until the queue has drained and every file
// is on the service under its new name; against the same files not renamed.
// Ratio of the times, best of two rounds each, the kinds taking turns. The
// drive is mounted by tests/e2e/zofs_mount (upload workers running as in the
// program). Run from the build folder:
//   sudo bench/zofs_placement_bench [files] [entries]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "bench_util.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::QueueDocuments;
using bench::Seconds;
using bench::Since;

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::stoi(argv[1]) : 30;
  const int entries = argc > 2 ? std::stoi(argv[2]) : 20000;
  const std::string self = fs::canonical("/proc/self/exe").parent_path();
  const std::string mounter = self + "/../tests/e2e/zofs_mount";
  testsupport::ScratchHome home;
  fs::create_directories(home.state() + "/files");
  const std::string queue_dir = home.state() + "/queue";

  const std::string data = home.root() + "/emu";
  auto e = testsupport::Emulator::Start(data);
  const std::string big = e->MakeDir("/big")["id"];
  const std::string token = e->Session()["access_token"];
  e.reset();  // saves its state
  testsupport::AddEntries(data, big, entries, [](int i) { return nlohmann::json{{"name", "f" + std::to_string(i)}}; });
  e = testsupport::Emulator::Start(data);
  e->ExportSettings();
  setenv("ZOFS_ACCESS_TOKEN", token.c_str(), 1);

  const std::string src = home.root() + "/src";
  fs::create_directories(src);
  for (int i = 0; i < files; ++i) Seconds("head -c 1048576 /dev/urandom > " + src + "/s" + std::to_string(i));

  const std::string mnt = home.drives() + "/P";
  testsupport::Child drive({mounter, "P:"}, {.stdout_path = home.root() + "/mount.out",
                                             .stderr_path = home.root() + "/mount.err"});
  if (!testsupport::Eventually([&] { return testsupport::IsDriveMounted(mnt); })) {
    std::fprintf(stderr, "the drive did not mount\n");
    return 1;
  }
  Seconds("ls " + mnt + "/big > /dev/null");

  // One round: copy, rename (or not), wait until drained and all are listed
  // under their final names on the service.
  auto round = [&](const std::string& tag, bool rename) {
    auto t0 = Clock::now();
    for (int i = 0; i < files; ++i) {
      const std::string name = tag + std::to_string(i);
      std::string cmd = "cp " + src + "/s" + std::to_string(i) + " " + mnt + "/big/" + name;
      if (rename) cmd += " && mv " + mnt + "/big/" + name + " " + mnt + "/big/" + name + ".renamed";
      Seconds(cmd);
    }
    std::set<std::string> want;
    for (int i = 0; i < files; ++i) want.insert("/big/" + tag + std::to_string(i) + (rename ? ".renamed" : ""));
    for (;;) {
      if (QueueDocuments(queue_dir) == 0) {
        size_t found = 0;
        for (const auto& entry : e->Tree()) found += want.count(entry["path"].get<std::string>());
        if (found == want.size()) break;
      }
      if (Since(t0) > 900) {
        std::fprintf(stderr, "round %s did not drain within 15 minutes\n", tag.c_str());
        std::exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Since(t0);
  };

  double plain = 1e9, renamed = 1e9;
  for (int r = 1; r <= 2; ++r) {
    plain = std::min(plain, round("p" + std::to_string(r) + "-", false));
    renamed = std::min(renamed, round("r" + std::to_string(r) + "-", true));
  }
  std::printf("%d files of 1 MiB into a folder of %d entries\n", files, entries);
  std::printf("  not renamed: %.2f s until drained (baseline)\n", plain);
  std::printf("  renamed while waiting: %.2f s until drained and placed\n", renamed);
  std::printf("  ratio renamed / not renamed: %.2fx (goal <= 1.5x)\n", renamed / plain);
  return 0;
}
