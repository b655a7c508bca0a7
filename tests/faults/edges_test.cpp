// Nothing written is lost at the drive's edges: a file still open for writing
// when the drive is unmounted, when the program is stopped, or when it is
// killed after an fsync, ends on the service byte for byte. The whole program
// on a real mount against the emulator; the writer is this test, holding its
// descriptor across the edge as a database or a logger does.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using json = nlohmann::json;
using testsupport::Eventually;

class Edges : public ::testing::Test {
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
    program_.reset();
    emu_.reset();
  }
  std::string D(const std::string& rel) { return program_->Drive() + rel; }
  // The sha256 of the service's file at `path`, "" while it has none.
  std::string ServiceSha(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path && e["type"] == 1) return e["sha256"];
    return "";
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

TEST_F(Edges, AFileOpenForWritingAcrossUnmountStopOrKillLands) {
  enum class Edge { kUnmount, kStop, kKill };
  struct Case {
    const char* name;
    Edge edge;
  } cases[] = {{"unmount", Edge::kUnmount}, {"stop", Edge::kStop}, {"kill", Edge::kKill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/held-") + c.name + ".log";
    const std::string content = std::string("line one\nline two, synced, still open at the ") + c.name + "\n";
    ASSERT_TRUE(program_->Mounted());
    const int fd = ::open(D(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::fsync(fd), 0) << std::strerror(errno);

    switch (c.edge) {
      case Edge::kUnmount:
        program_->Post("/zofs/mount", {{"operation", "0"}, {"driveLetter", "X:"}});
        ASSERT_TRUE(Eventually([&] { return !program_->Mounted(); }, std::chrono::seconds(30)));
        break;
      case Edge::kStop:
        program_->Stop();
        break;
      case Edge::kKill:
        program_->Kill();
        break;
    }
    // Later writes through the old handle fail, as on any disk that is gone.
    EXPECT_EQ(::write(fd, "lost", 4), -1);
    (void)::close(fd);

    if (c.edge != Edge::kUnmount) {
      program_->Start();  // mounts again, as the record says
      ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
      // A stop's hand-off is an upload the program left: offered, and resumed.
      if (faults::DataOf(program_->Post("/zofs/getTaskNum")).value("taskNum", int64_t{0}) > 0)
        program_->Post("/zofs/proceedTask", {{"isClear", "0"}});
    }
    EXPECT_TRUE(Eventually([&] { return ServiceSha(path) == testsupport::Sha256Hex(content); },
                           std::chrono::seconds(60)))
        << "the service holds " << ServiceSha(path);
    if (c.edge == Edge::kUnmount) ASSERT_TRUE(program_->Mount());
  }
  // The write-cache folder keeps nothing nobody owns.
  EXPECT_TRUE(Eventually([&] { return program_->Uploads().empty(); }, std::chrono::seconds(30)));
  for (const auto& e : std::filesystem::directory_iterator(home_.state() + "/files"))
    ADD_FAILURE() << "left in the write-cache folder: " << e.path();
}

}  // namespace
