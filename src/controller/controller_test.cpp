#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "cache/content_cache.h"
#include "controller/form.h"
#include "controller/page.h"
#include "controller/reply.h"
#include "controller/user.h"
#include "state/state_db.h"
#include "support/scratch.h"
#include "task/conflicts.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "zoapi/reach.h"

namespace controller {
namespace {

TEST(ParseFormInt, SignsBasesAndJunk) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"604799", 604799}, {"+12", 12},     {"-2", -2},          {"0x1F", 31},  {"0X1f", 31}, {"-0x10", -16},
      {"017", 15},        {"0", 0},        {"00", 0},           {"08", 0},     {"0x", 0},    {"abc", 0},
      {"", 0},            {"-", 0},        {"12abc", 0},        {" 1", 0},     {"1.5", 0},   {"0b1", 0},
      {"9223372036854775807", INT64_MAX},  {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFormInt(c.text), c.value) << c.text;
}

TEST(Envelope, MemberOrderAndDefaults) {
  EXPECT_EQ(model::Dump(model::ToJson(getResp())),
            R"({"STATUS":"200","MSG":"success","LOGID":"","RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":null}})");
  EXPECT_EQ(model::Dump(model::ToJson(NotLoggedIn())),
            R"({"STATUS":"401","MSG":"Unauthorized","LOGID":"","RSP":{"RSP_CODE":"401","RSP_DESC":"","DATA":null}})");
}

TEST(FolderOf, ForwardSlashesAndRoot) {
  EXPECT_EQ(FolderOf("/a.txt"), "/");
  EXPECT_EQ(FolderOf("\\a.txt"), "/");
  EXPECT_EQ(FolderOf("/x/y/f.txt"), "/x/y");
  EXPECT_EQ(FolderOf("\\x\\y\\f.txt"), "/x/y");
}

std::vector<task::Task> Tasks(int n) {
  std::vector<task::Task> tasks;
  for (int i = 0; i < n; ++i) {
    task::Task t;
    t.FileName = "f" + std::to_string(i);
    t.Status = task::TaskStatus::kWaiting;
    tasks.push_back(t);
  }
  return tasks;
}

// The names listed, or "null".
std::string Listed(const model::Json& data) {
  if (data["list"].is_null()) return "null";
  std::string out;
  for (const auto& e : data["list"]) out += (out.empty() ? "" : ",") + e["fileName"].get<std::string>();
  return out;
}

TEST(UploadListData, Paging) {
  struct Case {
    int tasks;
    const char* page;
    int64_t cur_page;
    const char* listed;
  } cases[] = {
      {25, "", 1, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {25, "1", 1, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {25, "3", 3, "f20,f21,f22,f23,f24"},
      {25, "4", 4, "null"},
      {25, "0", 0, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {25, "-2", -2, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {25, "x", 0, "f0,f1,f2,f3,f4,f5,f6,f7,f8,f9"},
      {25, "0x2", 2, "f10,f11,f12,f13,f14,f15,f16,f17,f18,f19"},
      {10, "2", 2, "null"},
      {7, "5", 5, "f0,f1,f2,f3,f4,f5,f6"},
      {7, "-1", -1, "f0,f1,f2,f3,f4,f5,f6"},
  };
  for (const auto& c : cases) {
    model::Json data = UploadListData(Tasks(c.tasks), c.page);
    EXPECT_EQ(data["curPage"], c.cur_page) << c.tasks << " page " << c.page;
    EXPECT_EQ(data["total"], c.tasks) << c.tasks << " page " << c.page;
    EXPECT_EQ(Listed(data), c.listed) << c.tasks << " page " << c.page;
  }
  EXPECT_EQ(model::Dump(UploadListData({}, "3")), R"({"curPage":0,"list":[],"total":0})");
  EXPECT_EQ(model::Dump(UploadListData(Tasks(1), "")["list"][0]),
            R"({"fileName":"f0","fileSize":0,"path":"","upSize":0,"status":2})");
}

TEST(DriveInfoData, OfflineOnlyWhileOffline) {
  struct Case {
    std::optional<OfflineState> offline;
    const char* json;
  } cases[] = {
      {std::nullopt, "null"},
      {OfflineState{1767621720000, 3}, R"({"since":1767621720000,"waiting":3})"},
      {OfflineState{1767621720000, 0}, R"({"since":1767621720000,"waiting":0})"},
  };
  for (const auto& c : cases) {
    model::Json data = DriveInfoData("X:", true, "/drives", true, {}, c.offline, nullptr);
    EXPECT_EQ(model::Dump(data["offline"]), c.json);
    EXPECT_EQ(data["mounted"], true) << c.json;
  }
}

// A drive's cache holding a kept content (10 bytes), one an open file reads (5)
// and one read before (20), with two kept folders.
class CacheReplies : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = state::StateDb::Open(scratch_.home() + "/account.db", nullptr);
    ASSERT_TRUE(db.ok());
    db_ = std::move(*db);
    cache_ = std::make_unique<cache::ContentCache>(*db_, scratch_.cache() + "/content", 1 << 30, nullptr);
    cache_->Put("kept", 10, 1, std::string(10, 'k'));
    cache_->Put("open", 5, 1, std::string(5, 'o'));
    cache_->Put("read", 20, 1, std::string(20, 'r'));
    cache_->SetKept({"kept"});
    cache_->Use("open");
    ASSERT_TRUE(cache_->SetKeptFolder("/photos/2024", true).ok());
    ASSERT_TRUE(cache_->SetKeptFolder("/docs", true).ok());
  }
  std::string Shown() {
    return model::Dump(DriveInfoData("X:", true, "/drives", true, {}, std::nullopt, cache_.get())["cache"]);
  }

  testsupport::ScratchHome scratch_;
  std::unique_ptr<state::StateDb> db_;
  std::unique_ptr<cache::ContentCache> cache_;  // closed before the database
};

const char kNotMounted[] = R"({"STATUS":"200","MSG":"The drive is not mounted.","LOGID":"",)"
                           R"("RSP":{"RSP_CODE":"1005","RSP_DESC":"","DATA":null}})";

TEST_F(CacheReplies, DriveInfoShowsTheCacheOnlyWhileThereIsOne) {
  EXPECT_EQ(model::Dump(DriveInfoData("", false, "/drives", true, {}, std::nullopt, nullptr)["cache"]), "null");
  EXPECT_EQ(Shown(), R"({"used":35,"budget":1073741824,"kept":10,"contents":3,)"
                     R"("keptFolders":["/docs","/photos/2024"]})");
}

TEST_F(CacheReplies, ClearFreesWhatNoOpenFileOrKeptFolderHolds) {
  EXPECT_EQ(model::Dump(model::ToJson(ClearCacheReply(nullptr))), kNotMounted);
  EXPECT_EQ(model::Dump(model::ToJson(ClearCacheReply(cache_.get()))),
            R"({"STATUS":"200","MSG":"success","LOGID":"","RSP":{"RSP_CODE":"0000","RSP_DESC":"",)"
            R"("DATA":{"freed":20}}})");
  EXPECT_EQ(Shown(), R"({"used":15,"budget":1073741824,"kept":10,"contents":2,)"
                     R"("keptFolders":["/docs","/photos/2024"]})");
  EXPECT_EQ(ClearCacheReply(cache_.get()).Rsp.Data, model::Json({{"freed", 0}}));
}

TEST_F(CacheReplies, StopKeepingDropsOnlyTheNamedFolder) {
  const std::string ok = R"({"STATUS":"200","MSG":"success","LOGID":"",)"
                         R"("RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"ok":true}}})";
  const std::string bad = R"({"STATUS":"400","MSG":"Bad Request","LOGID":"",)"
                          R"("RSP":{"RSP_CODE":"400","RSP_DESC":"","DATA":null}})";
  struct Case {
    bool mounted;
    const char* path;
    const std::string& reply;
    const char* kept;
  } cases[] = {
      {false, "/docs", kNotMounted, R"(["/docs","/photos/2024"])"},
      {true, "", bad, R"(["/docs","/photos/2024"])"},
      {true, "docs", bad, R"(["/docs","/photos/2024"])"},
      {true, "/photos", ok, R"(["/docs","/photos/2024"])"},  // only the folder named
      {true, "/docs", ok, R"(["/photos/2024"])"},
      {true, "/docs", ok, R"(["/photos/2024"])"},  // no longer kept: nothing to do
      {true, "/photos/2024", ok, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(model::Dump(model::ToJson(StopKeepingReply(c.mounted ? cache_.get() : nullptr, c.path))), c.reply);
    EXPECT_EQ(model::Dump(model::Json(cache_->KeptFolders())), c.kept);
  }
}

TEST(UploadQueueData, EveryEntryWithItsFolder) {
  task::ItemQueue::Entry waiting{"u1", "a.txt", "/docs/a.txt", 10, 0, task::TaskStatus::kWaiting, "", "", false};
  task::ItemQueue::Entry failed{"u2", "b.bin", "\\x\\y\\b.bin", 20, 20, task::TaskStatus::kFailed, "0k/s",
                                "HTTP 500", true, "Service error (HTTP 500)", 1700000030};
  task::ItemQueue::Entry refused{"u3", "c.bin", "/c.bin", 5, 0, task::TaskStatus::kFailed, "", "read c.bin: gone",
                                 false, "The copy on this computer could not be read", 0, false};
  task::ItemQueue::Entry running{"u4", "d.bin", "/d.bin", 5, 2, task::TaskStatus::kUploading, "1.50KB", "", false,
                                 "", 0, true, 1536};
  EXPECT_EQ(model::Dump(UploadQueueData({waiting, failed, refused, running})),
            R"({"list":[)"
            R"({"id":"u1","fileName":"a.txt","path":"/docs","fileSize":10,"upSize":0,"status":2,)"
            R"("speed":"","error":"","placing":false,"rate":0},)"
            R"({"id":"u2","fileName":"b.bin","path":"/x/y","fileSize":20,"upSize":20,"status":6,)"
            R"j("speed":"0k/s","error":"HTTP 500","placing":true,"rate":0,"reason":"Service error (HTTP 500)",)j"
            R"("safe":true,"nextTry":1700000030},)"
            R"({"id":"u3","fileName":"c.bin","path":"/","fileSize":5,"upSize":0,"status":6,)"
            R"("speed":"","error":"read c.bin: gone","placing":false,"rate":0,)"
            R"("reason":"The copy on this computer could not be read","safe":false},)"
            R"({"id":"u4","fileName":"d.bin","path":"/","fileSize":5,"upSize":2,"status":3,)"
            R"("speed":"1.50KB","error":"","placing":false,"rate":1536}],)"
            R"("total":4})");
  EXPECT_EQ(model::Dump(UploadQueueData({})), R"({"list":[],"total":0})");
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A queue of a waiting, an uploading and two failed uploads, each with its document.
class FailedUploadTest : public ::testing::Test {
 protected:
  void SetUp() override { Fill(); }
  void Fill() {
    std::filesystem::remove_all(store_.root());
    q_ = std::make_unique<task::ItemQueue>(store_);
    using S = task::TaskStatus;
    for (auto [id, status] :
         {std::pair{"w", S::kWaiting}, {"u", S::kUploading}, {"f1", S::kFailed}, {"f2", S::kFailed}}) {
      auto t = std::make_shared<task::Task>();
      t->Path = std::string("/") + id + ".txt";
      t->FileName = std::string(id) + ".txt";
      t->Status = status;
      t->FormField["uniqueId"] = id;
      q_->Enqueue(t);
    }
  }
  // "id:status" of every listed upload, in order, with the status as the UI gets it.
  std::string Listed() {
    std::string out;
    for (const auto& e : q_->Entries())
      out += (out.empty() ? "" : ",") + e.id + ":" + std::to_string(static_cast<int64_t>(e.status));
    return out;
  }

  testsupport::ScratchHome scratch_;
  task::Store store_{scratch_.cache() + "/zolanfs"};
  std::unique_ptr<task::ItemQueue> q_;
};

TEST_F(FailedUploadTest, RetryAndDiscardActOnlyOnFailedUploads) {
  const std::string ok = R"({"STATUS":"200","MSG":"success","LOGID":"",)"
                         R"("RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"ok":true}}})";
  const std::string unknown = R"({"STATUS":"200","MSG":"No failed upload with that id.","LOGID":"",)"
                              R"("RSP":{"RSP_CODE":"1004","RSP_DESC":"","DATA":null}})";
  const std::string bad = R"({"STATUS":"400","MSG":"Bad Request","LOGID":"",)"
                          R"("RSP":{"RSP_CODE":"400","RSP_DESC":"","DATA":null}})";
  const std::string before = "w:2,u:3,f1:6,f2:6";
  struct Case {
    FailedUpload action;
    const char* id;
    const std::string& reply;
    const char* listed;
  } cases[] = {
      {FailedUpload::kRetry, "f1", ok, "w:2,u:3,f1:2,f2:6"},
      {FailedUpload::kDiscard, "f2", ok, "w:2,u:3,f1:6"},
      {FailedUpload::kRetry, "w", unknown, before.c_str()},
      {FailedUpload::kRetry, "u", unknown, before.c_str()},
      {FailedUpload::kDiscard, "w", unknown, before.c_str()},
      {FailedUpload::kDiscard, "u", unknown, before.c_str()},
      {FailedUpload::kDiscard, "F1", unknown, before.c_str()},
      {FailedUpload::kRetry, "", bad, before.c_str()},
      {FailedUpload::kDiscard, "", bad, before.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action == FailedUpload::kRetry ? "retry " : "discard ") + c.id);
    Fill();
    EXPECT_EQ(model::Dump(model::ToJson(ActOnFailedUpload(*q_, c.id, c.action))), c.reply);
    EXPECT_EQ(Listed(), c.listed);
  }
  // A retried upload is no longer failed: a second retry or a discard finds nothing.
  Fill();
  ASSERT_EQ(ActOnFailedUpload(*q_, "f1", FailedUpload::kRetry).Rsp.RspCode, "0000");
  EXPECT_EQ(ActOnFailedUpload(*q_, "f1", FailedUpload::kRetry).Rsp.RspCode, "1004");
  EXPECT_EQ(ActOnFailedUpload(*q_, "f1", FailedUpload::kDiscard).Rsp.RspCode, "1004");
  EXPECT_EQ(Listed(), "w:2,u:3,f1:2,f2:6");
}

TEST_F(FailedUploadTest, OfflineCountsEveryUnfinishedUpload) {
  zoapi::Reach reach;
  reach.SetProbe([] { return false; });
  reach.SetBackoff(std::chrono::hours(1), std::chrono::hours(1));
  EXPECT_FALSE(OfflineNow(reach, *q_));

  const int64_t before = NowMs();
  reach.Unreachable("test");
  const auto offline = OfflineNow(reach, *q_);
  ASSERT_TRUE(offline);
  EXPECT_GE(offline->sinceMs, before);
  EXPECT_LE(offline->sinceMs, NowMs());
  EXPECT_EQ(offline->waiting, 4);  // waiting, uploading and both failed
  ASSERT_EQ(ActOnFailedUpload(*q_, "f2", FailedUpload::kDiscard).Rsp.RspCode, "0000");
  EXPECT_EQ(OfflineNow(reach, *q_)->waiting, 3);
}

// Conflicts recorded in a scratch store the way the uploads record them.
class ConflictReplies : public ::testing::Test {
 protected:
  std::string Record(const char* path, const char* kept_as, int64_t at, const char* kind) {
    auto r = task::RecordConflict(*store_, {"", path, kept_as, at, kind});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->id : "";
  }
  // The paths still recorded, oldest first.
  std::string Listed() {
    std::string out;
    for (const auto& r : task::ListConflicts(*store_)) out += (out.empty() ? "" : ",") + r.path;
    return out;
  }

  testsupport::ScratchHome scratch_;
  std::unique_ptr<task::Store> store_ = task::NewSrcDb(scratch_.cache() + "/zolanfs");
};

TEST_F(ConflictReplies, ListsEveryConflictOldestFirstWithTheDrivesSlashes) {
  EXPECT_EQ(model::Dump(ConflictsData(task::ListConflicts(*store_))), R"({"conflicts":[]})");
  const std::string later = Record("/docs/report.txt", "/docs/report (conflict 2026-12-17 10-04-05).txt",
                                   1797500645, "changed");
  const std::string earlier = Record("\\x\\notes.md", "", 1797400000, "empty");
  EXPECT_EQ(model::Dump(ConflictsData(task::ListConflicts(*store_))),
            R"({"conflicts":[)"
            R"({"id":")" + earlier + R"(","path":"/x/notes.md","keptAs":"","at":1797400000,"kind":"empty"},)"
            R"({"id":")" + later + R"(","path":"/docs/report.txt",)"
            R"("keptAs":"/docs/report (conflict 2026-12-17 10-04-05).txt","at":1797500645,"kind":"changed"}]})");
}

TEST_F(ConflictReplies, DismissDropsOnlyTheNamedConflict) {
  const std::string a = Record("/a.txt", "/a (conflict 2026-12-17 10-04-05).txt", 100, "changed");
  const std::string b = Record("/b.txt", "/b (conflict 2026-12-17 10-04-06).txt", 200, "changed");
  const std::string c = Record("/c.txt", "", 300, "empty");
  const std::string ok = R"({"STATUS":"200","MSG":"success","LOGID":"",)"
                         R"("RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"ok":true}}})";
  const std::string unknown = R"({"STATUS":"200","MSG":"No conflict with that id.","LOGID":"",)"
                              R"("RSP":{"RSP_CODE":"1004","RSP_DESC":"","DATA":null}})";
  const std::string bad = R"({"STATUS":"400","MSG":"Bad Request","LOGID":"",)"
                          R"("RSP":{"RSP_CODE":"400","RSP_DESC":"","DATA":null}})";
  struct Case {
    std::string id;
    const std::string& reply;
    const char* listed;
  } cases[] = {
      {b, ok, "/a.txt,/c.txt"},
      {b, unknown, "/a.txt,/c.txt"},  // already dismissed
      {"", bad, "/a.txt,/c.txt"},
      {"no-such-id", unknown, "/a.txt,/c.txt"},
      {"../queue/" + a, unknown, "/a.txt,/c.txt"},  // only a recorded id names a document
      {c, ok, "/a.txt"},
      {a, ok, ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.id);
    EXPECT_EQ(model::Dump(model::ToJson(DismissConflictReply(*store_, t.id))), t.reply);
    EXPECT_EQ(Listed(), t.listed);
  }
}

TEST(RenderPage, TemplateActions) {
  struct Case {
    const char* source;
    PageResult::Outcome outcome;
    const char* text;
  } cases[] = {
      {"<p>plain</p>", PageResult::kOk, "<p>plain</p>"},
      {"<p>{{/* note */}}a{{ . }}b</p>", PageResult::kOk, "<p>ab</p>"},
      {"<p>{{.Name</p>", PageResult::kInvalid, ""},
      {"<p>\n{{.Name}}</p>", PageResult::kExecuteError,
       "template: index.html:2: {{.Name}} names nothing the page is given"},
      {"<meta content=\"{{ .SignInUrl }}\">", PageResult::kOk,
       "<meta content=\"https://x/login?a=1&amp;b=&#34;&lt;&gt;&#39;\">"},
      {"{{if .SignInUrl}}", PageResult::kExecuteError,
       "template: index.html:1: {{if .SignInUrl}} names nothing the page is given"},
  };
  for (const auto& c : cases) {
    PageResult r = RenderPage("index.html", c.source, {{"SignInUrl", "https://x/login?a=1&b=\"<>'"}});
    EXPECT_EQ(r.outcome, c.outcome) << c.source;
    EXPECT_EQ(r.text, c.text) << c.source;
  }
}

}  // namespace
}  // namespace controller
