// A file renamed over another, as editors save (a temporary file written,
// closed and renamed over the original), while the drive still holds its
// old listing of the replaced file: the whole program on a real mount, with
// the emulator playing another device that saves the same file just before
// the rename. The replaced file is deleted on the service only while it still
// holds what the drive knew; another device's newer version keeps the name,
// and ours goes beside it under a conflict name, recorded.
//
// The drive never lists a folder on its own between the steps: the rename
// finds the replaced file by what the drive listed when it was read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <utility>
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

constexpr auto kLimit = std::chrono::seconds(120);

class RenameOverTest : public ::testing::Test {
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

  // The files right in folder `dir` on the service, (name, sha256) sorted:
  // two entries of one name are both there.
  using Files = std::vector<std::pair<std::string, std::string>>;
  Files FilesIn(const std::string& dir) { return FilesIn(dir, emu_->Tree()); }
  static Files FilesIn(const std::string& dir, const json& tree) {
    Files out;
    for (const auto& e : tree) {
      const std::string path = e["path"];
      if (e["type"] == 1 && path.rfind(dir + "/", 0) == 0 && path.find('/', dir.size() + 1) == std::string::npos)
        out.emplace_back(path.substr(dir.size() + 1), e["sha256"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  bool Holds(const std::string& dir, const std::string& name) {
    const auto files = FilesIn(dir);
    return std::any_of(files.begin(), files.end(), [&](const auto& f) { return f.first == name; });
  }
  std::string IdOf(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e["id"];
    return "";
  }
  // The conflict records the queue's store holds, whatever the page shows.
  std::vector<json> RecordsOf(const std::string& path) {
    std::vector<json> out;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home_.state() + "/conflict", ec)) {
      if (f.path().extension() != ".json") continue;
      json j = json::parse(testsupport::ReadText(f.path()), nullptr, false);
      if (j.is_object() && j.value("path", "") == path) out.push_back(j);
    }
    return out;
  }
  bool Settled() { return program_->Uploads().empty(); }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

// One case per folder: the file read in the drive; our new version written
// to a temporary file and closed (its upload held until the renames are
// made, or ended before); the other device's save, or none; then the
// temporary file renamed over the file.
TEST_F(RenameOverTest, AReplacedFileSavedElsewhereMeanwhileIsKept) {
  enum class Source { kQueued, kUploaded };
  enum class There { kUnchanged, kSaved, kReplaced };  // kSaved: the same entry; kReplaced: a new one
  struct Case {
    std::string dir;
    Source source;
    There there;
  } cases[] = {
      {"/sed-same", Source::kQueued, There::kUnchanged},      {"/sed-saved", Source::kQueued, There::kSaved},
      {"/sed-new", Source::kQueued, There::kReplaced},        {"/up-same", Source::kUploaded, There::kUnchanged},
      {"/up-saved", Source::kUploaded, There::kSaved},        {"/up-new", Source::kUploaded, There::kReplaced},
  };
  const std::string name = "e.txt";
  auto temp = [](const Case& c) { return c.source == Source::kQueued ? std::string("sedK3q9Zx") : "e.txt.new"; };
  auto original = [](const Case& c) { return "original of " + c.dir + "\n"; };
  auto theirs = [](const Case& c) { return "the other device's version of " + c.dir + "\n"; };
  auto ours = [](const Case& c) { return "this computer's edited version of " + c.dir + ", saved as editors do\n"; };
  for (const auto& c : cases) emu_->PutFile(c.dir + "/" + name, original(c));
  Run();
  for (const auto& c : cases) ASSERT_EQ(Load(D(c.dir + "/" + name)), original(c)) << c.dir;

  for (const auto& c : cases)
    if (c.source == Source::kUploaded) ASSERT_EQ(Save(D(c.dir + "/" + temp(c)), ours(c)), 0) << c.dir;
  ASSERT_TRUE(Eventually(
      [&] {
        return Settled() && std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
                 return c.source != Source::kUploaded || Holds(c.dir, temp(c));
               });
      },
      kLimit))
      << emu_->Tree().dump();
  // Every upload of a queued case is held (those that find no worker free wait anyway).
  const auto queued = std::count_if(std::begin(cases), std::end(cases), [](const Case& c) {
    return c.source == Source::kQueued;
  });
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}, {"count", queued}});
  for (const auto& c : cases)
    if (c.source == Source::kQueued) ASSERT_EQ(Save(D(c.dir + "/" + temp(c)), ours(c)), 0) << c.dir;

  const faults::RunningProgram::LogMark mark = program_->Mark();
  for (const auto& c : cases) {
    if (c.there == There::kReplaced) emu_->Remove(IdOf(c.dir + "/" + name));
    if (c.there != There::kUnchanged) emu_->PutFile(c.dir + "/" + name, theirs(c));
  }
  for (const auto& c : cases)
    if (c.source == Source::kQueued) ASSERT_FALSE(Holds(c.dir, temp(c))) << c.dir << ": the upload was not held";
  for (const auto& c : cases)
    ASSERT_EQ(std::rename(D(c.dir + "/" + temp(c)).c_str(), D(c.dir + "/" + name).c_str()), 0)
        << c.dir << ": " << std::strerror(errno);
  emu_->ClearFaults();

  // Our version beside theirs exactly when they saved it; nothing else.
  auto expected = [&](const Case& c, const std::string& conflictName) {
    Files out;
    if (c.there == There::kUnchanged) {
      out.emplace_back(name, Sha256Hex(ours(c)));
    } else {
      out.emplace_back(name, Sha256Hex(theirs(c)));
      out.emplace_back(conflictName, Sha256Hex(ours(c)));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto conflictIn = [&](const Files& files) {
    for (const auto& [n, sha] : files)
      if (IsConflictNameOf(n, name)) return n;
    return std::string();
  };
  EXPECT_TRUE(Eventually(
      [&] {
        if (!Settled()) return false;
        const json tree = emu_->Tree();
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
          const Files files = FilesIn(c.dir, tree);
          return files == expected(c, conflictIn(files));
        });
      },
      kLimit))
      << "the service holds " << emu_->Tree().dump() << "\nthe program's logs since the renames:\n"
      << program_->Since(mark);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const Files files = FilesIn(c.dir);
    const std::string beside = conflictIn(files);
    EXPECT_EQ(json(files).dump(), json(expected(c, beside)).dump());
    const auto records = RecordsOf(c.dir + "/" + name);
    if (c.there == There::kUnchanged) {
      EXPECT_TRUE(records.empty()) << json(records).dump();
    } else {
      ASSERT_EQ(records.size(), 1u) << json(records).dump();
      EXPECT_EQ(records[0].value("keptAs", ""), c.dir + "/" + beside);
      EXPECT_EQ(records[0].value("kind", ""), "changed");
    }
    // The drive, listing the folder again, shows what the service holds.
    ASSERT_EQ(Sh("ls -l " + D(c.dir)).rc, 0);
    EXPECT_EQ(Load(D(c.dir + "/" + name)), c.there == There::kUnchanged ? ours(c) : theirs(c));
    if (!beside.empty()) EXPECT_EQ(Load(D(c.dir + "/" + beside)), ours(c));
    EXPECT_FALSE(fs::exists(D(c.dir + "/" + temp(c))));
  }
}

// The service refuses the listing that would tell what the replaced file holds
// now: it is not risked. A queued file's rename goes on and its upload ends
// beside the file (which may be another's); a file on the service is not
// renamed at all (EIO), and both stay as they were.
TEST_F(RenameOverTest, AReplacedFileTheServiceCannotBeAskedAboutStays) {
  struct Case {
    std::string dir;
    bool queued;
  } cases[] = {{"/ask-queued", true}, {"/ask-uploaded", false}};
  const std::string name = "e.txt", temp = "e.txt.new";
  auto original = [](const Case& c) { return "original of " + c.dir + "\n"; };
  auto ours = [](const Case& c) { return "this computer's version of " + c.dir + "\n"; };
  for (const auto& c : cases) emu_->PutFile(c.dir + "/" + name, original(c));
  Run();
  for (const auto& c : cases) ASSERT_EQ(Load(D(c.dir + "/" + name)), original(c)) << c.dir;

  const Case& up = cases[1];
  ASSERT_EQ(Save(D(up.dir + "/" + temp), ours(up)), 0);
  ASSERT_TRUE(Eventually([&] { return Settled() && Holds(up.dir, temp); }, kLimit)) << emu_->Tree().dump();
  // The drive learns the upload's entry, so the rename lists nothing but the check.
  ASSERT_EQ(Sh("ls " + D(up.dir)).rc, 0);
  const Case& queued = cases[0];
  const int64_t sent = emu_->Requests().value("upload", 0);
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}});
  ASSERT_EQ(Save(D(queued.dir + "/" + temp), ours(queued)), 0);
  // Held at its first part: its own look at the name is behind it.
  ASSERT_TRUE(Eventually([&] { return emu_->Requests().value("upload", 0) > sent; }, kLimit)) << "no upload began";

  for (const auto& c : cases) {
    emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "9999"}});
    const int rc = std::rename(D(c.dir + "/" + temp).c_str(), D(c.dir + "/" + name).c_str());
    const int err = errno;
    if (c.queued) EXPECT_EQ(rc, 0) << std::strerror(err);
    else EXPECT_TRUE(rc == -1 && err == EIO) << rc << " " << std::strerror(err);
  }
  emu_->ClearFaults();

  auto conflictIn = [&](const Files& files) {
    for (const auto& [n, sha] : files)
      if (IsConflictNameOf(n, name)) return n;
    return std::string();
  };
  auto expected = [&](const Case& c, const std::string& conflictName) {
    Files out{{name, Sha256Hex(original(c))}, {c.queued ? conflictName : temp, Sha256Hex(ours(c))}};
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_TRUE(Eventually(
      [&] {
        if (!Settled()) return false;
        const json tree = emu_->Tree();
        return std::all_of(std::begin(cases), std::end(cases), [&](const Case& c) {
          const Files files = FilesIn(c.dir, tree);
          return files == expected(c, conflictIn(files));
        });
      },
      kLimit))
      << "the service holds " << emu_->Tree().dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const Files files = FilesIn(c.dir);
    const std::string kept = c.queued ? conflictIn(files) : temp;
    EXPECT_EQ(json(files).dump(), json(expected(c, kept)).dump());
    EXPECT_EQ(RecordsOf(c.dir + "/" + name).size(), c.queued ? 1u : 0u);
    ASSERT_EQ(Sh("ls -l " + D(c.dir)).rc, 0);
    EXPECT_EQ(Load(D(c.dir + "/" + name)), original(c));
    EXPECT_EQ(Load(D(c.dir + "/" + kept)), ours(c));
  }
}

}  // namespace
