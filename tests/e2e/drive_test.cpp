// The drive mounted for real through the kernel's FUSE against the emulator,
// used with ordinary tools: ls, stat, cat, cmp, dd, mkdir, mv, rm, rmdir, df.
// Each test mounts through zofs::Mount with the client holding a session of
// the emulator, and unmounts even when it fails.
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "wire/http.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"
#include "e2e/drive_fixture.h"

namespace {

using namespace e2e;
using namespace std::chrono_literals;

// Starts the emulator again on its saved state with `n` entries added to the
// new folder `dir`, `entry(i)` giving the i-th one's name, type and size.
// The control API costs milliseconds per entry and takes no size an upload
// could not make; the saved state takes anything.
void Reseed(std::unique_ptr<testsupport::Emulator>& emu, const std::string& data, const std::string& dir, int n,
            const std::function<json(int)>& entry) {
  emu.reset();
  emu = testsupport::Emulator::Start(data);
  std::string parent = emu->MakeDir(dir)["id"];
  std::string token = emu->Session()["access_token"];
  emu.reset();  // saves its state
  testsupport::AddEntries(data, parent, n, entry);
  emu = testsupport::Emulator::Start(data);
  emu->ExportSettings();
  zoapi::Drive.SetAccessToken(token);
}

std::string Link(pid_t pid, const std::string& what) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/" + what).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(DriveTest, ReadsFilesWithOrdinaryTools) {
  const std::string small = Pattern(10000, 1), big = Pattern(20 << 20, 2);
  emu_->PutFile("/docs/empty.txt", "");
  emu_->PutFile("/docs/small.bin", small);
  emu_->PutFile("/docs/deeper/big.bin", big);
  std::string smallCopy = Local("small.bin", small), bigCopy = Local("big.bin", big);
  Mount();

  // Straight to a file, before anything was listed: each folder is listed once on the way.
  auto cat = Sh("cat " + mnt_ + "/docs/small.bin > " + local_ + "/got && cmp " + local_ + "/got " + smallCopy);
  EXPECT_EQ(cat.rc, 0) << cat.text;
  EXPECT_EQ(Sh("cat " + mnt_ + "/docs/absent.txt").rc, 1);

  auto ls = Sh("ls -l " + mnt_ + "/docs");
  EXPECT_EQ(ls.rc, 0) << ls.text;
  EXPECT_NE(ls.text.find("empty.txt"), std::string::npos) << ls.text;
  EXPECT_NE(ls.text.find(" deeper"), std::string::npos) << ls.text;
  auto st = Sh("stat -c '%n %s %F' " + mnt_ + "/docs/empty.txt " + mnt_ + "/docs/small.bin " + mnt_ +
               "/docs/deeper " + mnt_ + "/docs/deeper/big.bin");
  EXPECT_EQ(st.text, mnt_ + "/docs/empty.txt 0 regular empty file\n" + mnt_ + "/docs/small.bin 10000 regular file\n" +
                         mnt_ + "/docs/deeper " + "0 directory\n" + mnt_ + "/docs/deeper/big.bin 20971520 regular file\n");

  EXPECT_EQ(Sh("cmp " + mnt_ + "/docs/empty.txt /dev/null").rc, 0);
  auto whole = Sh("cmp " + mnt_ + "/docs/deeper/big.bin " + bigCopy);
  EXPECT_EQ(whole.rc, 0) << whole.text;

  // Odd offsets and lengths, across slice boundaries and up to the end.
  for (auto [skip, count] : std::map<long, long>{{1, 1}, {4194303, 2}, {4193999, 5000}, {12582911, 4194306},
                                                 {20971519, 100}, {20971520, 10}}) {
    std::string range = " iflag=skip_bytes,count_bytes bs=65536 skip=" + std::to_string(skip) +
                        " count=" + std::to_string(count) + " status=none";
    auto dd = Sh("dd if=" + mnt_ + "/docs/deeper/big.bin" + range + " > " + local_ + "/a && dd if=" + bigCopy +
                 range + " > " + local_ + "/b && cmp " + local_ + "/a " + local_ + "/b");
    EXPECT_EQ(dd.rc, 0) << skip << "+" << count << ": " << dd.text;
  }
}

TEST_F(DriveTest, ChangesTheNamespaceOnTheService) {
  emu_->PutFile("/docs/a.txt", "alpha");
  emu_->PutFile("/docs/b.txt", "bravo");
  emu_->PutFile("/docs/gone.txt", "x");
  emu_->MakeDir("/trash/inner");
  emu_->PutFile("/trash/inner/c.txt", "charlie");
  Mount();

  auto steps = Sh("cd " + mnt_ + " && mkdir new && mkdir new/sub && mv docs/a.txt docs/renamed.txt && "
                  "mv docs/b.txt new/ && mv new/sub docs/ && rm docs/gone.txt");
  EXPECT_EQ(steps.rc, 0) << steps.text;
  // rmdir never takes a folder's entries with it; rm -r does.
  auto rmdir = Sh("rmdir " + mnt_ + "/trash/inner");
  EXPECT_NE(rmdir.text.find("Directory not empty"), std::string::npos) << rmdir.text;
  EXPECT_EQ(Tree().count("/trash/inner/c.txt"), 1u);
  auto rm = Sh("rm -r " + mnt_ + "/trash");
  EXPECT_EQ(rm.rc, 0) << rm.text;
  // Only what the drive did on the service is there; the drive shows the same.
  EXPECT_EQ(Tree(), (std::map<std::string, int64_t>{{"/docs", 0},
                                                    {"/docs/renamed.txt", 5},
                                                    {"/docs/sub", 0},
                                                    {"/new", 0},
                                                    {"/new/b.txt", 5}}));
  auto ls = Sh("cd " + mnt_ + " && ls -R");
  EXPECT_EQ(ls.text, ".:\ndocs\nnew\n\n./docs:\nrenamed.txt\nsub\n\n./docs/sub:\n\n./new:\nb.txt\n");
  EXPECT_EQ(Sh("cat " + mnt_ + "/docs/renamed.txt").text, "alpha");

  EXPECT_NE(Sh("mv " + mnt_ + "/docs " + mnt_ + "/docs/sub/").rc, 0);  // into its own subtree
  EXPECT_NE(Sh("mkdir " + mnt_ + "/docs").rc, 0);
  EXPECT_EQ(Sh("touch " + mnt_ + "/docs/new.txt").rc, 0);  // files can be made (write_test.cpp)
}

TEST_F(DriveTest, ReportsTheVolume) {
  Mount();
  auto df = Sh("df -P " + mnt_);
  EXPECT_EQ(df.rc, 0) << df.text;
  EXPECT_NE(df.text.find("zolanfs"), std::string::npos) << df.text;
  auto st = Sh("stat -f -c '%S %T %l' " + mnt_);
  EXPECT_EQ(st.text, "4096 fuseblk 255\n") << st.text;
}

// Seeding through the control API costs milliseconds per entry; the folder is
// written into the emulator's saved state instead, and the emulator started
// again on it.
TEST_F(DriveTest, ListsAHundredThousandEntries) {
  constexpr int kEntries = 100000;
  Reseed(emu_, home_.root() + "/emu", "/many", kEntries,
         [](int i) { return json{{"name", "f" + std::to_string(i)}}; });
  Mount();
  auto ls = Sh("ls -l " + mnt_ + "/many | grep -c \" f[0-9]*$\"");
  EXPECT_EQ(ls.text, std::to_string(kEntries) + "\n");
  EXPECT_EQ(emu_->Requests().value("QueryAllFiles", 0), 2);  // "/" on the way, then the folder once
}

// A file replaced on the service keeps its id and gets a new content id: the
// next listing brings the drive in line, and reads give the new bytes; a file
// written here keeps its own content.
TEST_F(DriveTest, TakesFilesChangedOnTheService) {
  struct Case {
    std::string name, before, after;
  };
  // Only the content id tells the second one's change.
  const std::vector<Case> cases = {{"grown.bin", Pattern(5000, 3), Pattern((4 << 20) + 5000, 4)},
                                   {"same-size.bin", Pattern(5000, 5), Pattern(5000, 6)}};
  for (const auto& c : cases) emu_->PutFile("/docs/" + c.name, c.before);
  emu_->PutFile("/docs/mine.txt", "on the service");
  Mount();
  for (const auto& c : cases) {
    auto sum = Sh("sha256sum < " + mnt_ + "/docs/" + c.name);
    EXPECT_EQ(sum.text.substr(0, 64), testsupport::Sha256Hex(c.before)) << c.name << ": " << sum.text;
  }
  // Written here and still open for writing.
  testsupport::Child writer({"/bin/bash", "-c", "exec 3>\"$0\"; printf mine >&3; exec /bin/sleep 600",
                             mnt_ + "/docs/mine.txt"});
  ASSERT_TRUE(testsupport::Eventually([&] { return Sh("cat " + mnt_ + "/docs/mine.txt").text == "mine"; }));

  for (const auto& c : cases) emu_->PutFile("/docs/" + c.name, c.after);
  emu_->PutFile("/docs/mine.txt", "changed on the service");
  auto ls = Sh("ls -l " + mnt_ + "/docs");
  EXPECT_EQ(ls.rc, 0) << ls.text;
  for (const auto& c : cases) {
    const std::string file = mnt_ + "/docs/" + c.name;
    // The listing hands the kernel the new attributes.
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return Sh("stat -c %s " + file).text == std::to_string(c.after.size()) + "\n"; }))
        << c.name << ": " << Sh("stat -c %s " + file).text;
    auto sum = Sh("sha256sum < " + file);
    EXPECT_EQ(sum.text.substr(0, 64), testsupport::Sha256Hex(c.after)) << c.name << ": " << sum.text;
  }
  // Open, and then closed: waiting in the upload queue (no workers run here).
  for (bool open : {true, false}) {
    if (!open) {
      writer.Signal(SIGKILL);
      writer.Wait(10s);
      Sh("ls " + mnt_ + "/docs");
    }
    EXPECT_EQ(Sh("stat -c %s " + mnt_ + "/docs/mine.txt").text, "4\n") << "open " << open;
    EXPECT_EQ(Sh("cat " + mnt_ + "/docs/mine.txt").text, "mine") << "open " << open;
  }
}

// The kernel holds entries and attributes for a while; one that a listing
// finds gone on the service is gone from the drive at once all the same.
TEST_F(DriveTest, ForgetsWhatAListingFindsGone) {
  auto gone = emu_->PutFile("/docs/gone.txt", "x");
  emu_->PutFile("/docs/kept.txt", "y");
  Mount();
  ASSERT_EQ(Sh("stat -c %s " + mnt_ + "/docs/gone.txt").text, "1\n");
  emu_->Remove(gone["id"]);
  EXPECT_EQ(Sh("ls " + mnt_ + "/docs").text, "kept.txt\n");
  EXPECT_TRUE(testsupport::Eventually([&] { return Sh("stat " + mnt_ + "/docs/gone.txt").rc != 0; }, 2s));
  EXPECT_NE(Sh("cat " + mnt_ + "/docs/gone.txt").rc, 0);
}

// Sizes no file can have reach the drive's attributes clamped.
TEST_F(DriveTest, ClampsListedSizes) {
  constexpr int64_t kMax = int64_t{1} << 53;
  const std::vector<std::pair<int64_t, int64_t>> sizes = {  // listed → shown
      {-5, 0},
      {std::numeric_limits<int64_t>::min(), 0},
      {0, 0},
      {12345, 12345},
      {kMax, kMax},
      {kMax + 1, kMax},
      {(int64_t{1} << 62) + 7, kMax},
      {std::numeric_limits<int64_t>::max(), kMax}};
  Reseed(emu_, home_.root() + "/emu", "/sizes", static_cast<int>(sizes.size()),
         [&](int i) { return json{{"name", "s" + std::to_string(i)}, {"size", sizes[i].first}}; });
  Mount();
  auto ls = Sh("ls -l " + mnt_ + "/sizes");
  EXPECT_EQ(ls.rc, 0) << ls.text;
  std::string want;
  for (size_t i = 0; i < sizes.size(); ++i)
    want += "s" + std::to_string(i) + " " + std::to_string(sizes[i].second) + "\n";
  EXPECT_EQ(Sh("cd " + mnt_ + "/sizes && stat -c '%n %s' *").text, want);
  EXPECT_EQ(Sh("cat " + mnt_ + "/sizes/s0").text, "");
}

// Unmounting ends the mount and its loop while something keeps the drive
// busy, as a Ctrl-C or SIGTERM of the program does.
TEST_F(DriveTest, UnmountsWhileTheDriveIsBusy) {
  emu_->PutFile("/docs/a.txt", Pattern(100000, 7));
  const std::string file = mnt_ + "/docs/a.txt";
  struct Busy {
    std::string what;
    std::vector<std::string> argv;
    std::string cwd;
    bool slowDownload;
    std::function<bool(pid_t)> holding;  // the child keeps the drive busy
  };
  int64_t downloads = 0;
  const std::vector<Busy> cases = {
      {"a process working in the drive", {"/bin/sleep", "600"}, mnt_ + "/docs", false,
       [&](pid_t pid) { return Link(pid, "cwd").ends_with("/Z/docs"); }},
      {"an open file", {"/bin/bash", "-c", "exec /bin/sleep 600 < \"$0\"", file}, local_, false,
       [&](pid_t pid) { return Link(pid, "fd/0").ends_with("/Z/docs/a.txt"); }},
      // Its bytes come at one a second: the read waits for its slice.
      {"a read waiting for its slice", {"/bin/cat", file}, local_, true,
       [&](pid_t) { return emu_->Requests().value("download", int64_t{0}) > downloads; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    downloads = emu_->Requests().value("download", int64_t{0});
    if (c.slowDownload) emu_->Fault({{"target", "download"}, {"kind", "throttle"}, {"value", 1}, {"count", 100}});
    Mount();
    testsupport::ChildOptions options;
    options.cwd = c.cwd;
    testsupport::Child child(c.argv, options);
    ASSERT_TRUE(testsupport::Eventually([&] { return c.holding(child.pid()); }));

    auto unmounted = std::async(std::launch::async, [] { zofs::Unmout(); });
    auto ended = std::async(std::launch::async, [this] { mount_.join(); });
    EXPECT_EQ(unmounted.wait_for(30s), std::future_status::ready) << "Unmout did not return";
    EXPECT_EQ(ended.wait_for(30s), std::future_status::ready) << "the mount did not end";
    EXPECT_FALSE(Mounted(mnt_));
    EXPECT_EQ(status_.load(), zofs::kMountOk);
    // What held the drive goes; when the unmount could not end the mount, that ends it.
    emu_->ClearFaults();
    child.Signal(SIGKILL);
  }
  zoapi::CloseIdleConnections();
}

}  // namespace
