/*
 * Checks the session keeper at two levels: the period, ticker and token-reading rules with literal
 * inputs, then calls such as CheckMount, Refresh and Reset against an emulator. For the second
 * level the fixture sets up scratch folders, a new emulator and a valid token pair for each test.
 * Load writes a configuration file and reads it back as a record, and Saved parses that file again
 * after the call under test. The session has three holders that must agree, namely the record, the
 * file and zoapi::Drive, and the tests compare them after renewals, resets and hand-overs.
 */
#include "tools/session.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "support/emulator.h"
#include "platform/ui_secret.h"
#include "support/scratch.h"
#include "tools/drives.h"
#include "wire/http.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"

namespace tools {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The cases sit on both sides of the rule's limits: 21 gives 21 - 20 = 1, while 20 is halved, (20
// + 1) / 2 = 10, and 3 gives (3 + 1) / 2 = 2. Zero and negative lifetimes take the fixed 80.
TEST(RefreshPeriod, Rule) {
  struct Case {
    int64_t expires_in;
    int64_t period;
  } cases[] = {{604799, 604779}, {100, 80}, {21, 1}, {20, 10}, {3, 2},
               {2, 1},           {1, 1},    {0, 80}, {-5, 80},
               {INT64_MAX, kMaxLifetime - 20}};  // clamped: the ticks after it cannot overflow
  for (const auto& c : cases)
    EXPECT_EQ(RefreshPeriod(c.expires_in), seconds(c.period)) << c.expires_in;
}

TEST(Ticker, HoldsBackOneTickAndDropsTheRest) {
  using T = Ticker::Clock::time_point;
  // Times are passed in, so the test never sleeps. The calls on one ticker build on each other,
  // because Next also moves the stored tick on.
  const T t0{};
  Ticker ticker(t0, seconds(10));
  EXPECT_EQ(ticker.Next(t0 + seconds(2)), t0 + seconds(10));   // after the start-up sleep
  EXPECT_EQ(ticker.Next(t0 + seconds(11)), t0 + seconds(20));  // a short renewal
  // A renewal from 20 s to 45 s: the tick of 30 s is held back, that of 40 s dropped.
  EXPECT_EQ(ticker.Next(t0 + seconds(45)), t0 + seconds(45));
  // At 45 s the stored tick was 30 s, so (45 - 30) / 10 + 1 = 2 periods were added and the next
  // tick is 50 s, still on the original grid.
  EXPECT_EQ(ticker.Next(t0 + seconds(47)), t0 + seconds(50));
  // A renewal that ends exactly on a tick serves that tick at once.
  EXPECT_EQ(ticker.Next(t0 + seconds(60)), t0 + seconds(60));
  // Serving the tick of 60 s on time still adds one period, 0 + 1, so the same tick is not handed
  // out twice.
  EXPECT_EQ(ticker.Next(t0 + seconds(61)), t0 + seconds(70));

  Ticker fast(t0, seconds(1));  // a period shorter than the start-up sleep
  // The ticks of 1 s and 2 s are both due here: one is served, and the stored tick moves by (2 -
  // 1) / 1 + 1 = 2 periods to 3 s.
  EXPECT_EQ(fast.Next(t0 + seconds(2)), t0 + seconds(2));
  EXPECT_EQ(fast.Next(t0 + std::chrono::milliseconds(2500)), t0 + seconds(3));
}

TEST(ReadTokenPair, MembersAndShapes) {
  auto full = ReadTokenPair(
      model::Json::parse(R"({"access_token":"a","refresh_token":"r","expires_in":600.9})"));
  // An assertion that ends the test, since the lines after it dereference the result.
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->access_token, "a");
  EXPECT_EQ(full->refresh_token, "r");
  // A fractional lifetime is cut towards zero, not rounded: 600.9 reads as 600.
  EXPECT_EQ(full->expires_in, 600);
  auto text = ReadTokenPair(model::Json::parse(R"({"expires_in":"-600"})"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->access_token, "");
  EXPECT_EQ(text->expires_in, -600);
  // The number must fill the whole text: parsing stops at the h, so the result is 0 and not 6.
  EXPECT_EQ(ReadTokenPair(model::Json::parse(R"({"expires_in":"6h"})"))->expires_in, 0);
  // This value still fits int64_t, so it is read as it stands and then clamped, rather than turned
  // into 0 as an unsigned value beyond that range would be.
  EXPECT_EQ(ReadTokenPair(model::Json::parse(R"({"expires_in":9223372036854775807})"))->expires_in, kMaxLifetime);
  // Only a JSON object can have missing members; other shapes are errors, so a caller can tell an
  // odd reply from one with empty tokens.
  for (const char* data : {R"("sealed")", "[1]", "null", "7"})
    EXPECT_FALSE(ReadTokenPair(model::Json::parse(data)).ok()) << data;
}

// The session keeper in this process, against the emulator, on a record
// loaded from a scratch configuration, with a fake browser opener.
class Keeper : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    std::string bin = scratch_.root() + "/bin";
    // The fake opener appends its argument, one line a call, so BrowserOpened can check every
    // address it was given.
    testsupport::WriteText(bin + "/xdg-open",
                           "#!/bin/sh\necho \"$1\" >> " + scratch_.root() + "/opened\n");
    // A lookup through PATH needs the execute permission, which writing the text does not promise.
    chmod((bin + "/xdg-open").c_str(), 0755);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    json s = emu_->Session();
    access_ = s["access_token"];
    refresh_ = s["refresh_token"];
  }
  // TearDown runs before the fixture's members are destroyed, so emu_ still exists during this
  // call.
  void TearDown() override { zoapi::CloseIdleConnections(); }

  std::unique_ptr<conf::WebCnf> Load(const json& fields) {
    json file = {{"port", 18081},
                 {"phonenum", "13800000000"},
                 {"username", "Li Lei"},
                 {"downdone", 1},
                 {"expiresin", 604799}};
    // The caller's fields win over the defaults above, so a test can replace the lifetime or add
    // tokens. The default downdone of 1 lets ExpectSignedOut see that a reset really changed it to
    // 0.
    file.update(fields);
    testsupport::WriteText(File(), file.dump());
    conf::ResetStoreForTest();
    return conf::LoadCnf();
  }
  std::string File() const { return scratch_.config() + "/zolanfs/web.json"; }
  json Saved() const { return json::parse(testsupport::ReadText(File())); }
  // The opener is given the launch page (never the key itself), which sends
  // the browser on to the address with the key.
  bool BrowserOpened() {
    const std::string page = scratch_.config() + "/zolanfs/open-ui.html";
    std::istringstream opened(testsupport::ReadText(scratch_.root() + "/opened"));
    size_t lines = 0;
    for (std::string l; std::getline(opened, l); ++lines)
      if (l != "file://" + page) return false;
    // An empty log means the opener has not run yet, which EventuallyOpened takes as a reason to
    // go on waiting.
    if (lines == 0) return false;
    auto secret = platform::LoadUiSecret();
    return secret.ok() && testsupport::ReadText(page).find("http://127.0.0.1:18081/?k=" + *secret) != std::string::npos;
  }
  // Waits for the detached opener.
  bool EventuallyOpened() {
    // Waits at most 500 * 20 ms, about 10 s, plus the time of the checks; the call after the loop
    // gives the final answer.
    for (int i = 0; i < 500 && !BrowserOpened(); ++i) usleep(20 * 1000);
    return BrowserOpened();
  }
  void ExpectSignedOut(const json& f) {
    EXPECT_EQ(f["accesstoken"], "");
    EXPECT_EQ(f["refreshtoken"], "");
    EXPECT_EQ(f["expiresin"], 100);
    EXPECT_EQ(f["ismount"], 0);
    EXPECT_EQ(f["mountpoint"], "");
    EXPECT_EQ(f["downdone"], 0);
    // A reset ends the session but keeps who the user was: these are the defaults from Load,
    // untouched.
    EXPECT_EQ(f["phonenum"], "13800000000");
    EXPECT_EQ(f["username"], "Li Lei");
  }

  // Declared before emu_, so it is destroyed after it and the scratch folders outlast the
  // emulator.
  testsupport::ScratchHome scratch_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::string access_, refresh_;
};

// The refresh token is valid here, yet it does not rescue the session: a refused user query makes
// CheckMount reset and return before it tries a renewal.
TEST_F(Keeper, CheckMountWithARejectedTokenResetsAndOpensTheBrowser) {
  auto record = Load({{"accesstoken", "not-a-token-0000"},
                      {"refreshtoken", refresh_},
                      {"ismount", 1},
                      {"mountpoint", "K:"}});
  testing::internal::CaptureStderr();
  CheckMount(*record);
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" CheckMount GetUserInfo err: "), std::string::npos) << err;
  ExpectSignedOut(Saved());
  EXPECT_TRUE(EventuallyOpened());
  // The page it opens can say why, and offer K: again after the sign-in.
  base::MutexLock lock(&record->mu);
  EXPECT_EQ(record->Ended.why, "refused");
  // Reset copies the mount point into Ended before clearing it, so K: is known here although the
  // saved mountpoint is empty.
  EXPECT_EQ(record->Ended.mountPoint, "K:");
}

TEST_F(Keeper, AResetLeavesASessionHandedOverAfterTheCheckAlone) {
  auto record = Load({{"accesstoken", "not-a-token-0000"}, {"refreshtoken", refresh_}});
  // The check found "not-a-token-0000" invalid; meanwhile the UI handed a new session over.
  WriteSession(*record, access_, refresh_);
  // The record's token no longer equals the one passed, so Reset returns at its first check,
  // before the unmount and before any write.
  Reset(*record, "not-a-token-0000");
  json f = Saved();
  EXPECT_EQ(f["accesstoken"].get<std::string>().empty(), false);
  EXPECT_EQ(zoapi::Drive.Token(), access_);
  {
    base::MutexLock lock(&record->mu);
    EXPECT_EQ(record->AccessToken, access_);
  }
  // The session it did find invalid is ended, in the record and in the client.
  Reset(*record, access_);
  ExpectSignedOut(Saved());
  EXPECT_EQ(zoapi::Drive.Token(), "");
}

TEST_F(Keeper, ARenewalInFlightNeverOverwritesANewerHandOver) {
  auto record = Load({{"accesstoken", access_}, {"refreshtoken", refresh_}});
  // The delay holds the reply back so that the hand-over lands after Refresh has copied the old
  // tokens and before it writes the new ones.
  emu_->Fault({{"target", "AppRefreshToken"}, {"kind", "delay"}, {"value", 1500}, {"count", 1}});
  testing::internal::CaptureStderr();
  std::thread renewal([&] { Refresh(*record); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the renewal is on its way
  json newer = emu_->Session();
  // Without only_if this write is unconditional. Refresh later passes the old access token as
  // only_if, finds another in the record and writes nothing.
  WriteSession(*record, newer["access_token"], newer["refresh_token"]);
  renewal.join();
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  testing::internal::GetCapturedStderr();
  // Whichever came last, the newer session is the one kept.
  base::MutexLock lock(&record->mu);
  EXPECT_EQ(record->AccessToken, newer["access_token"]);
  EXPECT_EQ(record->RefreshToken, newer["refresh_token"]);
}

TEST_F(Keeper, AFailedMountLeavesTheRecordSayingNotMounted) {
  auto record = Load({{"accesstoken", access_}, {"refreshtoken", refresh_}, {"ismount", 1}, {"mountpoint", "K:"}});
  testsupport::WriteText(scratch_.drives() + "/K", "a file where the drive's folder goes");
  auto status = std::make_shared<std::atomic<int>>(0);
  MountRecorded(*record, "K:", status);
  StopMounts();  // joins the mount's thread
  // Read after the join, because the mount's thread shares this status and it could still hold its
  // initial 0 before that.
  EXPECT_EQ(status->load(), zofs::kMountRefused);
  EXPECT_EQ(Saved()["ismount"], 0);
  EXPECT_EQ(Saved()["mountpoint"], "");
}

// In all three cases the record ends as not mounted, by different ways: the first was not mounted,
// the second finds its letter taken, the third also starts unmounted. The third shows that a
// refused renewal inside CheckMount is only logged, whereas in Refresh it resets the session.
TEST_F(Keeper, CheckMountRenewsAndRestoresTheMountState) {
  struct Case {
    const char* name;
    bool good_refresh;
    int ismount;
    bool letter_taken;
    bool renewed;
  } cases[] = {
      {"not mounted: letter forgotten", true, 0, false, true},
      {"letter taken: mount state cleared", true, 1, true, true},
      {"renewal refused: old tokens kept", false, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = emu_->Session();
    std::string access = s["access_token"],
                refresh = c.good_refresh ? s["refresh_token"] : "not-a-refresh-token";
    // Clears what an earlier case left under K, so that letter_taken alone decides whether the
    // letter is in use.
    std::filesystem::remove_all(scratch_.drives() + "/K");
    if (c.letter_taken) std::filesystem::create_directories(scratch_.drives() + "/K/theirs");
    auto record = Load({{"accesstoken", access},
                        {"refreshtoken", refresh},
                        {"ismount", c.ismount},
                        {"mountpoint", "K:"}});
    testing::internal::CaptureStderr();
    CheckMount(*record);
    base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("CheckMount RefreshToken err: ") != std::string::npos, !c.renewed) << err;

    json f = Saved();
    EXPECT_EQ(f["ismount"], 0);
    EXPECT_EQ(f["mountpoint"], "");
    base::MutexLock lock(&record->mu);
    // A renewal must change the token and a failed one must leave it, so one comparison covers
    // both outcomes.
    EXPECT_EQ(record->AccessToken != access, c.renewed);
    EXPECT_FALSE(record->AccessToken.empty());
    // The saved tokens are in a protected form, so they are converted back before they are
    // compared with the record's.
    EXPECT_EQ(conf::UnprotectToken(f["accesstoken"]), record->AccessToken);
    EXPECT_EQ(conf::UnprotectToken(f["refreshtoken"]), record->RefreshToken);
    EXPECT_EQ(zoapi::Drive.Token(), record->AccessToken);
    EXPECT_EQ(f["phonenum"], "13800000000");
  }
  EXPECT_TRUE(EventuallyOpened());
}

TEST_F(Keeper, RefreshStoresTheNewPairInTheRecordTheFileAndDrive) {
  auto record = Load({{"accesstoken", access_}, {"refreshtoken", refresh_}});
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Refresh(*record);
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  std::string out = testing::internal::GetCapturedStdout();
  base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" refresh success.\n"), std::string::npos) << err;
  // A match at position 0 is a prefix test. Keys are printed in sorted order, so access_token
  // would come before expires_in if it had not been removed.
  EXPECT_EQ(out.rfind("data: map[expires_in:", 0), 0u) << out;

  json f = Saved();
  base::MutexLock lock(&record->mu);
  EXPECT_NE(record->AccessToken, access_);
  EXPECT_NE(record->RefreshToken, refresh_);
  EXPECT_EQ(out.find(record->AccessToken), std::string::npos);
  EXPECT_EQ(out.find(record->RefreshToken), std::string::npos);
  EXPECT_EQ(conf::UnprotectToken(f["accesstoken"]), record->AccessToken);
  EXPECT_EQ(conf::UnprotectToken(f["refreshtoken"]), record->RefreshToken);
  EXPECT_EQ(f["expiresin"], record->ExpiresIn);
  EXPECT_GT(record->ExpiresIn, 0);
  EXPECT_EQ(zoapi::Drive.Token(), record->AccessToken);
}

// Three ways to the same reset: the service refuses the refresh token, a stored token is empty so
// no request is made, or the reply has status 401.
TEST_F(Keeper, ARefusedOrImpossibleRenewalResetsTheSession) {
  struct Case {
    const char* name;
    json tokens;
    const char* line;
  } cases[] = {
      {"refused",
       {{"accesstoken", access_}, {"refreshtoken", "not-a-refresh-token"}},
       " RefreshToken err: "},
      {"no refresh token",
       {{"accesstoken", access_}, {"refreshtoken", ""}},
       " [Refresh] accessToken or refreshToken is empty\n"},
      {"HTTP 401", {{"accesstoken", access_}, {"refreshtoken", refresh_}}, " RefreshToken err: resp.StatusCode 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fields = c.tokens;
    // Starting as mounted on K: makes the cleared mount fields in ExpectSignedOut the work of the
    // reset.
    fields["ismount"] = 1;
    fields["mountpoint"] = "K:";
    auto record = Load(fields);
    // Set only for the last case, so the ones before it get the emulator's own answers.
    if (std::string(c.name) == "HTTP 401")
      emu_->Fault({{"target", "AppRefreshToken"}, {"kind", "status"}, {"value", 401}});
    testing::internal::CaptureStderr();
    Refresh(*record);
    base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    ExpectSignedOut(Saved());
  }
}

// Only the invalid-token answer ends a session: out of reach, another code or
// an HTTP error keep the session and the mount state.
TEST_F(Keeper, AnythingButARefusalKeepsTheSession) {
  struct Case {
    const char* name;
    const char* target;
    json fault;
    std::function<void(conf::WebCnf&)> run;
  } cases[] = {
      {"start-up check, 502", "AppQueryUserV2", {{"kind", "status"}, {"value", 502}}, [](conf::WebCnf& r) { CheckMount(r); }},
      {"renewal, 502", "AppRefreshToken", {{"kind", "status"}, {"value", 502}}, [](conf::WebCnf& r) { Refresh(r); }},
      {"start-up check, code 9999", "AppQueryUserV2", {{"kind", "code"}, {"value", "9999"}},
       [](conf::WebCnf& r) { CheckMount(r); }},
      {"renewal, code 9999", "AppRefreshToken", {{"kind", "code"}, {"value", "9999"}}, [](conf::WebCnf& r) { Refresh(r); }},
      {"renewal, 500", "AppRefreshToken", {{"kind", "status"}, {"value", 500}}, [](conf::WebCnf& r) { Refresh(r); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json s = emu_->Session();
    auto record = Load({{"accesstoken", s["access_token"]}, {"refreshtoken", s["refresh_token"]}, {"ismount", 0}});
    json fault = c.fault;
    fault["target"] = c.target;
    emu_->Fault(fault);
    // After a failed user query that is no refusal, CheckMount goes on to renew. The renewal must
    // fail too, or it would replace the tokens that are compared below.
    if (std::string(c.target) == "AppQueryUserV2") {
      fault["target"] = "AppRefreshToken";
      emu_->Fault(fault);
    }
    testing::internal::CaptureStderr();
    c.run(*record);
    base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(" err: "), std::string::npos) << "says what happened: " << err;
    // Cleared before the next case asks for a new session and sets its own fault.
    emu_->ClearFaults();
    json f = Saved();
    EXPECT_EQ(conf::UnprotectToken(f["accesstoken"]), s["access_token"]);
    EXPECT_EQ(conf::UnprotectToken(f["refreshtoken"]), s["refresh_token"]);
  }
}

TEST_F(Keeper, StopsBothThreadsAndKeepsThePeriodOfTheStart) {
  auto record = Load({{"accesstoken", access_}, {"refreshtoken", refresh_}, {"expiresin", 604799}});
  // Declared after record, so it is destroyed first: its destructor joins the threads that still
  // use the record.
  SessionKeeper keeper(*record);
  EXPECT_EQ(keeper.period(), seconds(604779));
  // Opening the browser is the last step of CheckMount, after the renewed tokens were written.
  EXPECT_TRUE(EventuallyOpened());  // the mount check ran to its end
  // Stop wakes the loop from its wait and joins both threads. It comes before the lock below,
  // since a thread that needed the record's lock could otherwise never be joined.
  keeper.Stop();
  base::MutexLock lock(&record->mu);
  // The loop's first tick is 604779 s away, so the changed token can only come from the mount
  // check.
  EXPECT_NE(record->AccessToken, access_);  // renewed by the mount check, period unchanged
}

}  // namespace
}  // namespace tools
