// Files written through the mounted drive reach the service byte for byte:
// cp, appends, patches in place, truncation, rewrites while an upload waits,
// and uploads that fail and are resumed. The upload workers run as in the
// program; the emulator's tree (sha256 per file) is the judge once the queue
// has drained.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>

#include "e2e/write_fixture.h"

namespace {

using namespace e2e;
using nlohmann::json;

TEST_F(WriteTest, CopiedFilesReachTheServiceExactlyInTheirParts) {
  struct Case {
    const char* name;
    size_t size;
    int64_t parts;
  } cases[] = {
      {"one.bin", 1, 1}, {"eight.bin", 8u << 20, 1}, {"eight1.bin", (8u << 20) + 1, 2}, {"twenty.bin", 20u << 20, 3}};
  int64_t parts = 0;
  unsigned seed = 1;
  for (const auto& c : cases) {
    std::string content = Pattern(c.size, seed++);
    std::string local = Local(c.name, content);
    auto cp = Sh("cp " + local + " " + Drive("/") + " && cmp " + local + " " + Drive(std::string("/") + c.name));
    EXPECT_EQ(cp.rc, 0) << c.name << cp.text;
    parts += c.parts;
  }
  seed = 1;
  for (const auto& c : cases) {
    WaitUploaded(std::string("/") + c.name, Pattern(c.size, seed++));
    auto cmp = Sh("cmp " + local_ + "/" + c.name + " " + Drive(std::string("/") + c.name));
    EXPECT_EQ(cmp.rc, 0) << c.name << cmp.text;
  }
  EXPECT_EQ(Requests("upload"), parts);
}

TEST_F(WriteTest, OnlyWrittenFilesAreUploadedAndOfficeScratchNever) {
  auto sh = Sh("cd " + Drive("") + " && touch empty.txt && echo lock > '~$a.docx' && echo s > '~WRL0001.tmp'" +
               " && echo x > 'notes~1.txt' && echo one >> a.txt && echo two >> a.txt && echo three >> a.txt");
  ASSERT_EQ(sh.rc, 0) << sh.text;
  WaitUploaded("/a.txt", "one\ntwo\nthree\n");
  // A user's file with a "~" in its name is a file like any other.
  WaitUploaded("/notes~1.txt", "x\n");
  EXPECT_TRUE(Entry("/empty.txt").is_null());
  EXPECT_TRUE(Entry("/~$a.docx").is_null());
  EXPECT_TRUE(Entry("/~WRL0001.tmp").is_null());
  EXPECT_EQ(Requests("DeleteFile"), 0);
  // The scratch files stay readable in the drive.
  EXPECT_EQ(Sh("cat " + Drive("/~WRL0001.tmp")).text, "s\n");
}

// Changes that keep old bytes of a file on the service copy them in first.
TEST_F(WriteTest, PartialChangesKeepTheRestOfTheFile) {
  std::string big = Pattern(20u << 20, 7);
  emu_->PutFile("/big.bin", big);
  emu_->PutFile("/f.txt", "old content\n");
  emu_->PutFile("/t.bin", Pattern(3u << 20, 9));

  auto sh = Sh("printf PATCH | dd of=" + Drive("/big.bin") + " bs=1 seek=$((5*1024*1024)) conv=notrunc status=none" +
               " && : > " + Drive("/f.txt") + " && echo new >> " + Drive("/f.txt") +
               " && truncate -s 1000000 " + Drive("/t.bin"));
  ASSERT_EQ(sh.rc, 0) << sh.text;
  big.replace(5u << 20, 5, "PATCH");
  WaitUploaded("/big.bin", big);
  WaitUploaded("/f.txt", "new\n");
  WaitUploaded("/t.bin", Pattern(3u << 20, 9).substr(0, 1000000));

  // Growing keeps the bytes and adds zeros.
  ASSERT_EQ(Sh("truncate -s 1200000 " + Drive("/t.bin")).rc, 0);
  WaitUploaded("/t.bin", Pattern(3u << 20, 9).substr(0, 1000000) + std::string(200000, '\0'));
}

TEST_F(WriteTest, ARewriteWhileTheUploadRunsEndsWithTheNewContent) {
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 1000000}, {"count", 1}});
  std::string first = Pattern(6u << 20, 3), second = Pattern(5u << 20, 4);
  std::string a = Local("first.bin", first), b = Local("second.bin", second);
  ASSERT_EQ(Sh("cp " + a + " " + Drive("/r.bin")).rc, 0);
  WaitListed(1, task::TaskStatus::kUploading);
  ASSERT_EQ(Sh("cp " + b + " " + Drive("/r.bin") + " && cmp " + b + " " + Drive("/r.bin")).rc, 0);
  WaitUploaded("/r.bin", second);

  // Removed and made again: only the new content.
  ASSERT_EQ(Sh("rm " + Drive("/r.bin") + " && echo again > " + Drive("/r.bin")).rc, 0);
  WaitUploaded("/r.bin", "again\n");
}

TEST_F(WriteTest, FailedUploadsKeepTheDataAndAreResumed) {
  // Once: retried after the pause, done.
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 1}});
  ASSERT_EQ(Sh("echo once > " + Drive("/once.txt")).rc, 0);
  WaitUploaded("/once.txt", "once\n");

  // Every try refused: the task fails with its snapshot and document kept,
  // the file stays readable in the drive, and a retry uploads it.
  emu_->Fault({{"target", "upload"}, {"kind", "code"}, {"value", "1000"}, {"count", 3}});
  ASSERT_EQ(Sh("echo kept > " + Drive("/kept.txt")).rc, 0);
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        auto e = Entries();
        return e.size() == 1 && e[0].status == task::TaskStatus::kFailed;
      },
      seconds(60)));
  EXPECT_TRUE(Entry("/kept.txt").is_null());
  EXPECT_EQ(Sh("ls " + Drive("/") + " >/dev/null && cat " + Drive("/kept.txt")).text, "kept\n");
  const std::string id = Entries()[0].id;
  ASSERT_TRUE(task::Queue().Retry(id));
  WaitUploaded("/kept.txt", "kept\n");
}

TEST_F(WriteTest, AnUploadOutlivesTheSessionItStartedWith) {
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 2000000}, {"count", 1}});
  std::string content = Pattern(12u << 20, 5);
  ASSERT_EQ(Sh("cp " + Local("s.bin", content) + " " + Drive("/s.bin")).rc, 0);
  emu_->Expire();
  zoapi::Drive.SetAccessToken(emu_->Session()["access_token"]);  // a new sign-in
  WaitUploaded("/s.bin", content);
}

// What the user does to a file while its upload waits is what the service
// ends with: the name and folder the drive showed, once.
TEST_F(WriteTest, RenamesAndMovesWhileWaitingEndWhereTheDriveShowsThem) {
  ASSERT_EQ(Sh("mkdir " + Drive("/dst")).rc, 0);
  struct Case {
    const char* from;
    const char* to;
    int64_t moves, renames;
  } cases[] = {
      {"/in-place.txt", "/renamed.txt", 0, 1},
      {"/moved.txt", "/dst/moved.txt", 1, 0},
      {"/both.txt", "/dst/both-new.txt", 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    Workers(false);
    const std::string content = std::string("content of ") + c.from + "\n";
    ASSERT_EQ(Sh("printf '%s' '" + content + "' > " + Drive(c.from)).rc, 0);
    WaitListed(1, task::TaskStatus::kWaiting);
    ASSERT_EQ(Sh(std::string("mv ") + Drive(c.from) + " " + Drive(c.to)).rc, 0);
    const int64_t moves = Requests("MoveFile"), renames = Requests("RenameFileOrDirectory");
    Workers(true);
    WaitUploaded(c.to, content);
    EXPECT_TRUE(Entry(c.from).is_null());
    EXPECT_EQ(Requests("MoveFile") - moves, c.moves);
    EXPECT_EQ(Requests("RenameFileOrDirectory") - renames, c.renames);
    EXPECT_EQ(Sh(std::string("cat ") + Drive(c.to)).text, content);
  }
}

TEST_F(WriteTest, ADeleteWhileWaitingOrUploadingLeavesNothing) {
  // Waiting.
  Workers(false);
  ASSERT_EQ(Sh("echo gone > " + Drive("/waiting.txt")).rc, 0);
  WaitListed(1, task::TaskStatus::kWaiting);
  const std::string waiting_snapshot = Snapshots().at(0);
  ASSERT_EQ(Sh("rm " + Drive("/waiting.txt")).rc, 0);
  EXPECT_TRUE(QueueDrained());  // unlisted, its document gone at once
  EXPECT_FALSE(std::filesystem::exists(waiting_snapshot));

  // Uploading.
  Workers(true);
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 500000}, {"count", 1}});
  ASSERT_EQ(Sh("cp " + Local("u.bin", Pattern(3u << 20, 2)) + " " + Drive("/uploading.bin")).rc, 0);
  WaitListed(1, task::TaskStatus::kUploading);
  const std::string uploading_snapshot = Snapshots().at(0);
  ASSERT_EQ(Sh("rm " + Drive("/uploading.bin")).rc, 0);
  // The worker drops the task's document before its snapshot (a crash in
  // between leaves bytes without a task, never a task without its bytes), so
  // the snapshot may outlive the listing for a moment.
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return QueueDrained() && !std::filesystem::exists(uploading_snapshot); }, seconds(60)));
  EXPECT_TRUE(Entry("/waiting.txt").is_null());
  EXPECT_TRUE(Entry("/uploading.bin").is_null());
  EXPECT_EQ(Sh("ls " + Drive("/")).text.find("uploading"), std::string::npos);
}

// A file removed or renamed while open lives on for its handles, as on a
// local disk; a new file made at its old path must not take over its cache.
TEST_F(WriteTest, AFileRemovedOrRenamedWhileOpenKeepsItsContentForItsHandles) {
  struct Case {
    const char* path;
    const char* renamed_to;  // null: removed
  } cases[] = {{"/removed.txt", nullptr}, {"/renamed.txt", "/moved.txt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string path = Drive(c.path);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "before,", 7), 7);
    if (c.renamed_to) ASSERT_EQ(::rename(path.c_str(), Drive(c.renamed_to).c_str()), 0);
    else ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(Sh("printf fresh > " + path).rc, 0);  // a new file at the old path
    ASSERT_EQ(::write(fd, "after", 5), 5);
    char back[32] = {};
    EXPECT_EQ(::pread(fd, back, sizeof back, 0), 12);
    EXPECT_STREQ(back, "before,after");
    ASSERT_EQ(::close(fd), 0);
    WaitUploaded(c.path, "fresh");
    if (c.renamed_to) WaitUploaded(c.renamed_to, "before,after");
  }
}

// A run killed before its uploads ended leaves only their documents: the
// next run counts them, resumes them and places each where the drive showed
// it, also when two files map to one document name.
TEST_F(WriteTest, UploadsOfAKilledRunAreResumedAndPlacedByTheNextRun) {
  Workers(false);
  ASSERT_EQ(Sh("mkdir " + Drive("/x") + " " + Drive("/y") + " " + Drive("/z")).rc, 0);
  const std::pair<std::string, std::string> files[] = {
      {"/x/a.txt", "/x/a.txt"}, {"/x/a.doc", "/x/a-renamed.doc"}, {"/y/a.txt", "/z/a.txt"}, {"/y/b.txt", "/y/b.txt"}};
  for (const auto& [path, ends] : files) ASSERT_EQ(Sh("echo '" + path + "' > " + Drive(path)).rc, 0);
  WaitListed(std::size(files), task::TaskStatus::kWaiting);
  ASSERT_EQ(Sh("mv " + Drive("/x/a.doc") + " " + Drive("/x/a-renamed.doc") + " && mv " + Drive("/y/a.txt") + " " +
               Drive("/z/a.txt")).rc,
            0);

  // What survives a kill -9 is the store; the next run has a new queue.
  task::ItemQueue next(task::Queue().store());
  EXPECT_EQ(next.GetTaskSize(), static_cast<int64_t>(std::size(files)));
  task::SetQueue(next);
  EXPECT_EQ(next.GetTaskSize(), 0);
  task::Env env;
  env.queue = &next;
  env.token = [] { return zoapi::Drive.Token(); };
  task::Scheduler resumed(env, std::chrono::milliseconds(100));
  resumed.Start();
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return next.Listed().empty(); },
      seconds(90)));
  resumed.Stop();
  for (const auto& [path, ends] : files) ExpectOnService(ends, path + "\n");
  EXPECT_TRUE(Entry("/x/a.doc").is_null());
  EXPECT_TRUE(Entry("/y/a.txt").is_null());
  auto stored = next.store().List(task::kQueueCollection);
  EXPECT_TRUE(!stored.ok() || stored->empty());
  // This run's queue never uploads them twice: it lets them go (their
  // documents and snapshots went with the next run's uploads).
  task::Queue().ClearAll();
}

}  // namespace
