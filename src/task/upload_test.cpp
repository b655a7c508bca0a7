// The upload workers: the part rules and texts on their own, and whole
// uploads against the emulator over TLS (retries with injected sleeps).
#include "task/upload.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#include <regex>
#include <set>

#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "task/conflicts.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "task/upload_log.h"
#include "wire/client.h"
#include "wire/envelope.h"
#include "wire/http.h"
#include "zoapi/zolan.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testsupport::ReadText;
using testsupport::WriteText;

TEST(FormatFileSize, PicksTheUnitByMagnitude) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0.00B"},           {-5, "-5.00B"},           {1023, "1023.00B"},          {1024, "1.00KB"},
      {1536, "1.50KB"},       {1048575, "1024.00KB"},   {1048576, "1.00MB"},         {1073741824, "1.00GB"},
      {int64_t{1} << 40, "1.00TB"}, {int64_t{1} << 50, "1.00EB"}, {int64_t{1} << 60, "1024.00EB"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatFileSize(v), want) << v;
}

TEST(CheckPartReply, OnlyTheHostsOwnYesCounts) {
  struct Case {
    long status;
    const char* body;
    bool last;
    base::ErrorKind want;  // kOther: success
  } cases[] = {
      {200, R"({"code":"0000","data":{"fid":"f1"},"msg":""})", true, base::ErrorKind::kOther},
      {200, R"({"code":"0000","data":{"fid":""},"msg":""})", false, base::ErrorKind::kOther},
      {200, R"({"code":"0000","data":{"fid":""},"msg":""})", true, base::ErrorKind::kBadReply},
      {200, R"({"code":"0000"})", true, base::ErrorKind::kBadReply},
      {200, R"({"code":"1000","data":{"fid":"f1"},"msg":"busy"})", true, base::ErrorKind::kRefused},
      {200, R"({"data":{"fid":"f1"}})", true, base::ErrorKind::kBadReply},
      {200, "<html>ok</html>", false, base::ErrorKind::kBadReply},
      {200, R"({"code":"1001","msg":"token"})", false, base::ErrorKind::kRefusedToken},
      {401, R"({"code":"0000"})", false, base::ErrorKind::kRefusedToken},
      {500, R"({"code":"0000","data":{"fid":"f1"}})", true, base::ErrorKind::kHttpStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    model::UploadResp reply;
    reply.Data.Fid = "earlier";
    base::Status st = CheckPartReply(c.status, c.body, c.last, reply);
    if (c.want == base::ErrorKind::kOther) {
      EXPECT_TRUE(st.ok()) << st.error().message();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().kind(), c.want) << st.error().message();
      EXPECT_EQ(reply.Data.Fid, "earlier");  // a failed reply leaves the record alone
    }
  }
  model::UploadResp reply;
  EXPECT_EQ(CheckPartReply(500, "", false, reply).error().message(), "resp status: 500 ");
}

TEST(MultipartBody, FilePartFirstWithEscapedNameAndFreshBoundary) {
  const std::string b1 = NewBoundary(), b2 = NewBoundary();
  EXPECT_TRUE(std::regex_match(b1, std::regex("[0-9a-f]{60}"))) << b1;
  EXPECT_NE(b1, b2);
  const std::string body =
      MultipartHead("BND", "a\"b\\c.txt") + "xyz" + MultipartTail("BND", {{"k1", "v1"}, {"k2", ""}});
  EXPECT_EQ(body,
            "--BND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\\\"b\\\\c.txt\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\nxyz\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"k1\"\r\n\r\nv1\r\n"
            "--BND\r\nContent-Disposition: form-data; name=\"k2\"\r\n\r\n\r\n"
            "--BND--\r\n");
}

using testsupport::Sha256Hex;

std::string Bytes(int64_t n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>((i * 131 + i / 7) % 251);
  return s;
}

// A running emulator, a queue of our own, a scratch home whose write-cache folder
// holds the cached files, and a worker environment with recorded sleeps.
class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(zofs_);
    ReopenUploadLog();
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    SetToken(emu_->Session()["access_token"]);
    dir_id_ = emu_->MakeDir("/up")["id"];
    env_.queue = &q_;
    env_.token = [this] {
      std::lock_guard<std::mutex> lock(token_mu_);
      return token_;
    };
    env_.sleep = [this](int64_t s) {
      sleeps_.push_back(s);
      if (on_sleep_) on_sleep_();
    };
    env_.now = [] { return int64_t{1700000000}; };
    env_ = env_.Completed();
  }
  void TearDown() override { zoapi::CloseIdleConnections(); }

  void SetToken(std::string token) {
    std::lock_guard<std::mutex> lock(token_mu_);
    token_ = std::move(token);
  }

  // Hands a file over as the drive does: cached file, form fields, document.
  // `recorded` is the size the task announces (the file's own by default).
  TaskPtr Hand(const std::string& name, const std::string& content, int64_t recorded = -1,
               std::string cache_path = "") {
    if (cache_path.empty()) cache_path = zofs_ + "/" + name;
    WriteText(cache_path, content);
    const int64_t size = recorded < 0 ? static_cast<int64_t>(content.size()) : recorded;
    model::FileInfo info{.SpaceType = "0", .DirectoryId = dir_id_, .FileType = "5", .BatchNo = "123",
                         .FileName = name, .FileSize = std::to_string(size)};
    const std::string token = env_.token();
    auto t = std::make_shared<Task>();
    t->FileName = name;
    t->FilePath = cache_path;
    t->FileSize = size;
    t->Path = dir_path_ + "/" + name;
    t->Status = TaskStatus::kWaiting;
    t->Attr = std::make_shared<BzAttr>();
    t->Attr->SetDownLoadUrl("https://old");
    t->FormField = {{"partSize", ""},
                    {"partIndex", ""},
                    {"channel", zoapi::kChannel},
                    {"uniqueId", UniqueId()},
                    {"accessToken", token},
                    {"fileName", name},
                    {"fileSize", std::to_string(size)},
                    {"totalPart", std::to_string((size + kPartSize - 1) / kPartSize)},
                    {"fileInfo", zoapi::GenParams(*zoapi::ParamJson(info), zoapi::GetAESKey(token))}};
    t->ApiUrl = emu_->info().upload;
    q_.Enqueue(t);
    return t;
  }

  std::string UniqueId() {
    std::string n = std::to_string(++ids_);
    return "00000000-0000-0000-0000-" + std::string(12 - n.size(), '0') + n;
  }

  void Run() { run(env_, std::make_shared<Context>()); }
  TaskStatus Status(const TaskPtr& t) { return q_.StatusOf(*t); }
  bool Listed(const TaskPtr& t) {
    const std::vector<TaskPtr> listed = q_.Listed();
    return std::find(listed.begin(), listed.end(), t) != listed.end();
  }
  bool Stored(const TaskPtr& t) { return fs::exists(store_.DocumentPath(kQueueCollection, DocName(t->FileName))); }
  int64_t Uploads() { return emu_->Requests().value("upload", int64_t{0}); }
  json Entry(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e;
    return json();
  }
  std::string Log() {
    UploadLog()->Flush();
    return ReadText(UploadLogPath());  // the log folder, not the written files beside it
  }
  // Done: on the service byte for byte, unlisted, document and cached file gone.
  void ExpectDone(const TaskPtr& t, const std::string& content) {
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    json e = Entry(t->Path);
    ASSERT_FALSE(e.is_null());
    EXPECT_EQ(e["sha256"], Sha256Hex(content));
    EXPECT_EQ(t->Attr->Fid, e["fid"]);
    EXPECT_EQ(t->Attr->GetDownLoadUrl(), "");
    EXPECT_FALSE(Listed(t));
    EXPECT_FALSE(Stored(t));
    EXPECT_FALSE(fs::exists(t->FilePath));
  }
  // Failed: nothing on the service, listed for Retry or Discard, its file and
  // document kept.
  void ExpectFailedAndKept(const TaskPtr& t) {
    EXPECT_EQ(Status(t), TaskStatus::kFailed);
    EXPECT_TRUE(Entry(t->Path).is_null());
    EXPECT_TRUE(Listed(t));
    EXPECT_TRUE(Stored(t));
    EXPECT_TRUE(fs::exists(t->FilePath));
  }

  testsupport::ScratchHome home_;
  const std::string zofs_ = home_.state() + "/files";
  Store store_{home_.cache() + "/zolanfs"};
  ItemQueue q_{store_};
  std::unique_ptr<testsupport::Emulator> emu_;
  std::mutex token_mu_;
  std::string token_;
  std::string dir_id_;
  std::string dir_path_ = "/up";  // the folder of dir_id_
  Env env_;
  std::vector<int64_t> sleeps_;
  std::function<void()> on_sleep_;
  int ids_ = 0;
};

TEST_F(WorkerTest, UploadsEveryPartByteExact) {
  const std::pair<int64_t, int64_t> cases[] = {{1, 1}, {kPartSize, 1}, {kPartSize + 1, 2}};
  int64_t sent = 0;
  for (const auto& [size, parts] : cases) {
    SCOPED_TRACE(size);
    const std::string content = Bytes(size);
    TaskPtr t = Hand("f" + std::to_string(size) + ".bin", content);
    Run();
    ExpectDone(t, content);
    sent += parts;
    EXPECT_EQ(Uploads(), sent);
    Task copy = q_.LogCopy(*t);
    EXPECT_EQ(copy.Ratio, "100%");
    EXPECT_EQ(copy.UpSize, size);
  }
  EXPECT_TRUE(sleeps_.empty());
  const std::string log = Log();
  EXPECT_NE(log.find("upload  (f8388609.bin,slice:2, index: 2, num: 1): OK"), std::string::npos) << log;
  EXPECT_NE(log.find("[work] Start task: {FileName:f1.bin"), std::string::npos);
  EXPECT_NE(log.find("[work] End task fileName: f1.bin, 上传大小: 1byte, 耗时: 0s"), std::string::npos);
  EXPECT_EQ(log.find(env_.token()), std::string::npos);  // no token in the log
}

// An upload left by an earlier run carries the address of its day: each
// attempt goes to the address of now.
TEST_F(WorkerTest, AnAttemptGoesToTheCurrentUploadAddress) {
  const std::string content = Bytes(100);
  TaskPtr t = Hand("resumed.bin", content);
  t->ApiUrl = "https://127.0.0.1:1/gone";
  zoapi::SetUploadUrl(emu_->info().upload);
  Run();
  zoapi::SetUploadUrl("");
  ExpectDone(t, content);
}

// Before an upload takes its name, the service's file there is compared with
// the content this version started from: another device's save is kept and
// this version goes beside it. Each case starts from /up/<name> holding "old".
TEST_F(WorkerTest, AFileSavedElsewhereMeanwhileKeepsItsNameAndOursGoesBesideIt) {
  enum Base { kSeen, kNewHere, kUnrecorded };
  struct Case {
    const char* name;
    Base base;
    const char* elsewhere;  // the other device's change before the upload: "edit", "delete" or ""
    int64_t size;           // of our version
    int64_t failed;         // attempts that fail (HTTP 500); the other device saves during each wait after one
    bool conflict;
  } cases[] = {
      {"same.txt", kSeen, "", 10, 0, false},        // nobody else changed it: replaced
      {"edited.txt", kSeen, "edit", 10, 0, true},   // changed elsewhere: kept beside
      {"deleted.txt", kSeen, "delete", 10, 0, false},  // deleted elsewhere: ours under the name
      {"taken.txt", kNewHere, "", 10, 0, true},     // a new file whose name was taken
      {"legacy.txt", kUnrecorded, "edit", 10, 0, false},  // an older task: replaces, as it did
      {"midway.bin", kSeen, "", kPartSize + 3, 1, true},   // saved while ours was sent
      {"retried.txt", kSeen, "", 10, 2, true},       // saved while our only part waited for its retry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/up/") + c.name;
    json seeded = emu_->PutFile(path, "old");
    if (std::string(c.elsewhere) == "edit") emu_->PutFile(path, "theirs");
    if (std::string(c.elsewhere) == "delete") emu_->Remove(seeded["id"]);
    const std::string ours = Bytes(c.size);
    TaskPtr t = Hand(c.name, ours);
    t->HasBase = c.base != kUnrecorded;
    t->BaseFid = c.base == kSeen ? seeded["fid"].get<std::string>() : "";
    if (c.failed > 0) {
      // The first part fails; during the pause before its retry the other
      // device saves.
      emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", c.failed}});
      on_sleep_ = [&] { emu_->PutFile(path, "theirs"); };
    }
    Run();
    on_sleep_ = nullptr;
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    std::vector<json> beside;
    for (const auto& e : emu_->Tree()) {
      const std::string p = e["path"];
      if (p != path && p.rfind(path.substr(0, path.rfind('.')) + " (conflict ", 0) == 0) beside.push_back(e);
    }
    const std::vector<ConflictRecord> records = ListConflicts(store_);
    if (c.conflict) {
      ASSERT_EQ(beside.size(), 1u);
      EXPECT_EQ(Entry(path)["sha256"], Sha256Hex(c.base == kNewHere ? "old" : "theirs"));
      EXPECT_EQ(beside[0]["sha256"], Sha256Hex(ours));
      const std::string stem = std::string(c.name).substr(0, std::string(c.name).rfind('.'));
      const std::string ext = std::string(c.name).substr(std::string(c.name).rfind('.'));
      EXPECT_TRUE(std::regex_match(beside[0]["path"].get<std::string>(),
                                   std::regex("/up/" + stem + R"( \(conflict \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\))" +
                                              "\\" + ext)))
          << beside[0]["path"];
      ASSERT_FALSE(records.empty());
      EXPECT_EQ(records.back().path, path);
      EXPECT_EQ(records.back().keptAs, beside[0]["path"]);
      EXPECT_NE(Log().find("another device saved " + std::string(c.name)), std::string::npos);
      for (const auto& r : records) ASSERT_TRUE(DismissConflict(store_, r.id).ok());
    } else {
      EXPECT_TRUE(beside.empty());
      EXPECT_EQ(Entry(path)["sha256"], Sha256Hex(ours));
      EXPECT_TRUE(records.empty());
    }
    if (c.failed > 0) EXPECT_EQ(q_.LogCopy(*t).UpSize, c.size);  // a restart counted its parts once
  }
}

// A new file at a name that holds what this program uploaded (the user
// removed that file, or renamed another over it, before its entry went) is
// no other device's save: it replaces it.
TEST_F(WorkerTest, ANameHoldingOurOwnUploadIsNoConflict) {
  TaskPtr first = Hand("again.txt", "first");
  Run();
  ASSERT_EQ(Status(first), TaskStatus::kDone);
  TaskPtr second = Hand("again.txt", "second");  // another file (its own record), new here
  second->HasBase = true;
  Run();
  EXPECT_EQ(Status(second), TaskStatus::kDone);
  EXPECT_EQ(Entry("/up/again.txt")["sha256"], Sha256Hex("second"));
  EXPECT_TRUE(ListConflicts(store_).empty());
  for (const auto& e : emu_->Tree()) EXPECT_EQ(e["path"].get<std::string>().find("again (conflict"), std::string::npos);
}

// The service made the file but the reply to the last part was cut off: the
// retry finds our own upload at the name (or at the conflict name it went
// under) and takes it, with no second upload and no conflict of its own.
// A file of our size with other content there is another device's save.
TEST_F(WorkerTest, AnUploadWhoseReplyWasLostIsRecognisedByItsContent) {
  zoapi::Drive.SetAccessToken(env_.token());  // the client's download path
  struct Case {
    const char* name;
    int64_t size;
    bool editedBefore;  // another device saved it before our upload: ours goes beside
    bool savedAfter;    // another device saves content of our size during the wait after the cut
    int64_t uploads;    // part requests
    bool conflict;
  } cases[] = {
      {"lost.txt", 10, false, false, 1, false},
      {"lost.bin", kPartSize + 3, false, false, 2, false},
      {"beside.txt", 10, true, false, 1, true},
      {"same-size.txt", 10, false, true, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = std::string("/up/") + c.name;
    const std::string ours = Bytes(c.size), theirs = "0123456789";
    json seeded = emu_->PutFile(path, "old");
    if (c.editedBefore) emu_->PutFile(path, theirs);
    TaskPtr t = Hand(c.name, ours);
    t->HasBase = true;
    t->BaseFid = seeded["fid"];
    if (c.size > kPartSize) emu_->Fault({{"target", "upload"}, {"kind", "delay"}, {"value", 0}});  // the first part
    emu_->Fault({{"target", "upload"}, {"kind", "cut"}, {"value", 5}});
    if (c.savedAfter) on_sleep_ = [&] { emu_->PutFile(path, theirs); };
    const int64_t before = Uploads();
    Run();
    on_sleep_ = nullptr;
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    EXPECT_EQ(Uploads() - before, c.uploads);
    std::vector<json> beside;
    for (const auto& e : emu_->Tree()) {
      const std::string p = e["path"];
      if (p.rfind(path.substr(0, path.rfind('.')) + " (conflict ", 0) == 0) beside.push_back(e);
    }
    const std::vector<ConflictRecord> records = ListConflicts(store_);
    if (c.conflict) {
      EXPECT_EQ(Entry(path)["sha256"], Sha256Hex(theirs));
      ASSERT_EQ(beside.size(), 1u);
      EXPECT_EQ(beside[0]["sha256"], Sha256Hex(ours));
      EXPECT_EQ(t->Attr->Fid, beside[0]["fid"]);
      EXPECT_EQ(records.size(), 1u);
    } else {
      EXPECT_EQ(Entry(path)["sha256"], Sha256Hex(ours));
      EXPECT_EQ(t->Attr->Fid, Entry(path)["fid"]);
      EXPECT_TRUE(beside.empty());
      EXPECT_TRUE(records.empty());
    }
    for (const auto& r : records) ASSERT_TRUE(DismissConflict(store_, r.id).ok());
  }
}

// Files queued into a folder another device then deleted: the service
// refuses the upload (or the move into it), so the folder's path is made
// again (only the levels that are missing; one made again elsewhere
// meanwhile is used) and the file goes there.
TEST_F(WorkerTest, AnUploadIntoAFolderDeletedElsewhereMakesItAgain) {
  struct Case {
    const char* name;
    const char* dir;      // the upload's folder
    const char* moveTo;   // the folder the file was moved into in the drive meanwhile (null: none)
    const char* removed;  // what the other device deleted
    bool madeAgain;       // and then made the folder the file ends in again
  } cases[] = {
      {"a.txt", "/gone", nullptr, "/gone", false},
      {"b.txt", "/deep/er", nullptr, "/deep", false},
      {"c.txt", "/back", nullptr, "/back", true},
      {"d.txt", "/here", "/away/sub", "/away", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dir_path_ = c.dir;
    dir_id_ = emu_->MakeDir(c.dir)["id"];
    const std::string content = Bytes(20) + c.name;
    TaskPtr t = Hand(c.name, content);
    const std::string endsIn = c.moveTo ? c.moveTo : c.dir;
    if (c.moveTo) q_.MoveIfPending(t->Attr, endsIn + "/" + c.name, emu_->MakeDir(c.moveTo)["id"]);
    emu_->Remove(Entry(c.removed)["id"]);
    if (c.madeAgain) emu_->MakeDir(endsIn);
    Run();
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    EXPECT_EQ(Entry(endsIn + "/" + c.name)["sha256"], Sha256Hex(content));
    int folders = 0;
    for (const auto& e : emu_->Tree()) folders += e["path"] == endsIn;
    EXPECT_EQ(folders, 1);
  }
  EXPECT_NE(Log().find("folder /gone/ was deleted elsewhere; it is made again"), std::string::npos) << Log();
  EXPECT_NE(Log().find("/gone/a.txt: its folder was deleted elsewhere; the file is uploaded into the folder made again"),
            std::string::npos);
}

TEST(ConflictName, MarksBeforeTheLastDotAndStaysFreeAndShort) {
  const std::time_t when = 1700000000;
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
  const std::string s = stamp;
  const std::pair<std::string, std::string> cases[] = {
      {"report.txt", "report (conflict " + s + ").txt"},
      {"archive.tar.gz", "archive.tar (conflict " + s + ").gz"},
      {"Makefile", "Makefile (conflict " + s + ")"},
      {".profile", ".profile (conflict " + s + ")"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ConflictName(name, when), want);
  // Taken names get a number inside the brackets.
  std::set<std::string> taken{"a (conflict " + s + ").txt", "a (conflict " + s + " 2).txt"};
  EXPECT_EQ(ConflictName("a.txt", when, [&](const std::string& n) { return taken.count(n) > 0; }),
            "a (conflict " + s + " 3).txt");
  // A long name is shortened to 255 bytes, never inside a character.
  std::string longName;
  for (int i = 0; i < 120; ++i) longName += "\xc3\xa9";  // é
  const std::string cut = ConflictName(longName + ".txt", when);
  EXPECT_LE(cut.size(), 255u);
  EXPECT_EQ(cut.substr(cut.size() - 4), ".txt");
  const std::string stem = cut.substr(0, cut.find(" (conflict "));
  EXPECT_EQ(stem.size() % 2, 0u);
}

TEST_F(WorkerTest, RetriesAfterFiveThenTenSecondsThenFailsKeepingTheData) {
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 1}});
  const std::string content = Bytes(100);
  TaskPtr t = Hand("once.bin", content);
  Run();
  ExpectDone(t, content);
  EXPECT_EQ(sleeps_, std::vector<int64_t>{5});
  EXPECT_NE(Log().find("upload  (once.bin,slice:1, index: 1, num: 100): resp status: 500 \""), std::string::npos);

  sleeps_.clear();
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 3}});
  TaskPtr f = Hand("thrice.bin", content);
  Run();
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 10}));
  ExpectFailedAndKept(f);

  // Retried, it waits and uploads from its kept file.
  ASSERT_TRUE(q_.Retry(FieldOf(f->FormField, "uniqueId")));
  EXPECT_EQ(Status(f), TaskStatus::kWaiting);
  Run();
  EXPECT_EQ(Status(f), TaskStatus::kDone);
  EXPECT_EQ(Entry("/up/thrice.bin")["sha256"], Sha256Hex(content));
  EXPECT_FALSE(fs::exists(f->FilePath));
}

// A failure that may go away is tried again by the scheduler's rounds once
// its wait is over, holding no worker meanwhile, until it lands: no Retry.
TEST_F(WorkerTest, AServiceErrorIsTriedAgainByItselfUntilItLands) {
  std::atomic<int64_t> clock{1700000000};
  env_.now = [&] { return clock.load(); };
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 1000}});
  const std::string content = Bytes(kPartSize + 100);
  TaskPtr t = Hand("again.bin", content);
  Scheduler s(env_, std::chrono::hours(1));  // a round only when the test calls Tick
  auto round = [&] {
    s.Tick();
    s.WaitIdle();
  };
  round();
  ExpectFailedAndKept(t);
  EXPECT_EQ(Uploads(), kMaxFailures);
  int64_t next = q_.Entries().at(0).nextTry;
  EXPECT_EQ(next, clock + 30);
  for (int64_t wait : {60, 120}) {
    SCOPED_TRACE(wait);
    const int64_t before = Uploads();
    clock = next - 1;
    round();
    EXPECT_EQ(Uploads(), before);  // not yet
    EXPECT_EQ(q_.Running(), 0);
    clock = next;
    round();
    EXPECT_EQ(Uploads(), before + kMaxFailures);
    ExpectFailedAndKept(t);
    const ItemQueue::Entry row = q_.Entries().at(0);
    EXPECT_EQ(row.reason, "Service error (HTTP 500)");
    EXPECT_EQ(row.upSize, 0);  // what the failed attempts sent is not counted
    next = row.nextTry;
    EXPECT_EQ(next, clock + wait);
  }
  EXPECT_NE(Log().find("/up/again.bin failed (resp status: 500 ); next try at 2023-11-14T22:"), std::string::npos)
      << Log();
  emu_->ClearFaults();
  clock = next;
  round();
  ExpectDone(t, content);
}

// A refusal that will not change waits for the user's word, however long.
TEST_F(WorkerTest, ARefusalThatWillNotChangeIsNotTriedAgain) {
  std::atomic<int64_t> clock{1700000000};
  env_.now = [&] { return clock.load(); };
  const struct {
    json fault;
    const char* reason;
  } cases[] = {
      {{{"target", "upload"}, {"kind", "code"}, {"value", "1000"}, {"count", 3}},
       "The service refused it (code 1000: 请求参数错误)"},
      {{{"target", "upload"}, {"kind", "status"}, {"value", 413}, {"count", 3}}, "The file is too big for the service"},
  };
  Scheduler s(env_, std::chrono::hours(1));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    emu_->Fault(c.fault);
    TaskPtr t = Hand(std::string("refused-") + std::to_string(Uploads()) + ".bin", Bytes(10));
    s.Tick();
    s.WaitIdle();
    ExpectFailedAndKept(t);
    const int64_t before = Uploads();
    const ItemQueue::Entry row = q_.Entries().back();
    EXPECT_EQ(row.reason, c.reason);
    EXPECT_EQ(row.nextTry, 0);
    clock += 86400;
    s.Tick();
    s.WaitIdle();
    EXPECT_EQ(Uploads(), before);
    EXPECT_EQ(Status(t), TaskStatus::kFailed);
  }
}

// The row moves while a part is on its way, not only once the service took it.
TEST_F(WorkerTest, ProgressMovesBeforeThePartEnds) {
  const std::string content = Bytes(1 << 20);
  TaskPtr t = Hand("slow.bin", content);
  // The host has the part but answers only when the test lets it.
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}, {"count", 1}});
  std::thread worker([&] { Run(); });
  ItemQueue::Entry seen;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        const auto rows = q_.Entries();
        if (rows.empty() || rows[0].upSize == 0) return false;
        seen = rows[0];
        return true;
      },
      std::chrono::seconds(60)));
  emu_->Release();
  worker.join();
  EXPECT_EQ(seen.status, TaskStatus::kUploading);
  EXPECT_EQ(seen.upSize, seen.fileSize);  // every byte is out, none confirmed yet
  ExpectDone(t, content);
}

TEST_F(WorkerTest, AnErrorCodeUnderStatus200IsNeverDone) {
  emu_->Fault({{"target", "upload"}, {"kind", "code"}, {"value", "1000"}, {"count", 3}});
  TaskPtr t = Hand("code.bin", Bytes(10));
  Run();
  EXPECT_EQ(Uploads(), 3);
  ExpectFailedAndKept(t);
  EXPECT_EQ(t->Attr->Fid, "");
}

TEST_F(WorkerTest, ARefusedTokenWaitsForTheNextSession) {
  const std::string content = Bytes(kPartSize + 5);
  TaskPtr t = Hand("session.bin", content);
  emu_->Expire();
  Run();
  EXPECT_EQ(Status(t), TaskStatus::kWaiting);  // not a failed try
  EXPECT_TRUE(Listed(t));
  EXPECT_TRUE(sleeps_.empty());

  SetToken(emu_->Session()["access_token"]);
  Run();
  ExpectDone(t, content);
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(WorkerTest, AFileUnlikeItsTaskIsNeitherSentNorRemoved) {
  fs::create_directories(home_.root() + "/elsewhere");
  fs::create_symlink(home_.root() + "/elsewhere/target.bin", zofs_ + "/link.bin");
  struct Case {
    const char* name;
    int64_t size, recorded;
    std::string path;
  } cases[] = {
      {"short.bin", 10, 11, ""},
      {"long.bin", 12, 11, ""},
      {"outside.bin", 10, 10, home_.root() + "/elsewhere/outside.bin"},
      {"up.bin", 10, 10, zofs_ + "/../up.bin"},
      {"link.bin", 10, 10, zofs_ + "/link.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TaskPtr t = Hand(c.name, Bytes(c.size), c.recorded, c.path);
    Run();
    ExpectFailedAndKept(t);
  }
  EXPECT_EQ(Uploads(), 0);
  TaskPtr gone = Hand("gone.bin", Bytes(3));
  fs::remove(gone->FilePath);
  Run();
  EXPECT_EQ(Status(gone), TaskStatus::kFailed);
  EXPECT_TRUE(Stored(gone));
}

TEST_F(WorkerTest, DeletingTheFileCancelsAndDropsItsData) {
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 1}});
  TaskPtr t = Hand("gone.bin", Bytes(20));
  on_sleep_ = [&] { q_.Forget(t->Attr); };
  Run();
  EXPECT_EQ(Status(t), TaskStatus::kCancelled);
  EXPECT_EQ(Uploads(), 1);  // the cancelled context sends nothing more
  EXPECT_FALSE(Listed(t));
  EXPECT_FALSE(Stored(t));
  EXPECT_FALSE(fs::exists(t->FilePath));
}

// The service makes the file once it has the last part, whatever becomes of
// the reply: a cancellation while that part was on its way cut the reply off
// and left the file on the service, at its old name or after its deletion.
TEST_F(WorkerTest, ACancellationDuringTheLastPartLetsItEndThenPlacesOrDeletes) {
  struct Case {
    const char* name;
    std::function<void(const TaskPtr&)> change;  // while the last part is on its way
    const char* ends_at;                         // nullptr: nowhere
  } cases[] = {
      {"s.bin",
       [&](const TaskPtr& t) {
         q_.Supersede(t->Attr, t->Path, t->FileName);  // written again...
         q_.RenameIfPending(t->Attr, "s2.bin");                 // ...and renamed
       },
       "/up/s2.bin"},
      {"d.bin", [&](const TaskPtr& t) { q_.Forget(t->Attr); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Bytes(20);
    TaskPtr t = Hand(c.name, content);
    // Some 2 s between the part's arrival and the file's making.
    emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 500}, {"count", 1}});
    const int64_t before = Uploads();
    std::thread worker([&] { Run(); });
    EXPECT_TRUE(testsupport::Eventually([&] { return Uploads() == before + 1; }));
    const auto made = std::chrono::steady_clock::now() + std::chrono::milliseconds(3500);
    c.change(t);
    worker.join();
    std::this_thread::sleep_until(made);  // a cut-off worker ends before the file is made
    EXPECT_TRUE(Entry(std::string("/up/") + c.name).is_null());
    if (c.ends_at) EXPECT_EQ(Entry(c.ends_at)["sha256"], Sha256Hex(content));
    EXPECT_FALSE(Listed(t));
    EXPECT_FALSE(Stored(t));
    EXPECT_FALSE(fs::exists(t->FilePath));
  }
}

TEST_F(WorkerTest, SchedulerStartsNoFourthUploadAndWarnsEveryTenthTick) {
  std::vector<TaskPtr> running;
  for (int i = 0; i < 3; ++i) {
    running.push_back(Hand("r" + std::to_string(i) + ".bin", Bytes(1)));
    q_.SetStatus(*running.back(), TaskStatus::kUploading);
  }
  TaskPtr waiting = Hand("w.bin", Bytes(1));
  Scheduler s(env_);
  for (int i = 0; i < 20; ++i) s.Tick();
  s.WaitIdle();
  EXPECT_EQ(Status(waiting), TaskStatus::kWaiting);
  const std::string log = Log();
  size_t warnings = 0;
  for (size_t at = 0; (at = log.find("All [3] go routine is busy.....", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 2u);
  EXPECT_NE(log.find("level=warning"), std::string::npos);

  q_.SetStatus(*running[0], TaskStatus::kDone);
  s.Tick();
  s.WaitIdle();
  ExpectDone(waiting, Bytes(1));
}

TEST_F(WorkerTest, RunningSchedulerUploadsAndStops) {
  const std::string content = Bytes(300);
  TaskPtr t = Hand("tick.bin", content);
  Scheduler s(env_, std::chrono::milliseconds(10));
  s.Start();
  for (int i = 0; i < 6000 && (Status(t) == TaskStatus::kWaiting || Status(t) == TaskStatus::kUploading); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  s.Stop();
  ExpectDone(t, content);
}

// The program's end: the part on its way lands, no further part starts, and
// the task waits in the store; the next start (a new queue over the same
// store, the user's "Resume") uploads it whole.
TEST_F(WorkerTest, AStopLetsThePartOnItsWayLandAndTheNextStartFinishes) {
  const std::string content = Bytes(kPartSize + 5);
  // The first part takes some 2 s at the host.
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 4 * 1024 * 1024}, {"count", 1}});
  TaskPtr t = Hand("drained.bin", content);
  {
    Scheduler s(env_, std::chrono::hours(1));
    s.Start();
    ASSERT_TRUE(testsupport::Eventually([&] { return Uploads() == 1; }, std::chrono::seconds(60)));
    s.Drain(std::chrono::seconds(60));
  }
  EXPECT_EQ(Uploads(), 1);  // the second part never started
  EXPECT_EQ(q_.LogCopy(*t).UpSize, kPartSize) << "the part on its way was cut off";
  EXPECT_EQ(Status(t), TaskStatus::kWaiting);
  EXPECT_TRUE(Stored(t));
  EXPECT_TRUE(fs::exists(t->FilePath));
  EXPECT_TRUE(Entry(t->Path).is_null());

  ItemQueue next{store_};
  HoldStoredTasks(next);
  SetQueue(next);
  Env env = env_;
  env.queue = &next;
  Scheduler s(env, std::chrono::hours(1));
  s.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return !Entry(t->Path).is_null(); }, std::chrono::seconds(120)));
  s.Stop();
  EXPECT_EQ(Entry(t->Path)["sha256"], Sha256Hex(content));
  EXPECT_TRUE(testsupport::Eventually([&] { return !Stored(t) && !fs::exists(t->FilePath); }));
}

// A part that does not land within the drain's limit is cut off all the
// same: the stop is bounded, and the task waits for the next start.
TEST_F(WorkerTest, ADrainThatRunsOutOfTimeStopsAnyway) {
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}});
  TaskPtr t = Hand("held.bin", Bytes(100));
  Scheduler s(env_, std::chrono::hours(1));
  s.Start();
  ASSERT_TRUE(testsupport::Eventually([&] { return Uploads() == 1; }, std::chrono::seconds(60)));
  s.Drain(std::chrono::milliseconds(300));  // returns although the host still holds the part
  EXPECT_EQ(Status(t), TaskStatus::kWaiting);
  EXPECT_TRUE(Stored(t));
  EXPECT_TRUE(fs::exists(t->FilePath));
  EXPECT_NE(Log().find("uploads still running at the stop are cut off"), std::string::npos) << Log();
  emu_->Release();
}

// Tasks start when they are handed over, not on the next round (an hour
// here), and never more at once than the worker setting; a worker that ends
// one takes the next.
TEST_F(WorkerTest, HandedOverTasksStartAtOnceUpToTheWorkerSetting) {
  env_.workers = 2;
  Scheduler s(env_, std::chrono::hours(1));
  s.Start();
  // Each part takes about a second at the host, so the uploads overlap.
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 1000}, {"count", 5}});
  std::vector<std::pair<TaskPtr, std::string>> tasks;
  for (int i = 0; i < 5; ++i) {
    const std::string content = Bytes(100 + i);
    tasks.emplace_back(Hand("n" + std::to_string(i) + ".bin", content), content);
  }
  int64_t most = 0;
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        most = std::max(most, q_.Running());
        return q_.Listed().empty();
      },
      std::chrono::seconds(120)));
  s.Stop();
  EXPECT_EQ(most, 2);
  for (const auto& [t, content] : tasks) ExpectDone(t, content);
}

// Request counts by operation since `before`.
int64_t Since(const json& now, const json& before, const char* key) {
  return now.value(key, int64_t{0}) - before.value(key, int64_t{0});
}

TEST_F(WorkerTest, PlacesWhatWasRecordedWhileItWaited) {
  const std::string other = emu_->MakeDir("/other")["id"];
  struct Case {
    const char* name;
    std::function<void(const std::shared_ptr<BzAttr>&)> record;
    const char* ends_at;
    int64_t listings, moves, renames;  // a move also lists the folder it goes to: its name may be taken
  } cases[] = {
      {"a.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.RenameIfPending(t, "a2.bin"); }, "/up/a2.bin", 1, 0, 1},
      {"b.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.MoveIfPending(t, "/other/b.bin", other); }, "/other/b.bin", 2, 1, 0},
      {"c.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.MoveIfPending(t, "/other/c2.bin", other); }, "/other/c2.bin", 2, 1, 1},
      {"d.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.RenameIfPending(t, "d2.bin"); q_.MoveIfPending(t, "/other/d2.bin", other); }, "/other/d2.bin", 2, 1, 1},
      // Put back where it was handed over: nothing to do.
      {"e.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.RenameIfPending(t, "x.bin"); q_.RenameIfPending(t, "e.bin"); }, "/up/e.bin", 0, 0, 0},
      {"f.bin", [&](const std::shared_ptr<BzAttr>& t) { q_.MoveIfPending(t, "/other/f.bin", other); q_.MoveIfPending(t, "/up/f.bin", dir_id_); }, "/up/f.bin", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Bytes(40) + c.name;
    TaskPtr t = Hand(c.name, content);
    c.record(t->Attr);
    const json before = emu_->Requests();
    Run();
    const json after = emu_->Requests();
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    EXPECT_EQ(Entry(c.ends_at)["sha256"], Sha256Hex(content));
    if (std::string("/up/") + c.name != c.ends_at) EXPECT_TRUE(Entry(std::string("/up/") + c.name).is_null());
    EXPECT_EQ(Since(after, before, "QueryAllFiles"), c.listings);
    EXPECT_EQ(Since(after, before, "MoveFile"), c.moves);
    EXPECT_EQ(Since(after, before, "RenameFileOrDirectory"), c.renames);
    EXPECT_FALSE(Stored(t));
  }
  EXPECT_NE(Log().find("rename(id:"), std::string::npos);
  EXPECT_NE(Log().find(", newName:a2.bin) OK <<"), std::string::npos) << Log();
}

// Renamed (or moved) while it waited onto a name another device took
// meanwhile: that file keeps the name, ours takes the conflict name of it.
TEST_F(WorkerTest, APlacementOntoANameTakenElsewhereKeepsBoth) {
  const std::string other = emu_->MakeDir("/other")["id"];
  struct Case {
    const char* name;
    const char* ends_at;
    bool move;
  } cases[] = {{"p.bin", "/up/p2.bin", false}, {"q.bin", "/other/q2.bin", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string content = Bytes(50) + c.name;
    TaskPtr t = Hand(c.name, content);
    t->HasBase = true;  // new here
    const std::string final_name = std::string(c.ends_at).substr(std::string(c.ends_at).rfind('/') + 1);
    if (c.move) q_.MoveIfPending(t->Attr, c.ends_at, other);
    else q_.RenameIfPending(t->Attr, final_name);
    emu_->PutFile(c.ends_at, "theirs");
    Run();
    EXPECT_EQ(Status(t), TaskStatus::kDone);
    EXPECT_EQ(Entry(c.ends_at)["sha256"], Sha256Hex("theirs"));
    const std::vector<ConflictRecord> records = ListConflicts(store_);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, c.ends_at);
    EXPECT_EQ(Entry(records[0].keptAs)["sha256"], Sha256Hex(content));
    EXPECT_EQ(records[0].keptAs.rfind(std::string(c.ends_at).substr(0, std::string(c.ends_at).rfind('.')) +
                                          " (conflict ", 0),
              0u)
        << records[0].keptAs;
    ASSERT_TRUE(DismissConflict(store_, records[0].id).ok());
  }
}

// Moved back to the folder it was uploaded into while its worker was moving
// it out: the next placement finds it where the first one put it.
TEST_F(WorkerTest, AFileMovedBackDuringItsPlacementIsFoundWhereItWent) {
  const std::string other = emu_->MakeDir("/other")["id"];
  const std::string content = Bytes(30);
  TaskPtr t = Hand("m.bin", content);
  q_.MoveIfPending(t->Attr, "/other/m2.bin", other);
  // The rename after the move waits, and the file is moved back meanwhile.
  emu_->Fault({{"target", "RenameFileOrDirectory"}, {"kind", "delay"}, {"value", 1500}, {"count", 1}});
  const int64_t moves = emu_->Requests().value("MoveFile", int64_t{0});
  std::thread worker([&] { Run(); });
  EXPECT_TRUE(testsupport::Eventually([&] { return emu_->Requests().value("MoveFile", int64_t{0}) == moves + 1; }));
  q_.MoveIfPending(t->Attr, "/up/m3.bin", dir_id_);
  worker.join();
  EXPECT_EQ(Status(t), TaskStatus::kDone);
  EXPECT_EQ(Entry("/up/m3.bin")["sha256"], Sha256Hex(content));
  EXPECT_TRUE(Entry("/other/m2.bin").is_null());
  EXPECT_TRUE(Entry("/other/m.bin").is_null());
}

TEST_F(WorkerTest, AFailedPlacementKeepsTheTaskToPlaceAgainOrDelete) {
  // Two uploads whose renames are refused three times each.
  emu_->Fault({{"target", "RenameFileOrDirectory"}, {"kind", "status"}, {"value", 500}, {"count", 6}});
  TaskPtr kept = Hand("p.bin", Bytes(30)), dropped = Hand("q.bin", Bytes(31));
  for (const auto& t : {kept, dropped}) q_.RenameIfPending(t->Attr, std::string("new-") + t->FileName);
  Run();
  Run();
  EXPECT_EQ(sleeps_, (std::vector<int64_t>{5, 10, 5, 10}));
  const int64_t uploads = Uploads();
  for (const auto& t : {kept, dropped}) {
    EXPECT_EQ(Status(t), TaskStatus::kFailed);
    EXPECT_TRUE(Listed(t));
    EXPECT_FALSE(Entry(t->Path).is_null());  // uploaded under its first name
    EXPECT_NE(ReadText(store_.DocumentPath(kQueueCollection, DocName(t->FileName))).find("\"uploadedFid\""),
              std::string::npos);
    EXPECT_TRUE(fs::exists(t->FilePath));
  }
  {
    auto entries = q_.Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_TRUE(entries[0].placing);
    EXPECT_EQ(entries[0].path, "/up/new-p.bin");
    EXPECT_NE(entries[0].error.find("could not be given its new name"), std::string::npos) << entries[0].error;
    // One is retried, the other's file is deleted by the user.
    ASSERT_TRUE(q_.Retry(FieldOf(kept->FormField, "uniqueId")));
    q_.Forget(dropped->Attr);
  }
  Run();
  Run();
  EXPECT_EQ(Uploads(), uploads);  // placed or deleted, never uploaded again
  EXPECT_EQ(Status(kept), TaskStatus::kDone);
  EXPECT_FALSE(Entry("/up/new-p.bin").is_null());
  EXPECT_TRUE(Entry("/up/p.bin").is_null());
  EXPECT_EQ(Status(dropped), TaskStatus::kCancelled);
  EXPECT_TRUE(Entry("/up/q.bin").is_null());
  EXPECT_TRUE(Entry("/up/new-q.bin").is_null());
  for (const auto& t : {kept, dropped}) {
    EXPECT_FALSE(Listed(t));
    EXPECT_FALSE(Stored(t));
    EXPECT_FALSE(fs::exists(t->FilePath));
  }
}

TEST_F(WorkerTest, PlacementFindsTheFileInAFolderOfTwentyThousandEntries) {
  const std::string data = home_.root() + "/emu";
  emu_.reset();
  emu_ = testsupport::Emulator::Start(data);
  dir_id_ = emu_->MakeDir("/up")["id"];
  SetToken(emu_->Session()["access_token"]);
  emu_.reset();  // saves its state
  testsupport::AddEntries(data, dir_id_, 20000, [](int i) { return json{{"name", "f" + std::to_string(i)}}; });
  emu_ = testsupport::Emulator::Start(data);
  emu_->ExportSettings();
  const std::string content = Bytes(64);
  TaskPtr t = Hand("zz-late.bin", content);
  q_.RenameIfPending(t->Attr, "zz-renamed.bin");
  Run();
  EXPECT_EQ(Status(t), TaskStatus::kDone);
  EXPECT_EQ(Entry("/up/zz-renamed.bin")["sha256"], Sha256Hex(content));
}

}  // namespace
}  // namespace task
