// The fixture of the end-to-end suites that write: the drive mounted with
// upload workers running as in the program, and what the service then holds.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "e2e/drive_fixture.h"
#include "task/item_queue.h"
#include "task/src_queue.h"
#include "task/upload.h"

namespace e2e {

using std::chrono::seconds;
using testsupport::Sha256Hex;

class WriteTest : public DriveTest {
 protected:
  void SetUp() override {
    DriveTest::SetUp();
    task::Env env;
    env.token = [] { return zoapi::Drive.Token(); };
    scheduler_ = std::make_unique<task::Scheduler>(env, std::chrono::milliseconds(100));
    scheduler_->Start();
    Mount();
  }
  void TearDown() override {
    scheduler_->Stop();
    DriveTest::TearDown();
  }

  std::vector<task::ItemQueue::Entry> Entries() { return task::Queue().Entries(); }
  bool OnService(const std::string& path, const std::string& content) {
    json e = Entry(path);
    return !e.is_null() && e["sha256"] == Sha256Hex(content);
  }
  // The kernel sends the last release after close(2) has returned, so the
  // hand-off may come a little after the command: wait for the outcome.
  void WaitUploaded(const std::string& path, const std::string& content) {
    EXPECT_TRUE(testsupport::Eventually([&] { return OnService(path, content) && QueueDrained(); }, seconds(60)))
        << path;
    ExpectOnService(path, content);
  }

  json Entry(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e;
    return json();
  }
  // The service holds exactly `content` at `path`.
  void ExpectOnService(const std::string& path, const std::string& content) {
    json e = Entry(path);
    ASSERT_FALSE(e.is_null()) << path << " is not on the service";
    EXPECT_EQ(e["size"], content.size()) << path;
    EXPECT_EQ(e["sha256"], Sha256Hex(content)) << path;
  }
  int64_t Requests(const std::string& target) { return emu_->Requests().value(target, int64_t{0}); }
  // Stops the workers (what is handed over meanwhile waits) or starts them.
  void Workers(bool run) {
    scheduler_->Stop();
    if (!run) return;
    task::Env env;
    env.token = [] { return zoapi::Drive.Token(); };
    scheduler_ = std::make_unique<task::Scheduler>(env, std::chrono::milliseconds(100));
    scheduler_->Start();
  }
  // Waits until the queue lists exactly `n` uploads, each with `status`.
  void WaitListed(size_t n, task::TaskStatus status) {
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          auto e = Entries();
          return e.size() == n && std::all_of(e.begin(), e.end(), [&](const auto& x) { return x.status == status; });
        },
        seconds(60)))
        << n << " uploads at status " << status;
  }
  // The snapshots of the listed uploads.
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (const auto& t : task::Queue().Listed()) out.push_back(t->FilePath);
    return out;
  }
  std::string Drive(const std::string& rel) { return mnt_ + rel; }

  std::unique_ptr<task::Scheduler> scheduler_;
};

}  // namespace e2e
