// What the file, download and upload tests share: a scratch home with the
// client log, a running emulator the client trusts, a signed-in client, and
// an upload queue of its own for each test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/emulator.h"
#include "support/scratch.h"
#include "task/item_queue.h"
#include "task/src_queue.h"
#include "wire/client_log.h"
#include "wire/decrypt.h"
#include "wire/http.h"
#include "wire/log_sender.h"
#include "zoapi/zolan.h"

namespace opstest {

using nlohmann::json;

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.home() + "/.zofs");
    zoapi::ReopenClientLogForTest();
    testsupport::WriteText(home_.config() + "/zolanfs/web.json", R"({"port":8080,"phonenum":"13800000000"})");
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    token_ = emu_->Session()["access_token"];
    client_.SetAccessToken(token_);
    zoapi::SetUploadUrl("");
  }

  void TearDown() override {
    zoapi::FlushLogSender();  // no record of this test may reach the next one's collector
    zoapi::CloseIdleConnections();
  }

  std::string Log() {
    zoapi::ClientLog().Flush();
    return testsupport::ReadText(home_.home() + "/.zofs/zoapi.log");
  }

  // The parameter JSON of the envelope the client built last, decrypted.
  std::string SentParams() {
    model::BaseInParams in;
    {
      base::MutexLock lock(&client_.mu);
      in = client_.InParams;
    }
    auto plain = zoapi::DecryptText(in.body.Param, zoapi::GetAESKey(token_));
    EXPECT_TRUE(plain.ok());
    return plain.ok() ? *plain : std::string();
  }

  int64_t Requests(const std::string& target) { return emu_->Requests().value(target, int64_t{0}); }

  // The emulator's entry at `path`, or null.
  json Entry(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e;
    return json();
  }

  // Lists a waiting task for `path` in the client's queue.
  task::TaskPtr ListTask(const std::string& path, int64_t status = task::kTaskWaiting) {
    auto t = std::make_shared<task::Task>();
    t->FileName = std::filesystem::path(path).filename();
    t->Path = path;
    t->Status = status;
    client_.queue().Enqueue(t);
    return t;
  }

  bool Listed(const task::TaskPtr& t) {
    for (const auto& item : client_.queue().Listed())
      if (item == t) return true;
    return false;
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string token_;
  std::unique_ptr<task::Store> store_ = task::NewSrcDb(home_.cache() + "/zolanfs");
  task::ItemQueue queue_{*store_};
  zoapi::Zolan client_{&queue_};
};

}  // namespace opstest
