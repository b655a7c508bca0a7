// No edit is lost: the whole program on a real mount, with the emulator
// playing another device that changes, creates or deletes files behind the
// drive's back. A version saved here over content the drive no longer
// matches is kept beside the service's under a conflict name (and recorded);
// a file deleted elsewhere comes back with our version; a change made only
// elsewhere shows in the drive once the folder is listed again.
//
// The drive lists every folder afresh (refresh interval 0) but never relists
// on its own between a step and the next: a change the other device makes
// after the drive read a file is unknown to the drive when it writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using json = nlohmann::json;
using testsupport::Eventually;
using testsupport::Sha256Hex;
namespace fs = std::filesystem;

using faults::IsConflictNameOf;
using faults::Load;
using faults::Save;
using faults::Sh;
using faults::Timed;

constexpr auto kLimit = std::chrono::seconds(120);

class ConflictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
  }
  void Run() {
    program_ = std::make_unique<faults::RunningProgram>(
        home_, *emu_, json::object(),
        std::vector<std::pair<std::string, std::string>>{{"ZOLANFS_REFRESH_INTERVAL", "0"}});
    program_->Start();
    program_->SignIn();
    ASSERT_TRUE(program_->Mount());
  }
  void TearDown() override {
    if (emu_) emu_->ClearFaults();
    program_.reset();
    emu_.reset();
  }
  std::string D(const std::string& rel) { return program_->Drive() + rel; }

  // The files right in folder `dir` on the service: name → sha256.
  std::map<std::string, std::string> FilesIn(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : emu_->Tree()) {
      const std::string path = e["path"];
      if (e["type"] == 1 && path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos)
        out[path.substr(dir.size() + 1)] = e["sha256"];
    }
    return out;
  }
  std::string IdOf(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e["id"];
    return "";
  }
  // The names in `dir` kept beside `name`.
  std::vector<std::string> ConflictsOf(const std::string& dir, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& [n, sha] : FilesIn(dir))
      if (IsConflictNameOf(n, name)) out.push_back(n);
    return out;
  }
  // The conflict records the queue's store holds, whatever the page shows.
  std::vector<json> Records() {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home_.state() + "/conflict", ec)) {
      if (f.path().extension() != ".json") continue;
      json j = json::parse(testsupport::ReadText(f.path()), nullptr, false);
      if (j.is_object()) out.push_back(j);
    }
    return out;
  }
  std::vector<json> RecordsOf(const std::string& path) {
    std::vector<json> out;
    for (const auto& r : Records())
      if (r.value("path", "") == path) out.push_back(r);
    return out;
  }
  bool Settled() { return program_->Uploads().empty(); }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

// One file per case, each in a folder of its own: read in the drive, then
// changed or deleted by the other device, then (or not) saved here.
TEST_F(ConflictTest, EditsHereAndElsewhereAreBothKept) {
  enum class There { kEdit, kDelete };
  struct Case {
    std::string dir;
    There there;
    bool here;          // saved in the drive after the other device's step
    bool nameHoldsOurs; // else the other device's
    bool keptBeside;    // ours under a conflict name, with a record
  } cases[] = {
      {"/both", There::kEdit, true, false, true},
      {"/gone", There::kDelete, true, true, false},
      {"/theirs", There::kEdit, false, false, false},
  };
  const std::string name = "notes.txt";
  auto original = [](const Case& c) { return "original of " + c.dir + "\n"; };
  auto theirs = [](const Case& c) { return "the other device's version of " + c.dir + "\n"; };
  auto ours = [](const Case& c) { return "this computer's longer version of " + c.dir + ", saved in the drive\n"; };
  for (const auto& c : cases) emu_->PutFile(c.dir + "/" + name, original(c));
  Run();
  for (const auto& c : cases) ASSERT_EQ(Load(D(c.dir + "/" + name)), original(c)) << c.dir;
  for (const auto& c : cases) {
    if (c.there == There::kEdit) emu_->PutFile(c.dir + "/" + name, theirs(c));
    else emu_->Remove(IdOf(c.dir + "/" + name));
  }
  for (const auto& c : cases)
    if (c.here) ASSERT_EQ(Save(D(c.dir + "/" + name), ours(c)), 0) << c.dir;

  auto done = [&](const Case& c) {
    return FilesIn(c.dir).count(name) > 0 && ConflictsOf(c.dir, name).size() == (c.keptBeside ? 1u : 0u);
  };
  EXPECT_TRUE(Eventually(
      [&] { return Settled() && std::all_of(std::begin(cases), std::end(cases), done); }, kLimit))
      << "the uploads did not end as expected; the service holds " << emu_->Tree().dump();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto files = FilesIn(c.dir);
    const std::string atName = c.nameHoldsOurs ? ours(c) : theirs(c);
    EXPECT_EQ(files.count(name) ? files.at(name) : "none", Sha256Hex(atName)) << "what the name holds";
    const auto beside = ConflictsOf(c.dir, name);
    EXPECT_EQ(files.size(), c.keptBeside ? 2u : 1u) << "entries: " << json(files).dump();
    const auto records = RecordsOf(c.dir + "/" + name);
    if (c.keptBeside) {
      ASSERT_EQ(beside.size(), 1u) << json(files).dump();
      EXPECT_EQ(files.at(beside[0]), Sha256Hex(ours(c))) << "the conflict entry does not hold our version";
      ASSERT_EQ(records.size(), 1u) << json(Records()).dump();
      EXPECT_EQ(records[0].value("keptAs", ""), c.dir + "/" + beside[0]);
      EXPECT_EQ(records[0].value("kind", ""), "changed");
    } else {
      EXPECT_TRUE(beside.empty()) << json(files).dump();
      EXPECT_TRUE(records.empty()) << json(Records()).dump();
    }

    // The drive, listing the folder again, shows what the service holds.
    ASSERT_EQ(Sh("ls -l " + D(c.dir)).rc, 0);
    EXPECT_EQ(Load(D(c.dir + "/" + name)), atName);
    if (beside.size() == 1) EXPECT_EQ(Load(D(c.dir + "/" + beside[0])), ours(c));
  }
}

// A save elsewhere that lands while our upload of a file of several parts
// is under way (its first part held until then): the check before the last
// part finds it, and both versions are kept.
TEST_F(ConflictTest, AnotherSaveLandingDuringALongUploadIsKept) {
  const std::string theirs = "saved elsewhere while ours was being sent\n";
  std::string ours(20 << 20, '\0');
  for (size_t i = 0; i < ours.size(); ++i) ours[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  emu_->PutFile("/long/movie.bin", "original\n");
  Run();
  ASSERT_EQ(Load(D("/long/movie.bin")), "original\n");
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}});
  ASSERT_EQ(Save(D("/long/movie.bin"), ours), 0);
  ASSERT_TRUE(Eventually([&] { return emu_->Requests().value("upload", 0) >= 1; }, kLimit)) << "no upload began";
  emu_->PutFile("/long/movie.bin", theirs);
  emu_->ClearFaults();

  EXPECT_TRUE(Eventually([&] { return Settled() && ConflictsOf("/long", "movie.bin").size() == 1; }, kLimit))
      << emu_->Tree().dump();
  const auto files = FilesIn("/long");
  EXPECT_EQ(files.count("movie.bin") ? files.at("movie.bin") : "none", Sha256Hex(theirs));
  const auto beside = ConflictsOf("/long", "movie.bin");
  ASSERT_EQ(beside.size(), 1u) << json(files).dump();
  EXPECT_EQ(files.at(beside[0]), Sha256Hex(ours));
  EXPECT_EQ(files.size(), 2u) << "entries: " << json(files).dump();
  EXPECT_EQ(RecordsOf("/long/movie.bin").size(), 1u) << json(Records()).dump();
}

// A new file renamed in the drive while its upload waits, onto a name the
// other device takes meanwhile: the placement keeps ours beside theirs.
TEST_F(ConflictTest, ARenameWhileTheUploadWaitsEndsBesideANameTakenMeanwhile) {
  Run();
  ASSERT_EQ(Sh("mkdir " + D("/ren")).rc, 0);
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}});
  const std::string ours = "written here as a draft, renamed before its upload ended\n";
  const std::string theirs = "made by the other device under the final name\n";
  ASSERT_EQ(Save(D("/ren/draft.txt"), ours), 0);
  ASSERT_TRUE(Eventually([&] { return emu_->Requests().value("upload", 0) >= 1; }, kLimit)) << "no upload began";
  Timed mv = Sh("mv " + D("/ren/draft.txt") + " " + D("/ren/final.txt"));
  ASSERT_EQ(mv.rc, 0) << mv.text;
  emu_->PutFile("/ren/final.txt", theirs);
  emu_->ClearFaults();

  EXPECT_TRUE(Eventually([&] { return Settled() && ConflictsOf("/ren", "final.txt").size() == 1; }, kLimit))
      << emu_->Tree().dump();
  const auto files = FilesIn("/ren");
  EXPECT_EQ(files.count("final.txt") ? files.at("final.txt") : "none", Sha256Hex(theirs));
  const auto beside = ConflictsOf("/ren", "final.txt");
  ASSERT_EQ(beside.size(), 1u) << json(files).dump();
  EXPECT_EQ(files.at(beside[0]), Sha256Hex(ours));
  EXPECT_EQ(files.size(), 2u) << "entries: " << json(files).dump();
  const auto records = RecordsOf("/ren/final.txt");
  ASSERT_EQ(records.size(), 1u) << json(Records()).dump();
  EXPECT_EQ(records[0].value("keptAs", ""), "/ren/" + beside[0]);
  ASSERT_EQ(Sh("ls " + D("/ren")).rc, 0);
  EXPECT_EQ(Load(D("/ren/final.txt")), theirs);
  EXPECT_EQ(Load(D("/ren/" + beside[0])), ours);
}

// The same file in conflict twice in a row (well within a minute): the second
// version kept never takes the first one's name.
TEST_F(ConflictTest, TwoConflictsOfOneFileGetTwoNames) {
  emu_->PutFile("/twice/log.txt", "original\n");
  Run();
  const std::string theirs[] = {"theirs, first\n", "theirs, second\n"};
  const std::string ours[] = {"ours, first\n", "ours, the second one\n"};
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(Sh("ls " + D("/twice")).rc, 0);
    ASSERT_EQ(Load(D("/twice/log.txt")), round == 0 ? "original\n" : theirs[0]);
    emu_->PutFile("/twice/log.txt", theirs[round]);
    ASSERT_EQ(Save(D("/twice/log.txt"), ours[round]), 0);
    ASSERT_TRUE(Eventually(
        [&] { return Settled() && ConflictsOf("/twice", "log.txt").size() == static_cast<size_t>(round + 1); },
        kLimit))
        << emu_->Tree().dump();
  }
  const auto files = FilesIn("/twice");
  EXPECT_EQ(files.at("log.txt"), Sha256Hex(theirs[1]));
  std::set<std::string> kept;
  for (const auto& n : ConflictsOf("/twice", "log.txt")) kept.insert(files.at(n));
  EXPECT_EQ(kept, (std::set<std::string>{Sha256Hex(ours[0]), Sha256Hex(ours[1])}));
  EXPECT_EQ(RecordsOf("/twice/log.txt").size(), 2u) << json(Records()).dump();
}

// A handle opened for writing before the other device replaced the content:
// its writes land on what it saw, and that version is kept beside theirs.
TEST_F(ConflictTest, AHandleOpenedBeforeTheServiceChangedWritesAndBothAreKept) {
  const std::string original = "0123456789 the content the handle saw when it opened\n";
  const std::string theirs = "the other device replaced it meanwhile\n";
  emu_->PutFile("/held/page.txt", original);
  Run();
  const int fd = ::open(D("/held/page.txt").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  emu_->PutFile("/held/page.txt", theirs);
  const std::string patch = "OURS";
  const ssize_t n = ::pwrite(fd, patch.data(), patch.size(), 0);
  const int werr = errno;
  const int closed = ::close(fd);
  const int cerr = errno;
  ASSERT_EQ(n, static_cast<ssize_t>(patch.size())) << "write: " << std::strerror(werr);
  ASSERT_EQ(closed, 0) << "close: " << std::strerror(cerr);

  const std::string ours = patch + original.substr(patch.size());
  EXPECT_TRUE(Eventually([&] { return Settled() && ConflictsOf("/held", "page.txt").size() == 1; }, kLimit))
      << emu_->Tree().dump();
  const auto files = FilesIn("/held");
  EXPECT_EQ(files.count("page.txt") ? files.at("page.txt") : "none", Sha256Hex(theirs));
  const auto beside = ConflictsOf("/held", "page.txt");
  ASSERT_EQ(beside.size(), 1u) << json(files).dump();
  EXPECT_EQ(files.at(beside[0]), Sha256Hex(ours));
  EXPECT_EQ(RecordsOf("/held/page.txt").size(), 1u) << json(Records()).dump();
}

// The service made the file but the reply to its upload was cut off: the
// retry knows its own upload by its content, so the service holds one file,
// ours, uploaded once, and nothing is called a conflict.
TEST_F(ConflictTest, AnUploadWhoseReplyWasCutOffIsNoConflict) {
  const std::string original = "original\n";
  emu_->PutFile("/cut/notes.txt", original);
  Run();
  ASSERT_EQ(Load(D("/cut/notes.txt")), original);
  const int64_t uploads = emu_->Requests().value("upload", int64_t{0});
  emu_->Fault({{"target", "upload"}, {"kind", "cut"}, {"value", 5}});
  const std::string added = "appended here\n";
  const int fd = ::open(D("/cut/notes.txt").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, added.data(), added.size()), static_cast<ssize_t>(added.size()));
  ASSERT_EQ(::close(fd), 0) << std::strerror(errno);

  const std::string ours = original + added;
  EXPECT_TRUE(Eventually(
      [&] {
        const auto files = FilesIn("/cut");
        return Settled() && files.count("notes.txt") && files.at("notes.txt") == Sha256Hex(ours);
      },
      kLimit))
      << emu_->Tree().dump();
  EXPECT_EQ(FilesIn("/cut"), (std::map<std::string, std::string>{{"notes.txt", Sha256Hex(ours)}}));
  EXPECT_TRUE(Records().empty()) << json(Records()).dump();
  EXPECT_EQ(emu_->Requests().value("upload", int64_t{0}) - uploads, 1);
}

// Files saved into a folder that another device deletes before their
// uploads land: the folder is made again on the service and they go there.
TEST_F(ConflictTest, FilesSavedIntoAFolderDeletedElsewhereAreUploadedIntoItMadeAgain) {
  emu_->PutFile("/proj/readme.txt", "there before\n");
  Run();
  ASSERT_EQ(Load(D("/proj/readme.txt")), "there before\n");
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}, {"count", 2}});
  const std::map<std::string, std::string> saved{{"a.txt", "first file\n"}, {"b.txt", "second file\n"}};
  for (const auto& [name, content] : saved) ASSERT_EQ(Save(D("/proj/" + name), content), 0) << name;
  ASSERT_TRUE(Eventually([&] { return emu_->Requests().value("upload", 0) >= 2; }, kLimit)) << "no upload began";
  emu_->Remove(IdOf("/proj"));
  emu_->ClearFaults();

  std::map<std::string, std::string> want;
  for (const auto& [name, content] : saved) want[name] = Sha256Hex(content);
  EXPECT_TRUE(Eventually([&] { return Settled() && FilesIn("/proj") == want; }, kLimit)) << emu_->Tree().dump();
  int folders = 0;
  for (const auto& e : emu_->Tree()) folders += e["path"] == "/proj";
  EXPECT_EQ(folders, 1);
}

}  // namespace
