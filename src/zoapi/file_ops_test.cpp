// Listing, folder creation, rename, move and delete against the emulator over
// TLS, with and without an upload task for the path.
#include <regex>

#include "support/ops_test_fixture.h"
#include "zoapi/file_ops.h"

namespace {

using opstest::json;

// Adds no state of its own: the client, the emulator and the request and log helpers come from
// OpsTest.
class FileOpsTest : public opstest::OpsTest {};

// Puts one file inside /docs and one beside it, so the two listings differ and show that a listing
// does not descend into subfolders.
TEST_F(FileOpsTest, ListsAFolderInOneRequestAndMakesFolders) {
  json docs = emu_->MakeDir("/docs");
  json a = emu_->PutFile("/docs/a.txt", "hello");
  emu_->PutFile("/top.bin", "x");

  auto root = client_.ReadDir("0", "/");
  ASSERT_TRUE(root.ok()) << root.error().message();
  // Comparing the whole text fixes the order of the fields as well as their values, so reordering
  // a params record fails here.
  EXPECT_EQ(SentParams(),
            R"({"clientId":"2455477614","spaceType":"0","parentDirectoryId":"0","pageSize":100000})");
  // /docs and /top.bin; a.txt lies one level down and must not be counted.
  ASSERT_EQ(root->Files.size(), 2u);

  auto inner = client_.ReadDir(docs["id"], "/docs");
  ASSERT_TRUE(inner.ok()) << inner.error().message();
  ASSERT_EQ(inner->Files.size(), 1u);
  EXPECT_EQ(inner->Files[0].Name, "a.txt");
  EXPECT_EQ(inner->Files[0].Id, a["id"]);
  EXPECT_EQ(inner->Files[0].Fid, a["fid"]);
  EXPECT_EQ(inner->Files[0].Type, 1);
  // The five bytes of "hello".
  EXPECT_EQ(inner->Files[0].Size, 5);

  auto made = client_.MkDir("", "new");
  ASSERT_TRUE(made.ok()) << made.error().message();
  // The empty parent given to MkDir has become "0".
  EXPECT_EQ(SentParams(),
            R"({"clientId":"2455477614","spaceType":"0","parentDirectoryId":"0","directoryName":"new"})");
  // Looks the folder up by path in the emulator, which checks both where it was made and that the
  // returned identifier is its own.
  EXPECT_EQ(Entry("/new")["id"], *made);

  std::string log = Log();
  // The elapsed time varies from run to run, so the pattern fixes only its two decimals.
  EXPECT_TRUE(std::regex_search(log, std::regex(R"(msg="\[ZOAPI\] readdir \(/, parentId: 0\): record: 2, OK\. <<\d+\.\d\d>>")")))
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(base::Sprintf(R"(msg="\[ZOAPI\] mkdir \(,new\): %s OK\. <<\d+\.\d\d>>")", *made))))
      << log;
}

// Takes ReadDir through a refused token, then MkDir through a reply that is accepted but cannot be
// decoded.
TEST_F(FileOpsTest, FailuresAreReturnedLoggedAndReported) {
  emu_->Expire();
  auto listing = client_.ReadDir("0", "/");
  ASSERT_FALSE(listing.ok());
  EXPECT_EQ(listing.error().message(), "无效的令牌");
  // The failed listing logs 0 records; the match stops at "<<" because the time after it varies.
  EXPECT_NE(Log().find(R"([ZOAPI] readdir (/, parentId: 0): record: 0, error: 无效的令牌. <<)"), std::string::npos)
      << Log();

  // A reply whose data does not decrypt: the collector gets the home endpoint
  // as the label.
  token_ = emu_->Session()["access_token"];
  // The client needs the renewed token first, or MkDir would be refused for the expired one and
  // never get as far as decoding.
  client_.SetAccessToken(token_);
  // Code 0000 passes as success, so the failure comes from the data and not from the reply's code.
  emu_->Fault({{"target", "CreateDirectory"}, {"kind", "code"}, {"value", "0000"}});
  auto made = client_.MkDir("0", "x");
  ASSERT_FALSE(made.ok());
  // rfind with position 0 tests the start of the text; the cause that follows the prefix is left
  // open.
  EXPECT_EQ(made.error().message().rfind("resp decrypt data error: ", 0), 0u) << made.error().message();
  // Pending reports are flushed before the collector is read, or the one expected might not be
  // there yet.
  zoapi::FlushLogSender();
  json forms = emu_->Collector();
  ASSERT_FALSE(forms.empty());
  EXPECT_EQ(forms.back()["apiUrl"], emu_->info().service + "/zohome/dispatcher");
}

// ReName: a request only with an identifier (a file whose upload is pending
// is renamed in its task by the file system).
TEST_F(FileOpsTest, RenameRequestsOnlyWithAnIdentifier) {
  // Each row says whether there is an identifier and whether the request is made to fail; the
  // expectations in the loop are worked out from these two flags.
  struct Case {
    const char* name;
    bool with_id;
    bool fail;
  } cases[] = {
      {"on the service", true, false},
      {"no id", false, false},
      {"request fails", true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, /f1.txt to /f3.txt, because a failed rename leaves its file
    // where it was.
    const std::string path = base::Sprintf("/f%d.txt", ++n);
    std::string id;
    if (c.with_id) id = emu_->PutFile(path, "abc")["id"];
    if (c.fail) emu_->Fault({{"target", "RenameFileOrDirectory"}, {"kind", "status"}, {"value", 500}});
    // Requests counts over the whole test, so each case compares with the count just before its
    // call.
    const int64_t before = Requests("RenameFileOrDirectory");

    base::Status st = client_.ReName("0", path, id, "renamed.txt", 1);

    // A request answered with status 500 still counts as one; only the case without an identifier
    // adds none.
    EXPECT_EQ(Requests("RenameFileOrDirectory"), before + (c.with_id ? 1 : 0));
    EXPECT_EQ(st.ok(), c.with_id && !c.fail);
    if (!c.with_id) EXPECT_EQ(st.error().kind(), base::ErrorKind::kNotFound);
    if (c.fail) EXPECT_EQ(st.error().message(), "resp.StatusCode 500");
    if (st.ok()) {
      EXPECT_EQ(Entry("/renamed.txt")["id"], id);
      // The real file is out of the way for the next case's name.
      ASSERT_TRUE(client_.Delete("/renamed.txt", {}, {id}).ok());
    }
  }
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(rename \(id:\w+,name:renamed\.txt,isDir:1\): OK\. <<\d+\.\d\d>>)")));
  EXPECT_TRUE(std::regex_search(
      Log(), std::regex(R"(rename \(id:\w+,name:renamed\.txt,isDir:1\): error: resp\.StatusCode 500\. <<)")));
  zoapi::FlushLogSender();
  auto labels = emu_->Collector();
  ASSERT_GE(labels.size(), 1u);
  EXPECT_EQ(labels.back()["apiUrl"], "ReName");
  // The report's data is itself JSON text inside the form, so it is parsed a second time.
  EXPECT_EQ(json::parse(labels.back()["data"].get<std::string>())["key"], "RenameFileOrDirectory");
}

// Each loop runs the success first and the failure second. The checks of the sent body after the
// loops rely on that order.
TEST_F(FileOpsTest, MoveAndDeleteSendTheirListsAndReportRefusals) {
  const std::string dest_id = emu_->MakeDir("/dest")["id"];
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "fails" : "succeeds");
    const std::string name = fail ? "b.txt" : "a.txt";
    const std::string id = emu_->PutFile("/" + name, "abc")["id"];
    if (fail) emu_->Fault({{"target", "MoveFile"}, {"kind", "status"}, {"value", 502}});
    base::Status st = client_.Move("0", "/" + name, "/dest/" + name, {}, {id}, dest_id);
    EXPECT_EQ(st.ok(), !fail);
    // A refused move must leave nothing at the destination.
    EXPECT_EQ(Entry("/dest/" + name).is_null(), fail);
  }
  // The last body sent is the failed move's. Its file is still at /b.txt, so its identifier can be
  // looked up there.
  EXPECT_EQ(SentParams(),
            base::Sprintf(R"({"clientId":"2455477614","sourceType":"0","targetType":"0","dirList":[],"fileList":["%s"],"targetDirId":"%s","familyId":"","fromFamilyId":""})",
                          Entry("/b.txt")["id"].get<std::string>(), dest_id));
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(move \(src:/a\.txt,dest:/dest/a\.txt\)  OK, <<\d+\.\d\d>>)")));

  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "delete fails" : "delete succeeds");
    const std::string path = fail ? "/d2.txt" : "/d1.txt";
    const std::string id = emu_->PutFile(path, "abc")["id"];
    if (fail) emu_->Fault({{"target", "DeleteFile"}, {"kind", "code"}, {"value", "9999"}});
    base::Status st = client_.Delete(path, {}, {id});
    EXPECT_EQ(st.ok(), !fail);
    // The entry is gone after a successful delete and still there after a refused one.
    EXPECT_EQ(Entry(path).is_null(), !fail);
  }
  // This is again the failed call's body; /d2.txt was not deleted, so its identifier can still be
  // found.
  EXPECT_EQ(SentParams(),
            base::Sprintf(R"({"clientId":"2455477614","spaceType":"0","vipLevel":"","dirList":[],"fileList":["%s"]})",
                          Entry("/d2.txt")["id"].get<std::string>()));
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(delete \(/d1\.txt\): OK\. <<\d+\.\d\d>>)")));
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(delete \(/d2\.txt\): error: 系统异常\. <<)")));
}

// A form of the caller's own (the upload workers'): its channel goes out, its
// reply bodies go to its logger, the client log and the log collector hear
// nothing, and a failure says at which step it stopped.
TEST_F(FileOpsTest, AFormOfItsOwnLogsTheBodiesItselfAndReportsNothing) {
  // Declared before the form because log_body holds a reference to it and fills it during the
  // calls.
  std::vector<std::string> bodies;
  zoapi::CallForm form;
  form.timeout_ms = 10000;
  form.log_body = [&](const std::string& body) { bodies.push_back(body); };
  form.report = false;
  // The rows stop at different steps: one succeeds, one builds no envelope, two fail in the post
  // and one in decoding.
  struct Case {
    const char* name;
    json fault;  // null: none
    std::string token, channel;
    zoapi::CallStep step;
    const char* error;  // the start of its message
    int64_t sent;       // requests that reached the service
  } cases[] = {
      {"listed", json(), token_, "cloud_win", zoapi::CallStep::kNone, "", 1},
      {"no key in the token", json(), "short", "cloud_win", zoapi::CallStep::kEnvelope, "genparams error: ", 0},
      {"another channel", json(), token_, "api-user", zoapi::CallStep::kPost, "请求参数错误", 1},
      {"refused", json{{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "9999"}}, token_, "cloud_win",
       zoapi::CallStep::kPost, "系统异常", 1},
      {"data that does not decrypt", json{{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "0000"}}, token_,
       "cloud_win", zoapi::CallStep::kDecode, "", 1},
  };
  emu_->PutFile("/a.txt", "abc");
  // A running total, since `bodies` is not cleared between cases: with 1, 0, 1, 1 and 1 requests
  // sent, it goes 1, 1, 2, 3, 4.
  size_t replies = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) emu_->Fault(c.fault);
    form.token = c.token;
    form.channel = c.channel;
    const int64_t before = Requests("QueryAllFiles");
    // Starts at a failing step, so the successful case also shows that the call resets it to
    // kNone.
    zoapi::CallStep step = zoapi::CallStep::kPost;
    auto listing = zoapi::ListFolder(form, "0", &step);
    EXPECT_EQ(step, c.step);
    // The short token must add nothing here, as its envelope cannot be built; the refused requests
    // do reach the service and count.
    EXPECT_EQ(Requests("QueryAllFiles"), before + c.sent);
    replies += c.sent;
    EXPECT_EQ(bodies.size(), replies);  // every reply read, refused or not
    if (c.step == zoapi::CallStep::kNone) {
      ASSERT_TRUE(listing.ok()) << listing.error().message();
      ASSERT_EQ(listing->Files.size(), 1u);
      EXPECT_EQ(listing->Files[0].Name, "a.txt");
    } else {
      ASSERT_FALSE(listing.ok());
      EXPECT_EQ(listing.error().message().rfind(c.error, 0), 0u) << listing.error().message();
    }
  }
  // The client log's lines for a request begin with "post data", "post status" or "post body", so
  // this one search covers all three.
  EXPECT_EQ(Log().find("post "), std::string::npos) << Log();
  zoapi::FlushLogSender();
  // Four of the five cases failed, yet with `report` off none of them may reach the collector,
  // even after a flush.
  EXPECT_TRUE(emu_->Collector().empty()) << emu_->Collector();
}

}  // namespace
