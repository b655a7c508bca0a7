// What a failed upload does next: the table of causes, the waits between
// automatic tries, and the queue that keeps them on a clock of the test's own.
#include "task/retry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/scratch.h"
#include "task/item_queue.h"
#include "task/send_rate.h"
#include "task/store.h"

namespace task {
namespace {

using base::Error;
using K = base::ErrorKind;

TEST(RetriesByItself, OnlyWhatMayGoAwayIsTriedAgain) {
  struct Case {
    Error error;
    bool again;
    const char* reason;
  } cases[] = {
      {Error(K::kTransport, "Send failure: Broken pipe"), true, "Network error (the connection broke off)"},
      {Error(K::kUnreachable, "Couldn't connect"), true, "Network error (the service could not be reached)"},
      {Error(K::kTimedOut, "Timeout was reached"), true, "Time limit reached (the service took too long to answer)"},
      {Error(K::kHttpStatus, "resp status: 500 ", 500), true, "Service error (HTTP 500)"},
      {Error(K::kHttpStatus, "resp status: 503 ", 503), true, "Service error (HTTP 503)"},
      {Error(K::kHttpStatus, "resp status: 507 ", 507), true, "Service error (HTTP 507)"},
      {Error(K::kHttpStatus, "resp status: 429 ", 429), true, "Service error (HTTP 429)"},
      {Error(K::kHttpStatus, "resp status: 408 ", 408), true, "Service error (HTTP 408)"},
      {Error(K::kHttpStatus, "resp status: 413 ", 413), false, "The file is too big for the service"},
      {Error(K::kHttpStatus, "resp status: 400 ", 400), false, "The service refused it (HTTP 400)"},
      {Error(K::kHttpStatus, "resp status: 409 ", 409), false, "The service refused it (HTTP 409)"},
      {Error(K::kRefused, "upload refused: code 9999 x", 0, "9999"), true, "Service error (code 9999: 系统异常)"},
      {Error(K::kRefused, "upload refused: code 9001 x", 0, "9001"), true, "Service error (code 9001: 无法获取密钥)"},
      {Error(K::kRefused, "upload refused: code 4242 x", 0, "4242"), true, "Service error (code 4242)"},
      {Error(K::kRefused, "请求参数错误", 0, "1000"), false, "The service refused it (code 1000: 请求参数错误)"},
      {Error(K::kRefused, "解密失败", 0, "9002"), false, "The service refused it (code 9002: 解密失败)"},
      {Error(K::kRefused, "手机号码格式错误", 0, "7001"), false, "The service refused it (code 7001: 手机号码格式错误)"},
      {Error(K::kBadReply, "upload reply is not a JSON object"), true,
       "Service error (an answer that could not be read)"},
      {Error(K::kLocalIo, "read /x: Input/output error"), false, "The copy on this computer could not be read"},
      {Error(K::kRefusedToken, "resp status: 401 ", 401), false, "The session ended; sign in again"},
      {Error(K::kNotFound, "getFileId: no file"), false, "The uploaded file was not found on the service"},
      {Error(K::kOther, "task /a: totalPart 2 does not fit its 5 bytes"), false, "The upload could not be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(RetriesByItself(c.error), c.again);
    EXPECT_EQ(Reason(c.error), c.reason);
    EXPECT_EQ(LocalCopyReadable(c.error), c.error.kind() != K::kLocalIo);
    // Decided by kind and code: the text does not matter.
    EXPECT_EQ(RetriesByItself(c.error.Relabelled("something else")), c.again);
  }
}

TEST(RetryDelay, DoublesFromHalfAMinuteUpToHalfAnHour) {
  const std::pair<int64_t, int64_t> cases[] = {{0, 30},   {1, 60},   {2, 120},  {3, 240},   {4, 480},
                                               {5, 960},  {6, 1800}, {7, 1800}, {63, 1800}, {1000, 1800}};
  for (const auto& [step, wait] : cases) EXPECT_EQ(RetryDelay(step), wait) << step;
}

TEST(SendRate, MeasuresTheLastSecondsOnly) {
  const auto t0 = SendRate::Clock::time_point{};
  using std::chrono::seconds;
  SendRate r;
  r.Add(t0, 0);
  EXPECT_EQ(r.PerSecond(), 0);
  r.Add(t0 + seconds(1), 1000000);  // a fast start…
  EXPECT_EQ(r.PerSecond(), 1000000);
  for (int i = 2; i <= 6; ++i) r.Add(t0 + seconds(i), 1000000 + (i - 1) * 1000);  // …then a slow link
  EXPECT_EQ(r.PerSecond(), 1000);
}

// One task of a queue taken and ended failed again and again, on the test's
// clock.
class RetryScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_shared<Task>();
    t->Path = "/a.bin";
    t->FileName = "a.bin";
    t->FileSize = 100;
    t->FormField = {{"uniqueId", "u1"}};
    t->Status = TaskStatus::kWaiting;
    q_.Enqueue(t);
    t_ = t;
  }
  // A worker takes it and ends it failed with `e` at `now_`; gives the next try.
  int64_t FailAgain(const Error& e, int64_t progress = 0) {
    Task copy;
    EXPECT_EQ(q_.StartNext(nullptr, copy), t_);
    if (progress > 0) q_.AddProgress(*t_, progress);
    int64_t next = -1;
    EXPECT_EQ(q_.EndFailed(*t_, e, now_, next), TaskStatus::kFailed);
    return next;
  }
  ItemQueue::Entry Row() { return q_.Entries().at(0); }

  testsupport::ScratchHome home_;
  Store store_{home_.cache() + "/zolanfs"};
  ItemQueue q_{store_};
  TaskPtr t_;
  int64_t now_ = 1700000000;
};

TEST_F(RetryScheduleTest, WaitsGrowUntilHalfAnHourAndStartOverWhenAnAttemptGetsFurther) {
  const Error busy(K::kHttpStatus, "resp status: 500 ", 500);
  for (int64_t wait : {30, 60, 120, 240, 480, 960, 1800, 1800}) {
    SCOPED_TRACE(wait);
    const int64_t next = FailAgain(busy);
    EXPECT_EQ(next, now_ + wait);
    EXPECT_EQ(Row().nextTry, next);
    EXPECT_EQ(Row().reason, "Service error (HTTP 500)");
    EXPECT_EQ(Row().error, "resp status: 500 ");
    EXPECT_EQ(q_.RetryDue(next - 1), 0);  // still failed, no worker holds it
    EXPECT_EQ(q_.StatusOf(*t_), TaskStatus::kFailed);
    EXPECT_EQ(q_.Running(), 0);
    now_ = next;
    EXPECT_EQ(q_.RetryDue(now_), 1);
    EXPECT_EQ(q_.StatusOf(*t_), TaskStatus::kWaiting);
  }
  // An attempt that got a part further starts the waits over…
  EXPECT_EQ(FailAgain(busy, 50), now_ + 30);
  now_ += 30;
  ASSERT_EQ(q_.RetryDue(now_), 1);
  EXPECT_EQ(FailAgain(busy), now_ + 60);
  // …and so does the user's Retry, which tries at once.
  ASSERT_TRUE(q_.Retry("u1"));
  EXPECT_EQ(q_.StatusOf(*t_), TaskStatus::kWaiting);
  EXPECT_EQ(FailAgain(busy), now_ + 30);
  // A refusal that will not change waits for the user: no next try.
  ASSERT_TRUE(q_.Retry("u1"));
  EXPECT_EQ(FailAgain(Error(K::kHttpStatus, "resp status: 413 ", 413)), 0);
  EXPECT_EQ(Row().nextTry, 0);
  EXPECT_EQ(Row().reason, "The file is too big for the service");
  EXPECT_EQ(q_.RetryDue(now_ + 365 * 86400), 0);
  EXPECT_EQ(q_.StatusOf(*t_), TaskStatus::kFailed);
}

}  // namespace
}  // namespace task
