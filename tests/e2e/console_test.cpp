// A drive whose standard output nobody reads: the launcher that started it
// holds the pipe and never drains it. Uploads (a reply line per part) and
// moves (a line each) must go on all the same.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "e2e/drive_state.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "zofs/mount.h"

namespace e2e {
namespace {

using testsupport::RunShell;

TEST(UnreadOutput, TheDriveServesAndUploadsWhileNobodyReadsItsOutput) {
  testsupport::ScratchHome home;
  auto emu = testsupport::Emulator::Start();
  emu->ExportSettings();
  emu->MakeDir("/a");
  emu->MakeDir("/b");
  // A pipe of one page, read by nobody: a few dozen lines fill it.
  const std::string fifo = home.root() + "/out.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int held = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GT(::fcntl(held, F_SETPIPE_SZ, 4096), 0);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  const std::string mnt = zofs::DriveFolder("Y:");
  testsupport::Child drive({self + "/zofs_mount", "Y:"},
                           {.stdout_path = fifo,
                            .stderr_path = home.root() + "/err",
                            .env = {{"ZOFS_ACCESS_TOKEN", emu->Session()["access_token"]}}});
  ASSERT_TRUE(testsupport::Eventually([&] { return Mounted(mnt); })) << testsupport::ReadText(home.root() + "/err");

  const int kFiles = 80;  // some 80 bytes of reply each
  auto copied = RunShell("for i in $(seq 1 " + std::to_string(kFiles) + "); do echo file $i > " + mnt +
                             "/a/f$i.txt; done",
                         std::chrono::seconds(120));
  EXPECT_EQ(copied.rc, 0) << copied.text;
  auto on_service = [&](const std::string& folder) {
    int n = 0;
    for (const auto& e : emu->Tree())
      if (e["path"].get<std::string>().rfind(folder + "/f", 0) == 0) ++n;
    return n;
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return on_service("/a") == kFiles; }, std::chrono::seconds(120)))
      << on_service("/a") << " of " << kFiles << " uploaded";
  // Each move prints a line too.
  auto moved = RunShell("mv " + mnt + "/a/f*.txt " + mnt + "/b/", std::chrono::seconds(120));
  EXPECT_EQ(moved.rc, 0) << moved.text;
  EXPECT_EQ(on_service("/b"), kFiles);

  drive.Signal(SIGTERM);
  auto rc = drive.Wait(std::chrono::seconds(60));
  EXPECT_EQ(rc, 0);
  if (Mounted(mnt)) RunShell("fusermount3 -u -z " + mnt);  // a drive that hung is let go
  ::close(held);
}

}  // namespace
}  // namespace e2e
