// Empty files: the service takes no empty upload, yet a file created empty or
// emptied through the drive stays empty, also after a restart, and its old
// content goes from the service; content written into it later is uploaded.
// The whole program on a real mount, the service's tree read back from the
// emulator.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using json = nlohmann::json;
using testsupport::Eventually;
namespace fs = std::filesystem;

using faults::Sh;
using faults::Timed;

class EmptyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    program_ = std::make_unique<faults::RunningProgram>(home_, *emu_, json::object(),
                                                        std::vector<std::pair<std::string, std::string>>{});
    program_->Start();
    program_->SignIn();
    ASSERT_TRUE(program_->Mount());
  }
  void TearDown() override {
    if (emu_) emu_->SetNetwork("up");
    program_.reset();
    emu_.reset();
  }
  void Restart() {
    program_->Stop();
    program_->Start();
    ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  }
  std::string D(const std::string& rel) { return program_->Drive() + rel; }
  bool IsOffline() { return !program_->DriveInfo()["offline"].is_null(); }
  // The service's file at `path`: its sha256, or "" when it has none.
  std::string OnService(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path && e["type"] == 1) return e["sha256"];
    return "";
  }
  // What the drive says of the file: its size by stat(1), or the error.
  std::string SizeInDrive(const std::string& rel) {
    Timed t = Sh("stat -c %s " + D(rel));
    return t.rc == 0 ? t.text.substr(0, t.text.find('\n')) : "failed: " + t.text;
  }
  static std::string Sha(const std::string& content) {
    return Sh("printf %s '" + content + "' | sha256sum | cut -c1-64").text.substr(0, 64);
  }
  // The recorded conflicts of kind "empty", by path.
  std::vector<std::string> EmptyConflicts() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& f : fs::recursive_directory_iterator(home_.root(), ec)) {
      if (f.path().parent_path().filename() != "conflict" || f.path().extension() != ".json") continue;
      auto j = json::parse(testsupport::ReadText(f.path().string()), nullptr, false);
      if (j.is_object() && j.value("kind", "") == "empty") out.push_back(j.value("path", ""));
    }
    return out;
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

TEST_F(EmptyFiles, StayEmptyAcrossARestartAndTakeContentLater) {
  struct Case {
    std::string name;
    std::string old;  // the content the service holds first; "" none
    std::string cmd;  // run in the drive's folder /e
  } cases[] = {
      {"touched.txt", "", "touch touched.txt"},
      {"redirected.txt", "", ": > redirected.txt"},
      {"truncated.txt", "old content, truncated\n", "truncate -s 0 truncated.txt"},
      {"overwritten.txt", "old content, overwritten\n", ": > overwritten.txt"},
  };
  for (const auto& c : cases)
    if (!c.old.empty()) emu_->PutFile("/e/" + c.name, c.old);
  ASSERT_EQ(Sh("ls -l " + D("/e")).rc, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timed t = Sh("cd " + D("/e") + " && " + c.cmd);
    ASSERT_EQ(t.rc, 0) << t.text;
    EXPECT_EQ(SizeInDrive("/e/" + c.name), "0");
  }
  // The old content goes from the service; nothing empty is uploaded.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(Eventually([&] { return OnService("/e/" + c.name).empty(); }, std::chrono::seconds(60)));
  }
  ASSERT_TRUE(Eventually([&] { return program_->Uploads().empty(); }, std::chrono::seconds(60)));

  Restart();
  Timed ls = Sh("ls " + D("/e"));
  ASSERT_EQ(ls.rc, 0) << ls.text;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(ls.text.find(c.name), std::string::npos) << ls.text;
    EXPECT_EQ(SizeInDrive("/e/" + c.name), "0");
    Timed cat = Sh("cat " + D("/e/" + c.name));
    EXPECT_EQ(cat.rc, 0);
    EXPECT_EQ(cat.text, "");
    EXPECT_EQ(OnService("/e/" + c.name), "");
  }

  // Written into, each is an upload like any other.
  for (const auto& c : cases) {
    Timed t = Sh("printf %s 'now with content: " + c.name + "' > " + D("/e/" + c.name));
    ASSERT_EQ(t.rc, 0) << t.text;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = Sha("now with content: " + c.name);
    EXPECT_TRUE(Eventually([&] { return OnService("/e/" + c.name) == want; }, std::chrono::seconds(60)));
  }
}

// Emptied and then removed: gone from the service and from the drive, also
// after a restart (neither the old content nor the empty file comes back).
TEST_F(EmptyFiles, RemovedOnceEmptyStaysGone) {
  emu_->PutFile("/r/a.txt", "old content\n");
  ASSERT_EQ(Sh("ls -l " + D("/r")).rc, 0);
  Timed t = Sh(": > " + D("/r/a.txt") + " && rm " + D("/r/a.txt") + " && touch " + D("/r/b.txt") + " && rm " +
               D("/r/b.txt"));
  ASSERT_EQ(t.rc, 0) << t.text;
  EXPECT_EQ(OnService("/r/a.txt"), "");
  Restart();
  Timed ls = Sh("ls -A " + D("/r"));
  EXPECT_EQ(ls.rc, 0);
  EXPECT_EQ(ls.text, "");
  EXPECT_EQ(OnService("/r/a.txt"), "");
}

// Emptied while the service is out of reach (and maybe renamed), and the
// program restarted before it is back: the file shows empty from what the
// drive stored, whose listing still has the old content (at the old name
// too). Once the service is back, the old content is deleted there, unless
// another device saved new content to it meanwhile: then the service's
// version stays and a conflict is recorded.
TEST_F(EmptyFiles, EmptiedOfflineSettlesWhenTheServiceIsBack) {
  struct Case {
    std::string name;
    std::string elsewhere;  // what another device saves meanwhile; "" nothing
    std::string renamed;    // the name it is given once empty; "" none
    std::string shown() const { return renamed.empty() ? name : renamed; }
  } cases[] = {
      {"plain.txt", "", ""},
      {"changed.txt", "saved by another device\n", ""},
      {"renamed.txt", "", "moved.txt"},
  };
  for (const auto& c : cases) emu_->PutFile("/o/" + c.name, "old content of " + c.name + "\n");
  emu_->PutFile("/o/unread.txt", "never read here\n");
  ASSERT_EQ(Sh("ls -l " + D("/o")).rc, 0);

  emu_->SetNetwork("refuse");
  (void)Sh("cat " + D("/o/unread.txt"));  // finds the service gone
  ASSERT_TRUE(Eventually([&] { return IsOffline(); }, std::chrono::seconds(30)));
  for (const auto& c : cases) {
    Timed t = Sh(": > " + D("/o/" + c.name));
    ASSERT_EQ(t.rc, 0) << t.text;
    if (!c.renamed.empty()) ASSERT_EQ(Sh("mv " + D("/o/" + c.name) + " " + D("/o/" + c.renamed)).rc, 0);
  }
  Restart();
  Timed ls = Sh("ls " + D("/o"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SizeInDrive("/o/" + c.shown()), "0");
    if (!c.renamed.empty()) EXPECT_EQ(ls.text.find(c.name), std::string::npos) << ls.text;
    if (!c.elsewhere.empty()) emu_->PutFile("/o/" + c.name, c.elsewhere);
  }
  EXPECT_TRUE(EmptyConflicts().empty());

  emu_->SetNetwork("up");
  ASSERT_TRUE(Eventually([&] {
    (void)Sh("ls " + D("/o"));
    return !IsOffline();
  }, std::chrono::seconds(90)));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.elsewhere.empty()) {
      EXPECT_TRUE(Eventually([&] { return OnService("/o/" + c.name).empty(); }, std::chrono::seconds(60)));
      EXPECT_EQ(OnService("/o/" + c.shown()), "");
      EXPECT_EQ(SizeInDrive("/o/" + c.shown()), "0");
      if (!c.renamed.empty()) EXPECT_EQ(SizeInDrive("/o/" + c.name).rfind("failed", 0), 0u);
      continue;
    }
    EXPECT_TRUE(Eventually([&] { return EmptyConflicts() == std::vector<std::string>{"/o/" + c.name}; },
                           std::chrono::seconds(60)));
    EXPECT_EQ(OnService("/o/" + c.name), Sha(c.elsewhere));
    // The drive shows the service's version again.
    EXPECT_TRUE(Eventually([&] {
      (void)Sh("ls " + D("/o"));
      return Sh("cat " + D("/o/" + c.name)).text == c.elsewhere;
    }, std::chrono::seconds(30)));
  }
}

}  // namespace
