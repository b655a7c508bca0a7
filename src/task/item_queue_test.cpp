#include "task/item_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "support/scratch.h"
#include "task/src_queue.h"
#include "task/store.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::ScratchHome;

TaskPtr MakeTask(const std::string& path, int64_t status) {
  auto t = std::make_shared<task::Task>();
  t->Path = path;
  t->FileName = path.substr(path.find_last_of('/') + 1);
  t->Status = status;
  t->Attr = std::make_shared<zoapi::BzAttr>();
  return t;
}

// Four listed tasks, each with its document: waiting, uploading (with a
// cancel hook), local only, waiting.
class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override { Fill(); }
  void Fill() {
    fs::remove_all(store_.root());
    cancels_ = 0;
    base::MutexLock lock(&q_.mu);
    q_.New();
    for (auto [path, status] : {std::pair{"/a.txt", 2}, {"/b.txt", 3}, {"/c.txt", 0}, {"/d.txt", 2}}) {
      q_.Enqueue(MakeTask(path, status));
    }
    q_.Items[1]->Cancel = [this] { ++cancels_; };
  }
  std::vector<std::string> Paths() {
    base::MutexLock lock(&q_.mu);
    std::vector<std::string> out;
    for (const auto& t : q_.Items) out.push_back(t->Path);
    return out;
  }
  bool Stored(const std::string& name) { return fs::exists(store_.DocumentPath("queue", name)); }

  ScratchHome scratch_;
  Store store_{scratch_.cache() + "/zolanfs"};
  ItemQueue q_{store_};
  int cancels_ = 0;
};

TEST_F(QueueTest, ExistsDequeueIsRun) {
  base::MutexLock lock(&q_.mu);
  for (auto [path, want] : {std::pair{"/a.txt", true}, {"/A.txt", false}, {"/a", false}, {"/c.txt", true}}) {
    EXPECT_EQ(q_.Exists(path), want) << path;
  }
  EXPECT_EQ(q_.Dequeue()->Path, "/a.txt");
  EXPECT_EQ(q_.Dequeue()->Status, 2);  // left as it was
  q_.Items[0]->Status = 3;
  EXPECT_EQ(q_.Dequeue()->Path, "/d.txt");
  q_.Items[3]->Status = 6;
  EXPECT_EQ(q_.Dequeue(), nullptr);

  struct Case {
    std::vector<int64_t> statuses;
    int64_t limit;
    bool want;
  } cases[] = {
      {{3, 3, 5}, 3, true}, {{3, 3, 3}, 3, false}, {{}, 3, true}, {{3}, 1, false}, {{0, 2, 4, 6}, 1, true},
  };
  for (const auto& c : cases) {
    q_.New();
    for (size_t i = 0; i < c.statuses.size(); ++i) {
      auto t = MakeTask("/" + std::to_string(i), c.statuses[i]);
      t->mu = &q_.mu;  // listed by hand: bound to this queue as Enqueue would
      q_.Items.push_back(t);
    }
    EXPECT_EQ(q_.IsRun(c.limit), c.want) << ::testing::PrintToString(c.statuses);
  }
}

// A task handed over at the path of another whose upload may still sit
// there under that name waits for it: the service would put its content into
// the other's entry before that one was placed.
TEST_F(QueueTest, AnUploadWaitsForAnotherStillAtItsPath) {
  struct Case {
    int64_t status;        // of the earlier task at the same path
    const char* uploaded;  // its uploaded content, not placed
    bool waits;
  } cases[] = {
      {kTaskUploading, "", true},  {kTaskCancelled, "", true}, {kTaskFailed, "fid", true},
      {kTaskFailed, "", false},    {kTaskWaiting, "", false},
  };
  for (const auto& c : cases) {
    base::MutexLock lock(&q_.mu);
    q_.New();
    for (const auto& t : {MakeTask("/.git/config.lock", c.status), MakeTask("/.git/config.lock", kTaskWaiting)}) {
      t->mu = &q_.mu;  // listed by hand: two tasks of one path, as a rename in between leaves them
      q_.Items.push_back(t);
    }
    q_.Items[0]->UploadedFid = c.uploaded;
    const TaskPtr want = c.waits ? nullptr : c.status == kTaskWaiting ? q_.Items[0] : q_.Items[1];
    EXPECT_EQ(q_.Dequeue(), want) << c.status << c.uploaded;
    if (c.waits) EXPECT_EQ(q_.Startable(3), 0) << c.status << c.uploaded;
  }
}

TEST_F(QueueTest, UpdateStatusAndDelete) {
  struct Case {
    const char* op;
    const char* path;
    std::vector<std::string> listed;  // afterwards
    std::vector<std::string> stored;  // document names afterwards
    int cancels;
    int64_t b_status;
  } cases[] = {
      {"update", "/a.txt", {"/b.txt", "/c.txt", "/d.txt"}, {"b", "c", "d"}, 0, 3},
      {"update", "/b.txt", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "c", "d"}, 1, 5},
      {"update", "/c.txt", {"/a.txt", "/b.txt", "/d.txt"}, {"a", "b", "d"}, 0, 3},
      {"update", "/nope", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "b", "c", "d"}, 0, 3},
      {"delete", "/b.txt", {"/a.txt", "/c.txt", "/d.txt"}, {"a", "c", "d"}, 0, 3},
      // Not listed: the document of the same name stays.
      {"delete", "/elsewhere/a.txt", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "b", "c", "d"}, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    Fill();
    TaskPtr b;
    {
      base::MutexLock lock(&q_.mu);
      b = q_.Items[1];
      if (std::string(c.op) == "update") q_.UpdateStatus(c.path);
      else q_.Delete(c.path);
    }
    EXPECT_EQ(Paths(), c.listed);
    for (auto name : {"a", "b", "c", "d"}) {
      bool want = std::find(c.stored.begin(), c.stored.end(), name) != c.stored.end();
      EXPECT_EQ(Stored(name), want) << name;
    }
    EXPECT_EQ(cancels_, c.cancels);
    EXPECT_EQ(b->Status, c.b_status);
  }
}

TEST_F(QueueTest, EndUploadKeepsAFailedTasksDocumentAndMatchesByIdentity) {
  struct Case {
    int64_t status;
    bool listed;
    int64_t ask, want;
    bool stays_listed, doc_kept;
  } cases[] = {
      {3, true, 4, 4, false, false},  // done: unlisted with its document
      {3, true, 6, 6, true, true},    // failed: listed for Retry or Discard, its document kept
      {3, true, 2, 2, true, true},    // waits again
      {5, true, 6, 5, false, true},   // cancelled: its document is not removed twice
      {5, true, 4, 4, false, true},   // cancelled after its last part: done all the same
      {3, false, 2, 5, false, true},  // unlisted meanwhile (Clear): not listed again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.listed << " " << c.ask);
    Fill();
    base::MutexLock lock(&q_.mu);
    TaskPtr b = q_.Items[1];
    b->Status = c.status;
    if (!c.listed) q_.Items.erase(q_.Items.begin() + 1);
    EXPECT_EQ(q_.EndUpload(*b, c.ask), c.want);
    EXPECT_EQ(b->Status, c.want);
    EXPECT_EQ(q_.Exists("/b.txt"), c.stays_listed);
    EXPECT_FALSE(b->Cancel);
    EXPECT_EQ(Stored("b"), c.doc_kept);
    EXPECT_EQ(q_.Items.size(), c.stays_listed ? 4u : 3u);
  }
  // A newer task of the same path, listed once the old one was unlisted, stays.
  Fill();
  base::MutexLock lock(&q_.mu);
  TaskPtr old = q_.Items[1];
  q_.Items.erase(q_.Items.begin() + 1);
  q_.Enqueue(MakeTask("/b.txt", 2));
  EXPECT_EQ(q_.EndUpload(*old, kTaskDone), kTaskDone);
  EXPECT_TRUE(q_.Exists("/b.txt"));
  EXPECT_TRUE(Stored("b"));
}

TEST_F(QueueTest, UploadingTaskWithoutCancelHookIsStillMarked) {
  base::MutexLock lock(&q_.mu);
  q_.Items[1]->Cancel = nullptr;
  q_.UpdateStatus("/b.txt");
  EXPECT_EQ(q_.Items[1]->Status, 5);
}

TEST_F(QueueTest, EnqueueOfAListedPathChangesNothing) {
  const std::string before = ReadText(store_.DocumentPath("queue", "a"));
  auto again = MakeTask("/a.txt", 2);
  again->FileSize = 99;
  {
    base::MutexLock lock(&q_.mu);
    q_.Enqueue(again);
    EXPECT_EQ(q_.Items.size(), 4u);
    EXPECT_NE(q_.Items[0], again);
  }
  EXPECT_EQ(ReadText(store_.DocumentPath("queue", "a")), before);
}

TEST_F(QueueTest, RenamesAndMovesAreStoredAndSurviveARestart) {
  {
    base::MutexLock lock(&q_.mu);
    q_.ReName(q_.Items[0]->Attr, "new.txt");        // /a.txt, in place
    q_.Move(q_.Items[3]->Attr, "/x/d.txt", "t9");   // /d.txt, to folder t9
    q_.ReName(q_.Items[3]->Attr, "e.txt");          // then renamed there
    EXPECT_EQ(q_.CurrentPath(*q_.Items[0]), "/new.txt");
    EXPECT_EQ(q_.CurrentPath(*q_.Items[3]), "/x/e.txt");
    // The paths the drive shows now are the ones taken.
    EXPECT_TRUE(q_.Exists("/new.txt"));
    EXPECT_FALSE(q_.Exists("/a.txt"));
  }
  ItemQueue next{store_};  // the next run, on the same documents
  SetQueue(next);
  base::MutexLock lock(&next.mu);
  std::map<std::string, std::tuple<std::string, std::string>> got;
  for (const auto& t : next.Items) {
    next.Held(*t);
    got[t->Path] = {next.CurrentPath(*t), t->TargetDirId};
  }
  EXPECT_EQ(got["/a.txt"], std::make_tuple(std::string("/new.txt"), std::string()));
  EXPECT_EQ(got["/d.txt"], std::make_tuple(std::string("/x/e.txt"), std::string("t9")));
}

}  // namespace
}  // namespace task

namespace task {
namespace {

TEST(Init, MakesTheLogFolderAtStart) {
  ScratchHome scratch;
  const std::string folder = scratch.home() + "/.zofs";
  std::filesystem::remove_all(folder);
  Init();
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace task
