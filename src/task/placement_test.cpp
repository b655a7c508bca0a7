// Placement against the emulator over TLS: each request is the client's file
// operation in the workers' form, so its failures are worded for the upload
// log, its reply bodies go there, and the client log and the log collector
// hear nothing of it.
#include "task/placement.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/emulator.h"
#include "support/scratch.h"
#include "task/upload_log.h"
#include "wire/client_log.h"
#include "wire/envelope.h"
#include "wire/http.h"
#include "wire/log_sender.h"

namespace task {
namespace {

using nlohmann::json;

class PlacementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.state());
    ReopenUploadLog();
    zoapi::ReopenClientLogForTest();
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    token_ = emu_->Session()["access_token"];
    up_ = emu_->MakeDir("/up")["id"];
    other_ = emu_->MakeDir("/other")["id"];
    env_.token = [this] { return token_; };
    env_.sleep = [this](int64_t s) { sleeps_.push_back(s); };
    env_ = env_.Completed();
  }
  void TearDown() override {
    zoapi::FlushLogSender();
    zoapi::CloseIdleConnections();
  }

  std::string Text(const std::string& name) {
    UploadLog()->Flush();
    zoapi::ClientLog().Flush();
    return testsupport::ReadText(home_.state() + "/" + name);
  }

  // The placement of a file uploaded as /up/`name`.
  Placement Uploaded(const std::string& name) {
    Placement p;
    p.channel = zoapi::kChannel;
    p.fid = emu_->PutFile("/up/" + name, "abc")["fid"];
    p.uploadedDir = p.finalDir = up_;
    p.uploadedName = p.finalName = name;
    return p;
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string token_, up_, other_;
  Env env_;
  std::vector<int64_t> sleeps_;
};

TEST_F(PlacementTest, FailedRequestsAreWordedForTheUploadLogAndReportedNowhere) {
  struct Case {
    const char* name;
    json fault;        // null: none
    bool short_token;  // a token that gives no key: no envelope is built
    bool move;         // moved to /other, else renamed in place
    bool deleted;      // deleted instead of placed
    const char* line;  // the upload-log line of the failed try
    std::vector<int64_t> sleeps;
    bool ok;
  } cases[] = {
      {"listing refused", json{{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "9999"}}, false, false, false,
       "getFileId post err: 系统异常", {5}, true},
      {"listing undecryptable", json{{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "0000"}}, false, false,
       false, "getFileId Decrypt err: ", {5}, true},
      {"no key in the token", json(), true, false, false,
       "getFileId genParams err: genparams error: access token has 5 characters", {5, 10}, false},
      {"move refused", json{{"target", "MoveFile"}, {"kind", "status"}, {"value", 502}}, false, true, false,
       "move post err: resp.StatusCode 502", {5}, true},
      {"rename refused", json{{"target", "RenameFileOrDirectory"}, {"kind", "status"}, {"value", 500}}, false, false,
       false, "rename post err: resp.StatusCode 500", {5}, true},
      {"delete refused", json{{"target", "DeleteFile"}, {"kind", "code"}, {"value", "1001"}}, false, false, true,
       "delete post err: 无效的令牌", {5}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(++n) + ".bin";
    Placement p = Uploaded(name);
    if (c.move) p.finalDir = other_;
    else p.finalName = "new-" + name;
    const std::string good = token_;
    if (c.short_token) token_ = "short";
    if (!c.fault.is_null()) emu_->Fault(c.fault);
    sleeps_.clear();
    Context ctx;

    base::Status st = c.deleted ? DeleteUploaded(env_, p, ctx) : Place(env_, p, ctx);

    token_ = good;
    EXPECT_EQ(st.ok(), c.ok) << (st.ok() ? "" : st.error().message());
    if (!c.ok) EXPECT_EQ(st.error().message().rfind(c.line, 0), 0u) << st.error().message();
    EXPECT_EQ(sleeps_, c.sleeps);
    EXPECT_NE(Text("zoupload.log").find(c.line), std::string::npos) << Text("zoupload.log");
    if (c.ok) {  // where the file ends: placed, or gone
      const std::string at = c.deleted ? "/up/" + name : c.move ? "/other/" + name : "/up/new-" + name;
      bool found = false;
      for (const auto& e : emu_->Tree()) found = found || e["path"] == at;
      EXPECT_EQ(found, !c.deleted) << at;
    }
  }
  EXPECT_NE(Text("zoupload.log").find("post body {"), std::string::npos);
  EXPECT_EQ(Text("zoapi.log").find("post "), std::string::npos) << Text("zoapi.log");
  zoapi::FlushLogSender();
  EXPECT_TRUE(emu_->Collector().empty()) << emu_->Collector();
}

}  // namespace
}  // namespace task
