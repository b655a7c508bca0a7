#include "task/item_queue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <tuple>

#include "support/scratch.h"
#include "task/src_queue.h"
#include "task/store.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::ScratchHome;
using enum TaskStatus;

TaskPtr MakeTask(const std::string& path, TaskStatus status) {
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
    Fresh();
    for (auto [path, status] :
         {std::pair{"/a.txt", kWaiting}, {"/b.txt", kUploading}, {"/c.txt", kLocal}, {"/d.txt", kWaiting}}) {
      q_->Enqueue(MakeTask(path, status));
    }
    Item(1)->Cancel = [this] { ++cancels_; };
  }
  // An empty queue on the same store.
  void Fresh() { q_ = std::make_unique<ItemQueue>(store_); }
  // The listed task at `i` (no worker runs here: its fields are set directly).
  TaskPtr Item(size_t i) { return q_->Listed().at(i); }
  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    for (const auto& t : q_->Listed()) out.push_back(t->Path);
    return out;
  }
  // The drive path of the live task `t` now (Queued); empty when not queued.
  std::string Now(const TaskPtr& t) {
    for (const auto& [at, q] : q_->Queued())
      if (q == t) return at;
    return "";
  }
  bool Stored(const std::string& name) { return fs::exists(store_.DocumentPath("queue", name)); }

  ScratchHome scratch_;
  Store store_{scratch_.cache() + "/zolanfs"};
  std::unique_ptr<ItemQueue> q_;
  int cancels_ = 0;
};

TEST_F(QueueTest, ExistsNextToStartIsRun) {
  for (auto [path, want] : {std::pair{"/a.txt", true}, {"/A.txt", false}, {"/a", false}, {"/c.txt", true}}) {
    EXPECT_EQ(q_->Exists(path), want) << path;
  }
  EXPECT_EQ(q_->NextToStart()->Path, "/a.txt");
  EXPECT_EQ(q_->StatusOf(*q_->NextToStart()), kWaiting);  // left as it was
  Item(0)->Status = kUploading;
  EXPECT_EQ(q_->NextToStart()->Path, "/d.txt");
  Item(3)->Status = kFailed;
  EXPECT_EQ(q_->NextToStart(), nullptr);

  struct Case {
    std::vector<TaskStatus> statuses;
    int64_t limit;
    bool want;
  } cases[] = {
      {{kUploading, kUploading, kCancelled}, 3, true},
      {{kUploading, kUploading, kUploading}, 3, false},
      {{}, 3, true},
      {{kUploading}, 1, false},
      {{kLocal, kWaiting, kDone, kFailed}, 1, true},
  };
  for (const auto& c : cases) {
    Fresh();
    for (size_t i = 0; i < c.statuses.size(); ++i) q_->Enqueue(MakeTask("/" + std::to_string(i), c.statuses[i]));
    EXPECT_EQ(q_->IsRun(c.limit), c.want) << ::testing::PrintToString(c.statuses);
  }
}

// A task handed over at the path of another whose upload may still sit
// there under that name waits for it: the service would put its content into
// the other's entry before that one was placed.
TEST_F(QueueTest, AnUploadWaitsForAnotherStillAtItsPath) {
  struct Case {
    TaskStatus status;     // of the earlier task at the same path
    const char* uploaded;  // its uploaded content, not placed
    bool waits;
  } cases[] = {
      {kUploading, "", true}, {kCancelled, "", true}, {kFailed, "fid", true},
      {kFailed, "", false},   {kWaiting, "", false},
  };
  for (const auto& c : cases) {
    Fresh();
    // Two tasks of one path, as a rename in between leaves them: the first
    // was renamed before the second was handed over.
    const TaskPtr first = MakeTask("/.git/config.lock", kWaiting);
    const TaskPtr second = MakeTask("/.git/config.lock", kWaiting);
    q_->Enqueue(first);
    ASSERT_TRUE(q_->RenameIfPending(first->Attr, "config"));
    q_->Enqueue(second);
    ASSERT_EQ(q_->Listed().size(), 2u);
    first->Status = c.status;
    first->UploadedFid = c.uploaded;
    const TaskPtr want = c.waits ? nullptr : c.status == kWaiting ? first : second;
    EXPECT_EQ(q_->NextToStart(), want) << c.status << c.uploaded;
    if (c.waits) EXPECT_EQ(q_->Startable(3), 0) << c.status << c.uploaded;
  }
}

// The user deleted a file (Forget; ForgetDeleted also drops what an earlier
// run stored for the path).
TEST_F(QueueTest, ForgetDropsOrCancelsTheDeletedFilesTasks) {
  struct Case {
    const char* op;
    const char* path;
    std::vector<std::string> listed;  // afterwards
    std::vector<std::string> stored;  // document names afterwards
    int cancels;
    TaskStatus b_status;
  } cases[] = {
      {"forget", "/a.txt", {"/b.txt", "/c.txt", "/d.txt"}, {"b", "c", "d"}, 0, kUploading},
      {"forget", "/b.txt", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "c", "d"}, 1, kCancelled},
      {"forget", "/c.txt", {"/a.txt", "/b.txt", "/d.txt"}, {"a", "b", "d"}, 0, kUploading},
      {"forget", "/nope", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "b", "c", "d"}, 0, kUploading},
      {"deleted", "/b.txt", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "c", "d"}, 1, kCancelled},
      // Not listed: the document of the same name, a listed task's, stays.
      {"deleted", "/elsewhere/a.txt", {"/a.txt", "/b.txt", "/c.txt", "/d.txt"}, {"a", "b", "c", "d"}, 0, kUploading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.path);
    Fill();
    const TaskPtr b = Item(1);
    std::shared_ptr<BzAttr> attr = std::make_shared<BzAttr>();  // a file with no task
    bool queued = false;
    for (const auto& t : q_->Listed()) {
      if (t->Path == c.path) attr = t->Attr, queued = true;
    }
    if (std::string(c.op) == "forget") {
      q_->Forget(attr);
    } else {
      const std::string path = c.path;
      EXPECT_EQ(q_->ForgetDeleted(attr, path, path.substr(path.find_last_of('/') + 1)), queued);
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

// A worker's record of its task once the queue has unlisted it, its document
// left behind.
TaskPtr UnlistedCopy(ItemQueue& q, const TaskPtr& listed, Store& store) {
  auto copy = std::make_shared<Task>(*listed);
  const std::string doc = ReadText(store.DocumentPath("queue", DocName(listed->FileName)));
  q.EndUpload(*listed, kDone);  // unlisted, its document removed …
  EXPECT_TRUE(store.Write("queue", DocName(listed->FileName), doc).ok());  // … and there again
  return copy;
}

TEST_F(QueueTest, EndUploadKeepsAFailedTasksDocumentAndMatchesByIdentity) {
  struct Case {
    TaskStatus status;
    bool listed;
    TaskStatus ask, want;
    bool stays_listed, doc_kept;
  } cases[] = {
      {kUploading, true, kDone, kDone, false, false},  // done: unlisted with its document
      {kUploading, true, kFailed, kFailed, true, true},    // failed: listed for Retry or Discard, its document kept
      {kUploading, true, kWaiting, kWaiting, true, true},  // waits again
      {kCancelled, true, kFailed, kCancelled, false, true},  // cancelled: its document is not removed twice
      {kCancelled, true, kDone, kDone, false, true},  // cancelled after its last part: done all the same
      {kUploading, false, kWaiting, kCancelled, false, true},  // unlisted meanwhile (Clear): not listed again
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.status << " " << c.listed << " " << c.ask);
    Fill();
    TaskPtr b = c.listed ? Item(1) : UnlistedCopy(*q_, Item(1), store_);
    b->Status = c.status;
    EXPECT_EQ(q_->EndUpload(*b, c.ask), c.want);
    EXPECT_EQ(b->Status, c.want);
    EXPECT_EQ(q_->Exists("/b.txt"), c.stays_listed);
    EXPECT_FALSE(b->Cancel);
    EXPECT_EQ(Stored("b"), c.doc_kept);
    EXPECT_EQ(q_->Listed().size(), c.stays_listed ? 4u : 3u);
  }
  // A newer task of the same path, listed once the old one was unlisted, stays.
  Fill();
  TaskPtr old = UnlistedCopy(*q_, Item(1), store_);
  q_->Enqueue(MakeTask("/b.txt", kWaiting));
  EXPECT_EQ(q_->EndUpload(*old, kDone), kDone);
  EXPECT_TRUE(q_->Exists("/b.txt"));
  EXPECT_TRUE(Stored("b"));
}

TEST_F(QueueTest, UploadingTaskWithoutCancelHookIsStillMarked) {
  Item(1)->Cancel = nullptr;
  q_->Forget(Item(1)->Attr);
  EXPECT_EQ(Item(1)->Status, kCancelled);
}

TEST_F(QueueTest, EnqueueOfAListedPathChangesNothing) {
  const std::string before = ReadText(store_.DocumentPath("queue", "a"));
  auto again = MakeTask("/a.txt", kWaiting);
  again->FileSize = 99;
  q_->Enqueue(again);
  EXPECT_EQ(q_->Listed().size(), 4u);
  EXPECT_NE(Item(0), again);
  EXPECT_EQ(ReadText(store_.DocumentPath("queue", "a")), before);
}

TEST_F(QueueTest, RenamesAndMovesAreStoredAndSurviveARestart) {
  ASSERT_TRUE(q_->RenameIfPending(Item(0)->Attr, "new.txt"));       // /a.txt, in place
  ASSERT_TRUE(q_->MoveIfPending(Item(3)->Attr, "/x/d.txt", "t9"));  // /d.txt, to folder t9
  ASSERT_TRUE(q_->RenameIfPending(Item(3)->Attr, "e.txt"));         // then renamed there
  EXPECT_EQ(Now(Item(0)), "/new.txt");
  EXPECT_EQ(Now(Item(3)), "/x/e.txt");
  // The paths the drive shows now are the ones taken.
  EXPECT_TRUE(q_->Exists("/new.txt"));
  EXPECT_FALSE(q_->Exists("/a.txt"));
  ItemQueue next{store_};  // the next run, on the same documents
  SetQueue(next);
  std::map<std::string, std::tuple<std::string, std::string>> got;
  for (const auto& [at, t] : next.Queued()) got[t->Path] = {at, t->TargetDirId};
  EXPECT_EQ(got["/a.txt"], std::make_tuple(std::string("/new.txt"), std::string()));
  EXPECT_EQ(got["/d.txt"], std::make_tuple(std::string("/x/e.txt"), std::string("t9")));
}

}  // namespace
}  // namespace task

namespace task {
namespace {

TEST(Init, MakesTheLogFolderAtStart) {
  ScratchHome scratch;
  const std::string folder = scratch.state() + "/files";
  std::filesystem::remove_all(folder);
  Init();
  ASSERT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
}

}  // namespace
}  // namespace task
