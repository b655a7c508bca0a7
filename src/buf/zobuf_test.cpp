/*
 * Checks the growing buffer with a writer and a reader on separate threads: what can be read while
 * it fills, what wakes a waiter, and what stays fixed after the finish. Generous deadlines turn a
 * missed wakeup into a failed check instead of a hang.
 */
#include "buf/zobuf.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace buf {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Zobuf, ReaderSeesOnlyBytesInPlaceWhileItGrows) {
  const size_t kTotal = 1 << 20;
  Zobuf b(3, kTotal);
  EXPECT_EQ(b.Curslice(), 3);
  std::thread writer([&] {
    std::string chunk(4096, '\0');
    for (size_t off = 0; off < kTotal; off += chunk.size()) {
      // 4096 is no multiple of 251, so the pattern shifts from chunk to chunk (the second starts
      // at 80) and a misplaced chunk shows.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((off + i) % 251);
      EXPECT_EQ(b.Write(chunk), chunk.size());
    }
    b.Finish();
  });
  std::vector<char> out(kTotal);
  size_t have = 0;
  while (have < kTotal) {
    // Asking for one byte more than it has, the reader takes whatever arrived, in pieces of any
    // size.
    size_t len = b.WaitFor(have + 1, Clock::now() + std::chrono::seconds(10));
    ASSERT_GT(len, have);
    ASSERT_EQ(b.ReadAt(have, out.data() + have, len - have), len - have);
    for (size_t i = have; i < len; ++i) ASSERT_EQ(out[i], static_cast<char>(i % 251)) << i;
    have = len;
  }
  writer.join();
}

TEST(Zobuf, WaiterWakesOnArrivalNotAtDeadline) {
  Zobuf b(0);
  std::atomic<bool> woke{false};
  auto start = Clock::now();
  std::thread reader([&] {
    b.WaitFor(3, start + std::chrono::seconds(30));
    woke = true;
  });
  // Two bytes do not satisfy a wait for three; the second write does.
  b.Write("ab");
  b.Write("c");
  reader.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(30));
}

TEST(Zobuf, FinishedBufferTakesNoMoreBytesAndWakesWaiters) {
  Zobuf b(0);
  b.Write("xy");
  std::thread reader([&] { EXPECT_EQ(b.WaitFor(100, Clock::now() + std::chrono::seconds(30)), 2u); });
  b.Finish();
  reader.join();
  EXPECT_EQ(b.Write("late bytes of an abandoned download"), 0u);
  EXPECT_EQ(b.Len(), 2u);
  char c[4];
  // From offset 1 of "xy" one byte is left; offset 5 lies past the end.
  EXPECT_EQ(b.ReadAt(1, c, 4), 1u);
  EXPECT_EQ(b.ReadAt(5, c, 4), 0u);
}

TEST(Zobuf, TheFirstFinishSettlesTheOutcome) {
  Zobuf running(0);
  EXPECT_FALSE(running.Outcome().has_value());

  Zobuf failed(0);
  failed.Finish(base::Error(base::ErrorKind::kTransport, "cut"));
  failed.Finish();  // a reader dropping it afterwards changes nothing
  ASSERT_TRUE(failed.Outcome().has_value());
  EXPECT_EQ(failed.Outcome()->error().kind(), base::ErrorKind::kTransport);

  Zobuf abandoned(0);
  abandoned.Finish();  // the reader gave it up first
  abandoned.Finish(base::Error("late failure of its download"));
  ASSERT_TRUE(abandoned.Outcome().has_value());
  EXPECT_TRUE(abandoned.Outcome()->ok());
}

}  // namespace
}  // namespace buf
