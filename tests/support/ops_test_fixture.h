// What the tests of the client's file operations and downloads, and of the
// upload hand-off, share: a scratch home with the client log, a running
// emulator the client trusts, and a signed-in client. Header only: the tests
// that take it link the client.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/emulator.h"
#include "support/scratch.h"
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
    std::filesystem::create_directories(home_.state());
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
    zoapi::SetUploadUrl("");  // an address asked of this emulator dies with it
  }

  std::string Log() {
    zoapi::ClientLog().Flush();
    return testsupport::ReadText(home_.state() + "/zoapi.log");
  }

  // The parameter JSON of the request the client posted last, decrypted from
  // the envelope its "post data" line in the client log shows (as sent but
  // for token and secret values, which file operations do not carry).
  std::string SentParams() {
    const std::string log = Log();
    const size_t line = log.rfind("post data  ");
    const std::string rest = line == std::string::npos ? std::string() : log.substr(line, log.find('\n', line) - line);
    // The line's message is quoted, so the envelope's own quotes are escaped.
    std::smatch m;
    EXPECT_TRUE(std::regex_search(rest, m, std::regex(R"re(\\"param\\":\\"([^"\\]*)\\")re"))) << rest;
    if (m.empty()) return std::string();
    auto plain = zoapi::DecryptText(m[1].str(), zoapi::GetAESKey(token_));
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

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string token_;
  zoapi::Zolan client_;
};

}  // namespace opstest
