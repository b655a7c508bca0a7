/*
 * Runs the upload queue against real folders in a scratch home and compares what it lists in
 * memory with what it leaves on disk. A task goes in through Enqueue, becomes a JSON document in
 * the store's "queue" collection, and comes back through SetQueue or HoldStoredTasks. Documents
 * outlive the queue that wrote them, so a second ItemQueue over the same store plays the next run
 * of the program. Other tests check the document text itself, the making of the store's folder,
 * and console and log lines.
 */
#include "task/src_queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/console.h"
#include "conf/web_cnf.h"
#include "support/scratch.h"
#include "task/item_queue.h"
#include "task/upload_log.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::ScratchHome;
using testsupport::WriteText;

// The counter runs for the whole process, so no two tasks share a uniqueId, and a test has to read
// it from the task instead of expecting "u1". For a path without a slash, npos + 1 wraps to 0 and
// the whole path becomes the file name.
TaskPtr HandedOver(const std::string& path, const std::string& cache_file = "") {
  static int next_id = 0;
  auto t = std::make_shared<task::Task>();
  t->FormField["uniqueId"] = "u" + std::to_string(++next_id);
  t->Path = path;
  t->FileName = path.substr(path.find_last_of('/') + 1);
  t->FilePath = cache_file;
  // Fixed, whatever the cache file holds; the held-uploads test writes five-byte files ("one..")
  // that agree with it.
  t->FileSize = 5;
  t->Status = TaskStatus::kWaiting;
  return t;
}

// Member order matters: store_ takes its root from scratch_, and q_ is built over store_, so they
// are made in that order and destroyed in reverse. q_ is a pointer so that a test can swap in a
// fresh queue over the same documents.
class SrcQueueTest : public ::testing::Test {
 protected:
  void Enqueue(TaskPtr t) { q_->Enqueue(std::move(t)); }
  std::vector<std::string> Listed() {
    std::vector<std::string> out;
    for (const auto& t : q_->Listed()) out.push_back(t->Path);
    return out;
  }
  std::string Doc(const std::string& name) const { return store_.DocumentPath("queue", name); }
  std::string Zofs() const { return scratch_.state() + "/files"; }

  ScratchHome scratch_;
  Store store_{scratch_.cache() + "/zolanfs"};
  std::unique_ptr<ItemQueue> q_ = std::make_unique<ItemQueue>(store_);
};

// The cut is made at the last dot of the last path element, and a backslash separates elements
// too: "dir.d\\file" stays whole instead of becoming "dir". A name whose one dot comes first, like
// ".profile", leaves an empty document name.
TEST(DocName, DropsTheExtensionOnly) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"report.final.docx", "report.final"}, {"README", "README"}, {"a.", "a"},       {".profile", ""},
      {"archive.tar.gz", "archive.tar"},     {"dir.d\\file", "dir.d\\file"},           {"dir.d/x.y", "dir.d/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(DocName(c.in), c.want) << c.in;
}

TEST_F(SrcQueueTest, DocumentNamesOnDisk) {
  struct {
    const char* path;
    const char* stored;  // "" when nothing may be stored
  } cases[] = {
      {"/d/report.final.docx", "report.final.json"}, {"/d/README", "README.json"}, {"/d/a.", "a.json"},
      {"/d/.profile", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Clears the documents of the case before, so the count below is 0 or 1. The queue still lists
    // the earlier tasks in memory, which is why the newest is looked up with back().
    fs::remove_all(store_.root());
    Enqueue(HandedOver(c.path));
    EXPECT_EQ(Listed().back(), c.path);  // listed either way
    auto files = store_.List("queue");
    // For "/d/.profile" the listing itself fails: the store refuses an empty name before it makes
    // the folder, and a missing folder is an error that counts as 0 here.
    EXPECT_EQ(files.ok() ? files->size() : 0u, *c.stored ? 1u : 0u);
    if (*c.stored) EXPECT_TRUE(fs::exists(store_.CollectionDir("queue") + "/" + c.stored));
  }
}

TEST_F(SrcQueueTest, NamesThatShareADocumentNameEachKeepTheirOwn) {
  // a.txt and a.doc map to "a"; so does one name in two folders.
  auto txt = HandedOver("/x/a.txt"), doc = HandedOver("/x/a.doc"), other = HandedOver("/y/a.txt");
  // Forget finds its task by this record, so the task to be forgotten needs one.
  txt->Attr = std::make_shared<BzAttr>();
  for (const auto& t : {txt, doc, other}) Enqueue(t);
  // The first task to come gets the bare name "a"; the later ones get "a-" and their uniqueId, for
  // example "a-u7" for a task with id "u7".
  EXPECT_NE(ReadText(Doc("a")).find("\"/x/a.txt\""), std::string::npos);
  EXPECT_NE(ReadText(Doc("a-" + doc->FormField["uniqueId"])).find("\"/x/a.doc\""), std::string::npos);
  EXPECT_NE(ReadText(Doc("a-" + other->FormField["uniqueId"])).find("\"/y/a.txt\""), std::string::npos);

  // Each task removes only the document it wrote.
  q_->Forget(txt->Attr);
  EXPECT_FALSE(fs::exists(Doc("a")));
  EXPECT_TRUE(fs::exists(Doc("a-" + doc->FormField["uniqueId"])));

  // The next run counts and lists the two left.
  ItemQueue next{store_};
  // Counts the stored documents this queue has not taken up yet: two before SetQueue and none
  // after it.
  EXPECT_EQ(next.GetTaskSize(), 2);
  SetQueue(next);
  EXPECT_EQ(next.GetTaskSize(), 0);
  ASSERT_EQ(next.Listed().size(), 2u);
}

TEST_F(SrcQueueTest, DocumentFormKeepsTokensOutOfClearText) {
  auto t = HandedOver("/docs/plan.txt", Zofs() + "/c1");
  t->Attr = std::make_shared<zoapi::BzAttr>();
  t->Attr->FileName = "plan.txt";
  t->AccessToken = "access-secret";
  t->FormField = {{"accessToken", "form-secret"}, {"fileName", "plan.txt"}};
  t->ApiUrl = "https://up.example/u";
  Enqueue(t);

  const std::string doc = ReadText(Doc("plan"));
  // rfind with position 0 can match only at the start, so this checks how the document begins,
  // down to its tabs and line breaks.
  EXPECT_EQ(doc.rfind("{\n\t\"fileName\": \"plan.txt\",\n\t\"filePath\": ", 0), 0u) << doc;
  EXPECT_NE(doc.find("\n\t\"bzAttr\": {\n\t\t\"FileId\": \"\""), std::string::npos) << doc;
  EXPECT_EQ(doc.find("access-secret"), std::string::npos);
  EXPECT_EQ(doc.find("form-secret"), std::string::npos);
  auto j = model::Json::parse(doc);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Compares the order as well as the names, which works because model::Json walks keys in
  // document order; sorted keys would start with accessToken.
  EXPECT_EQ(keys, (std::vector<std::string>{"fileName", "filePath", "fileSize", "path", "upSize", "status", "bzAttr",
                                            "accessToken", "formField", "apiUrl"}));
  struct stat st{};
  ASSERT_EQ(stat(Doc("plan").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto back = ParseTaskDocument(doc);
  ASSERT_TRUE(back.ok());
  // Both copies of the token, the task's own and the one among the form fields, are hidden in the
  // text yet come back unchanged when it is parsed.
  EXPECT_EQ(back->AccessToken, "access-secret");
  EXPECT_EQ(back->FormField.at("accessToken"), "form-secret");
}

TEST(TaskDocument, TimesAtTheEdgeOfTheWrittenYearsStillReadBack) {
  // A document read at one start is written again and read at the next: a
  // time that read but did not write back would drop the task then.
  struct Case {
    // Times are written in UTC and held within years 0000 to 9999. Half past midnight at +01:00 on
    // the first day of year 0 falls in the year before, so it becomes that day's midnight; 23:00
    // at -02:00 on the last day of 9999 falls in year 10000, so it becomes the last nanosecond of
    // 9999. The third case is a plain conversion: 14:43 less 8 hours is 06:43.
    const char* stored;
    const char* written;
  } cases[] = {
      {"0000-01-01T00:30:00+01:00", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:00:00-02:00", "9999-12-31T23:59:59.999999999Z"},
      {"2023-05-09T14:43:33+08:00", "2023-05-09T06:43:33Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    const std::string doc = std::string(R"({"fileName":"a.txt","path":"/a.txt","status":2,"bzAttr":{"CreateTime":")") +
                            c.stored + R"("}})";
    auto first = ParseTaskDocument(doc);
    ASSERT_TRUE(first.ok()) << first.error().message();
    const std::string again = TaskDocument(*first);
    EXPECT_NE(again.find(c.written), std::string::npos) << again;
    auto second = ParseTaskDocument(again);
    ASSERT_TRUE(second.ok()) << second.error().message();
    EXPECT_EQ(second->Attr->CreateTime, first->Attr->CreateTime);
    // The second writing equals the first byte for byte, so further restarts do not shift the time
    // any more.
    EXPECT_EQ(TaskDocument(*second), again);
  }
}

// The brackets are balanced, so it is the depth of 1000 that is refused, and it comes back as an
// ordinary parse error.
TEST(TaskDocument, NestedTooDeepIsRefused) {
  auto t = ParseTaskDocument(R"({"fileName":"a.txt","formField":)" + std::string(1000, '[') +
                             std::string(1000, ']') + "}");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "JSON nested too deeply");
}

TEST_F(SrcQueueTest, SetQueueReloadsInNameOrderOnce) {
  auto a = HandedOver("/a.txt");
  a->FormField = {{"accessToken", "plain-token"}};
  a->AccessToken = "plain-token";
  // b.json written first; a hand-written a.json with plain tokens; a document
  // that does not parse; a left-over temporary copy of a.json.
  WriteText(Doc("b"), TaskDocument(*HandedOver("/b.txt")));
  // ToJson leaves the tokens readable, unlike TaskDocument, so this text stands for a document
  // written by hand.
  const std::string plain = model::ToJson(*a).dump(1, '\t');
  WriteText(Doc("a"), plain);
  WriteText(Doc("c"), "not json");
  WriteText(Doc("a") + ".tmp", plain);
  // a, b and c: a document counts before anyone has tried to parse it.
  EXPECT_EQ(q_->GetTaskSize(), 3);  // the left-over copy is no task

  SetQueue(*q_);
  // The second call must find both tasks listed already and add no copies.
  SetQueue(*q_);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/a.txt", "/b.txt"}));
  EXPECT_EQ(q_->GetTaskSize(), 1);  // only c is left unlisted
  EXPECT_EQ(ReadText(Doc("a")), plain);  // not rewritten
  // A token stored in the clear is taken as it stands, so both forms of document can be loaded.
  EXPECT_EQ(q_->Listed()[0]->AccessToken, "plain-token");
  EXPECT_EQ(q_->Listed()[0]->FormField.at("accessToken"), "plain-token");
  EXPECT_EQ(q_->StatusOf(*q_->Listed()[0]), TaskStatus::kWaiting);
}

// Building the store and the queue makes no folder, and the store's listing error for a missing
// one must turn into 0 here.
TEST_F(SrcQueueTest, GetTaskSizeWithoutFolderIsZero) {
  EXPECT_FALSE(fs::exists(store_.CollectionDir("queue")));
  EXPECT_EQ(q_->GetTaskSize(), 0);
}

TEST_F(SrcQueueTest, ClearRemovesCacheFilesOnlyInsideTheCacheFolder) {
  const std::string outside = scratch_.root() + "/outside";
  WriteText(outside + "/victim", "keep");
  WriteText(outside + "/dir/f", "keep");
  WriteText(Zofs() + "/c1", "cached");
  WriteText(Zofs() + "/sub/c2", "cached");
  WriteText(Zofs() + "/zoupload.log", "log");
  fs::create_directory_symlink(outside, Zofs() + "/linkdir");
  fs::create_symlink(outside + "/victim", Zofs() + "/linkfile");

  struct {
    std::string cache_file;
    std::string check;  // the path whose fate is checked
    // What matters is whether the path really lies inside the cache folder. For "/sub" the file in
    // it is checked, as a folder goes with its contents; "/linkdir/dir" starts inside but leads
    // out through a link, so it stays. The cache folder itself is never removed, with or without a
    // trailing slash, and the log in it shows that.
    bool removed;
  } cases[] = {
      {Zofs() + "/c1", Zofs() + "/c1", true},
      {Zofs() + "/sub", Zofs() + "/sub/c2", true},
      {outside + "/victim", outside + "/victim", false},
      {Zofs() + "/../outside/victim", outside + "/victim", false},
      {Zofs() + "/linkdir/dir", outside + "/dir/f", false},
      {Zofs() + "/linkfile", Zofs() + "/linkfile", true},  // the link goes, its target stays
      {Zofs(), Zofs() + "/zoupload.log", false},
      {Zofs() + "/", Zofs() + "/zoupload.log", false},
  };
  {
    // Stored by an earlier run.
    ItemQueue earlier{store_};
    int i = 0;
    for (const auto& c : cases) earlier.Enqueue(HandedOver("/f" + std::to_string(i++) + ".txt", c.cache_file));
  }
  // This run's uploads are never dropped with them.
  WriteText(Zofs() + "/mine", "mine");
  Enqueue(HandedOver("/mine.txt", Zofs() + "/mine"));
  Enqueue(HandedOver("/.profile"));  // listed, never stored
  // Just the earlier run's documents: /mine.txt is already listed by this queue, and /.profile has
  // no document.
  ASSERT_EQ(q_->GetTaskSize(), static_cast<int64_t>(std::size(cases)));

  q_->Clear();
  // symlink_status looks at the link itself. Following it would report a link as gone when merely
  // its target had been deleted.
  for (const auto& c : cases) EXPECT_EQ(!fs::exists(fs::symlink_status(c.check)), c.removed) << c.cache_file;
  EXPECT_EQ(ReadText(outside + "/victim"), "keep");
  EXPECT_EQ(ReadText(outside + "/dir/f"), "keep");
  EXPECT_EQ(q_->GetTaskSize(), 0);
  EXPECT_EQ(Listed(), (std::vector<std::string>{"/mine.txt", "/.profile"}));
  EXPECT_EQ(ReadText(Zofs() + "/mine"), "mine");
  EXPECT_TRUE(fs::exists(Doc("mine")));

  // Signing out drops everything, this run's too.
  q_->ClearAll();
  EXPECT_TRUE(Listed().empty());
  EXPECT_FALSE(fs::exists(Zofs() + "/mine"));
  EXPECT_FALSE(fs::exists(store_.CollectionDir("queue")));
}

// An earlier run's uploads, listed held so the drive shows their files, wait
// for the user: no worker takes them, the upload list does not show them, and
// they are still offered until resumed or dropped.
TEST_F(SrcQueueTest, HeldUploadsWaitForTheUsersWord) {
  for (bool resume : {true, false}) {
    SCOPED_TRACE(resume ? "resumed" : "dropped");
    fs::create_directories(Zofs());
    WriteText(Zofs() + "/s1", "one..");
    WriteText(Zofs() + "/s2", "two..");
    {
      ItemQueue earlier{store_};
      earlier.Enqueue(HandedOver("/one.txt", Zofs() + "/s1"));
      earlier.Enqueue(HandedOver("/two.txt", Zofs() + "/s2"));
    }
    HoldStoredTasks(*q_);
    HoldStoredTasks(*q_);  // listed once
    EXPECT_EQ(Listed(), (std::vector<std::string>{"/one.txt", "/two.txt"}));
    // Held tasks are listed and still counted, unlike those SetQueue takes up, so the user can
    // still be asked about them.
    EXPECT_EQ(q_->GetTaskSize(), 2);
    EXPECT_EQ(q_->NextToStart(), nullptr);
    EXPECT_TRUE(q_->Entries().empty());
    // Queued includes held tasks, while Entries, the upload list, leaves them out.
    EXPECT_EQ(q_->Queued().size(), 2u);
    if (resume) {
      // Releases the two held tasks instead of listing them again, so Entries shows two and not
      // four.
      SetQueue(*q_);
      EXPECT_EQ(q_->GetTaskSize(), 0);
      // NextToStart looks without taking, so asking again below gives the same task.
      ASSERT_NE(q_->NextToStart(), nullptr);
      EXPECT_EQ(q_->NextToStart()->Path, "/one.txt");
      EXPECT_EQ(q_->Entries().size(), 2u);
      q_ = std::make_unique<ItemQueue>(store_);
      // The dropped round then starts with no tasks and no documents, and its uploads get the bare
      // names that Doc("one") looks for.
      for (const char* doc : {"one", "two"}) fs::remove(Doc(doc));
    } else {
      q_->Clear();
      EXPECT_TRUE(Listed().empty());
      EXPECT_EQ(q_->GetTaskSize(), 0);
      EXPECT_FALSE(fs::exists(Zofs() + "/s1"));
      EXPECT_FALSE(fs::exists(Doc("one")));
    }
  }
}

TEST_F(SrcQueueTest, MissingDocumentIsReportedOnStandardOutput) {
  ::testing::internal::CaptureStdout();
  DelSrcQueue(store_, "x");
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  // Two line breaks: the store's message ends with one, and the console line adds its own.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Error Unable to find file or directory named queue/x\n\n");
}

TEST_F(SrcQueueTest, NewSrcDbMakesTheFolderOrSaysWhy) {
  auto db = NewSrcDb(scratch_.cache() + "/new/zolanfs");
  struct stat st{};
  ASSERT_EQ(stat(db->root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A plain file where a parent folder is needed makes mkdir fail whatever rights the test runs
  // with.
  WriteText(scratch_.root() + "/file", "");
  ::testing::internal::CaptureStdout();
  auto blocked = NewSrcDb(scratch_.root() + "/file/zolanfs");
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("Error mkdir ", 0), 0u);
  // A store comes back even when its folder could not be made, so callers get an object and the
  // reason on the console.
  EXPECT_NE(blocked, nullptr);
}

TEST_F(SrcQueueTest, LogitWritesTaskLines) {
  fs::create_directories(Zofs());
  // Opens the log again now that this test's folder exists; the Flush below must come before the
  // file is read.
  ReopenUploadLog();
  logit("rename(id:%s, newName:%s) %s <<%0.2f>>", "7", "b.txt", "OK", 1.5);
  UploadLog()->Flush();
  EXPECT_NE(ReadText(UploadLogPath()).find(" level=info msg=\"[task] rename(id:7, newName:b.txt) OK <<1.50>>\"\n"),
            std::string::npos)
      << ReadText(UploadLogPath());
}

}  // namespace
}  // namespace task
