// The drive when the service is slow or gone: the whole program on a real
// mount, its service made unreachable on purpose (connections refused, or
// taken and never answered). What the drive holds answers at once, what it
// does not hold answers ENETUNREACH at once, nothing changes on the service
// that the user did not write, and everything written meanwhile lands when
// the service is back, with no user action.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;

using faults::Says;
using faults::Sh;
using faults::Timed;

// The service's tree as path → sha256 ("" for folders).
std::map<std::string, std::string> TreeOf(testsupport::Emulator& emu) {
  std::map<std::string, std::string> out;
  for (const auto& e : emu.Tree()) out[e["path"]] = e["type"] == 1 ? e["sha256"].get<std::string>() : "";
  return out;
}

class Offline : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    // The built-in time limits (a minute for a call): a call into the black
    // hole must not wait for them.
    program_ = std::make_unique<faults::RunningProgram>(
        home_, *emu_, json::object(),
        std::vector<std::pair<std::string, std::string>>{{"ZOLANFS_REFRESH_INTERVAL", "30"}});
    program_->Start();
    program_->SignIn();
    ASSERT_TRUE(program_->Mount());
  }
  void TearDown() override {
    if (emu_) emu_->SetNetwork("up");
    program_.reset();
    emu_.reset();
  }
  std::string D(const std::string& rel) { return program_->Drive() + rel; }
  bool IsOffline() { return !program_->DriveInfo()["offline"].is_null(); }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

TEST_F(Offline, WhatTheDriveHoldsAnswersAtOnceAndWritesLandOnReturn) {
  const char* modes[] = {"refuse", "blackhole"};
  for (const std::string mode : modes) {
    emu_->PutFile("/" + mode + "/seen.txt", "read before the network went\n");
    emu_->PutFile("/" + mode + "/unread.txt", "never read here\n");
    emu_->PutFile("/" + mode + "/old.txt", "to be renamed or removed\n");
    emu_->MakeDir("/" + mode + "/never-opened");
  }
  for (const std::string mode : modes) {
    SCOPED_TRACE(mode);
    const std::string dir = "/" + mode;
    ASSERT_EQ(Sh("ls -l " + D(dir) + " && cat " + D(dir + "/seen.txt")).rc, 0);
    const auto before = TreeOf(*emu_);

    emu_->SetNetwork(mode);
    // A read of what the drive does not hold finds the service gone (into
    // the black hole: once a call has waited 5 s and a check on a new
    // connection found no answer in 10 s, well before the call's own minute).
    Timed unread = Sh("cat " + D(dir + "/unread.txt"));
    EXPECT_TRUE(Says(unread, ENETUNREACH)) << unread.text;
    EXPECT_LT(unread.seconds, 45.0);
    ASSERT_TRUE(Eventually([&] { return IsOffline(); }, std::chrono::seconds(20)));

    // Offline: every answer at once.
    struct Case {
      std::string cmd;
      int err;  // 0: succeeds
    } cases[] = {
        {"ls -l " + D(dir), 0},
        {"stat " + D(dir + "/seen.txt"), 0},
        {"cat " + D(dir + "/unread.txt"), ENETUNREACH},
        {"ls " + D(dir + "/never-opened"), ENETUNREACH},
        {"stat " + D(dir + "/no-such-name"), ENOENT},
        {"mkdir " + D(dir + "/new-folder"), ENETUNREACH},
        {"mv " + D(dir + "/old.txt") + " " + D(dir + "/renamed.txt"), ENETUNREACH},
        {"rm " + D(dir + "/old.txt"), ENETUNREACH},
        {"printf 'written offline\\n' > " + D(dir + "/new.txt"), 0},
        {"cat " + D(dir + "/new.txt"), 0},
    };
    for (const auto& c : cases) {
      Timed t = Sh(c.cmd);
      if (c.err == 0) EXPECT_EQ(t.rc, 0) << c.cmd << ": " << t.text;
      else EXPECT_TRUE(Says(t, c.err)) << c.cmd << " answered: " << t.text;
      EXPECT_LT(t.seconds, 2.0) << c.cmd;
    }
    EXPECT_EQ(TreeOf(*emu_), before) << "the service changed while the drive was offline";

    // Back: the drive goes online by itself and the write lands.
    emu_->SetNetwork("up");
    ASSERT_TRUE(Eventually([&] { return !IsOffline(); }, std::chrono::seconds(70)));
    auto after = before;
    ASSERT_TRUE(Eventually([&] {
      after = TreeOf(*emu_);
      return after.count(dir + "/new.txt") > 0;
    }, std::chrono::seconds(60)));
    auto sums = Sh("cd " + D(dir) + " && sha256sum new.txt old.txt");
    EXPECT_EQ(sums.rc, 0) << sums.text;
    EXPECT_NE(sums.text.find(after[dir + "/new.txt"]), std::string::npos) << sums.text;
    EXPECT_NE(sums.text.find(after[dir + "/old.txt"]), std::string::npos) << sums.text;
    after.erase(dir + "/new.txt");
    EXPECT_EQ(after, before);
  }
}

TEST_F(Offline, AProgramStartedWithoutTheServiceServesWhatItListedBefore) {
  emu_->PutFile("/kept/a.txt", "a\n");
  emu_->PutFile("/kept/b.txt", "bb\n");
  ASSERT_EQ(Sh("ls -l " + D("/kept")).rc, 0);
  program_->Stop();

  emu_->SetNetwork("refuse");
  program_->Start();  // the stored session mounts the drive again
  ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  Timed ls = Sh("ls -l " + D("/kept"));
  EXPECT_EQ(ls.rc, 0) << ls.text;
  EXPECT_NE(ls.text.find("b.txt"), std::string::npos) << ls.text;
  EXPECT_LT(ls.seconds, 2.0);
  EXPECT_TRUE(IsOffline());

  // Changed on the service meanwhile: the new size shows once it is back.
  emu_->PutFile("/kept/b.txt", "changed while the drive was offline\n");
  emu_->SetNetwork("up");
  struct stat st {};
  EXPECT_TRUE(Eventually([&] {
    (void)Sh("ls " + D("/kept"));
    return ::stat(D("/kept/b.txt").c_str(), &st) == 0 && st.st_size == 36;
  }, std::chrono::seconds(90))) << st.st_size;
}

// What a restart offline shows of a folder is what the drive showed: files
// written into new folders (uploaded, or still waiting when the program was
// killed) are all there, with their sizes, and a new file can be made among
// them. `find` of the drive lists every one.
TEST_F(Offline, ARestartOfflineShowsEveryFileWrittenThroughTheDrive) {
  const std::string src = home_.home() + "/src";
  ASSERT_EQ(Sh("mkdir -p " + src + "/new/a " + src + "/new/b && for i in $(seq 1 100); do "
               "printf 'file %s\n' $i > " + src + "/new/a/f$i.txt; printf 'other %s\n' $i > " + src +
               "/new/b/g$i.txt; done && head -c 3000000 /dev/urandom > " + src + "/new/big.bin")
                .rc,
            0);
  Timed cp = Sh("cp -r " + src + "/new " + D("/new"));
  ASSERT_EQ(cp.rc, 0) << cp.text;
  ASSERT_TRUE(Eventually([&] { return program_->Uploads().empty(); }, std::chrono::seconds(120)));
  // The last ones are still on their way when the program is killed.
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}, {"count", 10}});
  ASSERT_EQ(Sh("printf late > " + D("/new/a/late.txt") + " && mkdir " + D("/new/c") + " && printf c > " +
               D("/new/c/only.txt")).rc,
            0);
  program_->Kill();
  emu_->ClearFaults();

  emu_->SetNetwork("refuse");
  program_->Start();
  ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  const std::string kFind = "find new \\( -type f -printf '%p %s\\n' \\) -o -printf '%p/\\n' | sort";
  const std::string want = Sh("cd " + src + " && printf late > new/a/late.txt && mkdir -p new/c && printf c > "
                              "new/c/only.txt && " + kFind).text;
  Timed got = Sh("cd " + program_->Drive() + " && " + kFind);
  EXPECT_EQ(got.rc, 0) << got.text;
  EXPECT_EQ(got.text.substr(got.text.find("new")), want.substr(want.find("new")));
  EXPECT_TRUE(IsOffline());
  Timed made = Sh("printf 'made offline' > " + D("/new/c/offline.txt"));
  EXPECT_EQ(made.rc, 0) << made.text;
}

TEST_F(Offline, TimesSetThroughTheDriveSurviveARestart) {
  const std::string src = home_.home() + "/src";
  ASSERT_EQ(Sh("mkdir -p " + src + "/sub && for i in 1 2 3; do printf 'file %s\\n' $i > " + src +
                "/sub/f$i.txt; done && touch -d '2021-05-04 03:02:01' " + src + "/sub/*")
                .rc,
            0);
  Timed first = Sh("rsync -rt " + src + "/ " + D("/synced") + "/");
  ASSERT_EQ(first.rc, 0) << first.text;
  ASSERT_TRUE(Eventually([&] { return program_->Uploads().empty(); }, std::chrono::seconds(60)));
  program_->Stop();
  program_->Start();
  ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  Timed again = Sh("rsync -rt --stats " + src + "/ " + D("/synced") + "/");
  ASSERT_EQ(again.rc, 0) << again.text;
  EXPECT_NE(again.text.find("Number of regular files transferred: 0"), std::string::npos) << again.text;

  // Signing out takes what the drive kept of the account along.
  const std::string state = home_.home() + "/.local/state/zolanfs";
  auto kept = Sh("ls " + state + "/*.db");
  EXPECT_EQ(kept.rc, 0) << kept.text;
  program_->Post("/zofs/logout");
  EXPECT_TRUE(Eventually([&] { return Sh("ls " + state + "/*.db").rc != 0; }, std::chrono::seconds(30)));
}

}  // namespace
