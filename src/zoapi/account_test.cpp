// The account operations against the running service emulator over real TLS:
// success, an expired token, an HTTP failure, undecryptable data, a dead
// service, an untrusted certificate, and what the log collector received.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <regex>

#include "base/console.h"
#include "platform/settings.h"
#include "zoapi/reach.h"
#include "support/emulator.h"
#include "support/scratch.h"
#include "wire/client_log.h"
#include "wire/decrypt.h"
#include "wire/http.h"
#include "wire/log_sender.h"
#include "zoapi/zolan.h"

namespace {

using nlohmann::json;

// Gives each test its own scratch home, emulator, session and client. The client log, the log
// sender, the settings and the link state are reached through free functions and outlive a test,
// so tests that change them must flush or reset them.
class AccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is read back from this directory, so it has to exist before the log is reopened.
    std::filesystem::create_directories(home_.state());
    zoapi::ReopenClientLogForTest();
    // CollectorLabels expects this phone number and name in the forms the collector receives.
    testsupport::WriteText(home_.config() + "/zolanfs/web.json",
                           R"({"port":8080,"phonenum":"13800000000","username":"Li Lei"})");
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    json session = emu_->Session();
    access_ = session["access_token"];
    refresh_ = session["refresh_token"];
  }

  void TearDown() override {
    zoapi::FlushLogSender();  // no record of this test may reach the next one's collector
    // The next test starts another emulator, so connections kept open to this one are of no use to
    // it.
    zoapi::CloseIdleConnections();
  }

  std::string Log() {
    // Without the flush, lines still waiting to be written would be missing from the text read
    // back.
    zoapi::ClientLog().Flush();
    return testsupport::ReadText(home_.state() + "/zoapi.log");
  }

  // The labels the collector received, in order; no form may hold a token.
  std::vector<std::string> CollectorLabels() {
    std::vector<std::string> labels;
    // Reports are sent apart from the calls that cause them, so the queue is emptied before the
    // collector is read.
    zoapi::FlushLogSender();
    for (const auto& form : emu_->Collector()) {
      labels.push_back(form.value("apiUrl", ""));
      EXPECT_EQ(form.dump().find(access_), std::string::npos) << form.dump();
      EXPECT_EQ(form.dump().find(refresh_), std::string::npos) << form.dump();
      EXPECT_EQ(form.value("phoneNum", ""), "13800000000");
      EXPECT_EQ(form.value("userName", ""), "Li Lei");
    }
    return labels;
  }

  json CollectorForm(size_t i) {
    zoapi::FlushLogSender();
    // A missing record makes at() throw, which fails the test instead of reading past the end.
    return emu_->Collector().at(i);
  }

  // Members are destroyed in reverse order: the client goes first, then the emulator, and the
  // scratch home after both.
  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string access_, refresh_;
  zoapi::Zolan client_;
};

// One call of each operation with a token (StatFS uses the one the client holds).
struct Op {
  // The label is the name the collector reports, the key the one the service sees. CloudUsageInfo
  // and StatFS share a key, so only the label tells them apart.
  const char* label;
  const char* key;
  // Reduces the differing return types to a Status, so one loop can drive the whole table.
  std::function<base::Status(zoapi::Zolan&, const std::string& access, const std::string& refresh)> run;
};

// The loops over this table make the operations they run fail. A LogOut that succeeded would end
// the access token that the entries after it still use.
const Op kOps[] = {
    {"GetUserInfo", "AppQueryUserV2",
     [](zoapi::Zolan& z, const std::string& a, const std::string&) { auto r = z.GetUserInfo(a); return r.ok() ? base::Ok() : base::Status(r.error()); }},
    {"RefreshToken", "AppRefreshToken",
     [](zoapi::Zolan& z, const std::string& a, const std::string& r) { auto x = z.RefreshToken(r, a); return x.ok() ? base::Ok() : base::Status(x.error()); }},
    {"LogOut", "AppLogout",
     [](zoapi::Zolan& z, const std::string& a, const std::string&) { auto r = z.LogOut(a); return r.ok() ? base::Ok() : base::Status(r.error()); }},
    {"CloudUsageInfo", "QueryCloudUsageInfo",
     [](zoapi::Zolan& z, const std::string& a, const std::string&) { auto r = z.CloudUsageInfo(a); return r.ok() ? base::Ok() : base::Status(r.error()); }},
    {"StatFS", "QueryCloudUsageInfo",
     [](zoapi::Zolan& z, const std::string& a, const std::string&) {
       // StatFS takes no token argument, so the one under test has to be installed first.
       z.SetAccessToken(a);
       // Marker values that no failing call may overwrite; they also show up in the log as "statfs
       // (7,9)", which later tests look for.
       uint64_t total = 7, used = 9;
       base::Status st = z.StatFS(&total, &used);
       if (!st.ok()) EXPECT_TRUE(total == 7 && used == 9);  // left as they were
       return st;
     }},
};

TEST_F(AccountTest, Success) {
  auto info = client_.GetUserInfo(access_);
  ASSERT_TRUE(info.ok()) << info.error().message();
  EXPECT_EQ(info->Rsp.RspCode, "0000");
  ASSERT_TRUE(info->Rsp.Data.is_object());
  EXPECT_FALSE(info->Rsp.Data.value("userId", "").empty());
  // The call leaves its token on the client.
  EXPECT_EQ(client_.Token(), access_);

  auto usage = client_.CloudUsageInfo(access_);
  ASSERT_TRUE(usage.ok()) << usage.error().message();
  model::CloudUsageInfoResp decoded;
  ASSERT_TRUE(model::FromJson(usage->Rsp.Data, decoded).ok());
  // The expected sizes come from the CloudUsageInfo reply, so StatFS is compared with what the
  // service reported by the other route, not with fixed numbers.
  uint64_t want_total = 0, want_used = 0;
  zoapi::UsageBytes(decoded.Usage, &want_total, &want_used);
  EXPECT_GT(want_total, 0u);

  uint64_t total = 0, used = 0;
  ASSERT_TRUE(client_.StatFS(&total, &used).ok());
  EXPECT_EQ(total, want_total);
  EXPECT_EQ(used, want_used);
  // The elapsed time varies, so the pattern fixes only its two decimals.
  EXPECT_TRUE(std::regex_search(Log(), std::regex(base::Sprintf(R"(msg="\[ZOAPI\] statfs \(%d,%d\): OK\. <<\d+\.\d\d>>")", total, used))))
      << Log();

  auto refreshed = client_.RefreshToken(refresh_, access_);
  ASSERT_TRUE(refreshed.ok()) << refreshed.error().message();
  ASSERT_TRUE(refreshed->Rsp.Data.is_object());
  std::string fresh = refreshed->Rsp.Data.value("access_token", "");
  EXPECT_FALSE(fresh.empty());
  EXPECT_TRUE(refreshed->Rsp.Data.contains("expires_in"));
  EXPECT_EQ(client_.Token(), access_);  // the caller installs the new token itself

  // Logs out the fresh token, then uses it once more: the refusal shows that the service ended it.
  ASSERT_TRUE(client_.LogOut(fresh).ok());
  auto after = client_.GetUserInfo(fresh);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "无效的令牌");

  // Read at the end, so the search covers the lines of the refresh, the logout and the refused
  // call too.
  std::string log = Log();
  EXPECT_EQ(log.find(access_), std::string::npos);
  EXPECT_EQ(log.find(fresh), std::string::npos);
  EXPECT_EQ(log.find(refresh_), std::string::npos);
}

TEST_F(AccountTest, ExpiredTokenIsRefusedAndReportedThreeTimes) {
  emu_->Expire();
  // Expiry ends access tokens only; a refresh token the service never issued
  // is refused the same way.
  refresh_ = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  // The collector keeps the records of earlier operations, so this counts those already checked.
  size_t reported = 0;
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.label);
    base::Status st = op.run(client_, access_, refresh_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "无效的令牌");
    EXPECT_EQ(client_.Token(), access_);

    // The collector learns the operation, status, code and timing, and
    // nothing of the request: not its parameters, not even encrypted.
    auto labels = CollectorLabels();
    // A refused reply yields two records, "post data" and then the operation's label: the first
    // operation fills indexes 0 and 1, the second 2 and 3.
    ASSERT_EQ(labels.size(), reported + 2);
    EXPECT_EQ(labels[reported], "post data");
    EXPECT_EQ(labels[reported + 1], op.label);
    for (size_t i = reported; i < reported + 2; ++i) {
      // The form's data field is a string that itself holds JSON, so it is parsed a second time.
      json record = json::parse(CollectorForm(i)["data"].get<std::string>());
      ASSERT_TRUE(record.is_object()) << record;
      EXPECT_EQ(record["key"], op.key);
      // The refusal travels inside a successful HTTP reply: the status is 200 and only the code
      // tells of the failure.
      EXPECT_EQ(record["status"], 200);
      EXPECT_EQ(record["code"], "1001");
      EXPECT_TRUE(record["costMs"].is_number());
      // The names form an allow list, so a field newly added to the record fails here until it is
      // listed.
      for (auto it = record.begin(); it != record.end(); ++it)
        EXPECT_TRUE(it.key() == "key" || it.key() == "status" || it.key() == "code" || it.key() == "costMs" ||
                    it.key() == "error")
            << it.key();
    }
    reported += 2;
  }
  // StatFS logs its failure with the outputs as the caller set them.
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(statfs \(7,9\): error: 无效的令牌\. <<)")));
}

// The logout envelope printed on standard output keeps its layout, and its
// parameters, decrypted with the built-in key, hold no token.
TEST_F(AccountTest, TheLogoutEnvelopeOnStandardOutputCarriesNoToken) {
  // Capture has to begin before the call, and the console has to be flushed before capture ends,
  // or the lines would be missed.
  testing::internal::CaptureStdout();
  ASSERT_TRUE(client_.LogOut(access_).ok());
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  std::string out = testing::internal::GetCapturedStdout();
  // LogOut prints the envelope first and the reply on a later line, so only the first line is
  // parsed as an envelope.
  std::string first = out.substr(0, out.find('\n'));
  model::BaseInParams printed;
  ASSERT_TRUE(model::Unmarshal(first, printed).ok()) << out;
  EXPECT_EQ(printed.header.Key, "AppLogout");
  auto plain = zoapi::DecryptText(printed.body.Param, client_.ClientSecret);
  ASSERT_TRUE(plain.ok());
  // Comparing the whole object shows that the token field is still there but blank, and that
  // nothing else was added.
  EXPECT_EQ(json::parse(*plain), (json{{"accessToken", ""}}));
  // Searches the complete output, so the reply line is covered as well as the envelope.
  EXPECT_EQ(out.find(access_), std::string::npos);
}

TEST_F(AccountTest, HttpFailureLeavesTheBodyUnread) {
  size_t reported = 0;
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.label);
    // The fault serves one request and is matched by key, so it is set anew for each operation,
    // even for the two that share a key.
    emu_->Fault({{"target", op.key}, {"kind", "status"}, {"value", 502}, {"count", 1}});
    base::Status st = op.run(client_, access_, refresh_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "resp.StatusCode 502");
    auto labels = CollectorLabels();
    ASSERT_EQ(labels.size(), reported + 1);  // no "post data": no reply code was read
    EXPECT_EQ(labels[reported], op.label);
    EXPECT_EQ(json::parse(CollectorForm(reported)["data"].get<std::string>())["status"], 502);
    reported += 1;
  }
  // Finding the status line shows that the exchange was logged, which gives the absence of "post
  // body" its meaning.
  std::string log = Log();
  EXPECT_NE(log.find("post status  502"), std::string::npos);
  EXPECT_EQ(log.find("post body"), std::string::npos);
}

TEST_F(AccountTest, UndecryptableDataFailsWithTheDecryptionMessage) {
  for (const auto& op : kOps) {
    if (std::string(op.label) == "RefreshToken" || std::string(op.label) == "LogOut") continue;  // data not read
    SCOPED_TRACE(op.label);
    // The success code carries the call past the reply check, so the failure has to come from
    // decoding the data.
    emu_->Fault({{"target", op.key}, {"kind", "code"}, {"value", "0000"}, {"count", 1}});  // DATA ""
    base::Status st = op.run(client_, access_, refresh_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind("解密失败 ,err: ", 0), 0u) << st.error().message();
  }
  // Decryption fails after the exchange itself has succeeded, and such a failure sends the
  // collector nothing.
  EXPECT_TRUE(CollectorLabels().empty());
  EXPECT_TRUE(std::regex_search(Log(), std::regex(R"(statfs \(7,9\): error: 解密失败 ,err: )")));
}

TEST_F(AccountTest, DeadServiceFailsAtSending) {
  // Only the service address moves, to a port where nothing should be listening. The collector
  // stays reachable, so the failures can still be reported and counted.
  setenv("ZOLANFS_SERVICE_URL", ("https://127.0.0.1:" + std::to_string(testsupport::FreePort())).c_str(), 1);
  platform::ReloadSettings();
  size_t reported = 0;
  for (const auto& op : kOps) {
    SCOPED_TRACE(op.label);
    // The previous operation left the link offline; without a reset this one would get the
    // "offline: " answer instead of trying to send.
    zoapi::Link().Reset();
    base::Status st = op.run(client_, access_, refresh_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().kind(), base::ErrorKind::kUnreachable);
    EXPECT_EQ(st.error().message().rfind("send request error: ", 0), 0u) << st.error().message();
    auto labels = CollectorLabels();
    ASSERT_EQ(labels.size(), reported + 1);
    EXPECT_EQ(labels[reported], op.label);
    json record = json::parse(CollectorForm(reported)["data"].get<std::string>());
    EXPECT_EQ(record["status"], 0);  // no reply arrived
    EXPECT_EQ(record["code"], "");
    reported += 1;
    // Offline now: the same call answers at once, with nothing sent or reported.
    EXPECT_TRUE(zoapi::Link().Offline());
    base::Status again = op.run(client_, access_, refresh_);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().kind(), base::ErrorKind::kUnreachable);
    EXPECT_EQ(again.error().message().rfind("offline: ", 0), 0u) << again.error().message();
    // The count is unchanged from the first call, so the offline answer added no report.
    EXPECT_EQ(CollectorLabels().size(), reported);
  }
  // The link state is shared beyond this test, and a later test would otherwise start offline.
  zoapi::Link().Reset();
}

TEST_F(AccountTest, UntrustedCertificateIsRefused) {
  // Without this file nothing vouches for the emulator's certificate, so the TLS handshake has to
  // fail.
  unsetenv("ZOLANFS_CA_FILE");
  platform::ReloadSettings();
  auto info = client_.GetUserInfo(access_);
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error().message().rfind("send request error: ", 0), 0u) << info.error().message();
  // Other sending failures share the prefix, so this word ties the error to the certificate.
  EXPECT_NE(info.error().message().find("certificate"), std::string::npos) << info.error().message();
  // The emulator saw no such request, so the token was not sent over the refused connection.
  EXPECT_EQ(emu_->Requests().value("AppQueryUserV2", 0), 0);
}

TEST_F(AccountTest, ACaFileReplacedInPlaceIsTrustedFromTheNextConnection) {
  // The trust roots are read once and shared; a new CA at the same path (a
  // service whose certificate was made anew) must not meet the old ones.
  const std::string ca = home_.root() + "/trusted-ca.pem";
  // A private copy can be overwritten later without touching the emulator's own file.
  std::filesystem::copy_file(emu_->info().ca, ca);
  setenv("ZOLANFS_CA_FILE", ca.c_str(), 1);
  platform::ReloadSettings();
  // This call makes the client load the first CA. Without it there would be no old roots in
  // memory, and the test would prove nothing about replacing them.
  ASSERT_TRUE(client_.GetUserInfo(access_).ok());

  auto other = testsupport::Emulator::Start();
  // The path stays the same and only the content changes, so a cache that went by the path alone
  // would keep the old roots and refuse the second emulator.
  std::filesystem::copy_file(other->info().ca, ca, std::filesystem::copy_options::overwrite_existing);
  setenv("ZOLANFS_SERVICE_URL", other->info().service.c_str(), 1);
  platform::ReloadSettings();
  const std::string token = other->Session()["access_token"];
  auto info = client_.GetUserInfo(token);
  EXPECT_TRUE(info.ok()) << info.error().message();
}

TEST_F(AccountTest, ConcurrentCallsEachPostTheirOwnEnvelope) {
  // Two sessions through one client: a call that posted the other's envelope,
  // header or key would be refused by the service.
  const std::string other = emu_->Session()["access_token"];
  // Three threads add to this count, so it is atomic; the check waits until they have been joined.
  std::atomic<int> failures{0};
  auto run = [&](const std::string& token, bool usage) {
    for (int i = 0; i < 10; ++i) {
      bool ok = usage ? client_.CloudUsageInfo(token).ok() : client_.GetUserInfo(token).ok();
      if (!ok) ++failures;
    }
  };
  // The first two threads run one operation with different tokens, and the first and third share a
  // token but run different operations. Mixed-up tokens and mixed-up envelopes both have a chance
  // to show over the 30 calls.
  std::thread a(run, access_, true), b(run, other, true), c(run, access_, false);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(AccountTest, AShortTokenSendsNothing) {
  // The token is too short for the parameters to be made, so the call ends before anything is
  // posted.
  auto usage = client_.CloudUsageInfo("short-token");
  ASSERT_FALSE(usage.ok());
  EXPECT_EQ(usage.error().message().rfind("genparams error: ", 0), 0u);
  // The token is installed before the parameters are made, so it stays on the client although the
  // call failed.
  EXPECT_EQ(client_.Token(), "short-token");
  EXPECT_EQ(emu_->Requests().value("QueryCloudUsageInfo", 0), 0);
  EXPECT_TRUE(CollectorLabels().empty());
}

TEST(UsageBytes, KibToBytes) {
  // Both numbers are in KiB. The rows with a bad total still convert the used size, since the two
  // are handled separately: "12 " gives a total of 0, while 2 becomes 2048.
  struct Case {
    const char* total;
    int64_t used;
    uint64_t want_total, want_used;
  } cases[] = {
      {"1048576", 524288, 1073741824ull, 536870912ull},
      {"abc", 1, 0, 1024},
      {"", 0, 0, 0},
      {"-5", -3, 0, 0},
      {"12 ", 2, 0, 2048},
  };
  for (const auto& c : cases) {
    // Starting at 99 shows that both outputs are written even for bad input, where a 0 left from
    // before would hide a missing write.
    uint64_t total = 99, used = 99;
    zoapi::UsageBytes(model::UsageInfo{c.total, c.used}, &total, &used);
    EXPECT_EQ(total, c.want_total) << c.total;
    EXPECT_EQ(used, c.want_used) << c.total;
  }
}

TEST(Drive, IsOneClientWithTheBuildsConstants) {
  EXPECT_EQ(zoapi::Drive.ClientId, "2455477614");
  EXPECT_EQ(zoapi::Drive.Channel, "cloud_win");
  EXPECT_EQ(zoapi::Drive.PlatForm, "3");
  // The secret and the token are checked by length alone, unlike the constants above.
  EXPECT_EQ(zoapi::Drive.ClientSecret.size(), 16u);
  EXPECT_EQ(zoapi::Drive.Token().size(), 36u);
}

}  // namespace
