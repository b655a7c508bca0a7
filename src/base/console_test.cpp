#include "base/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// A pipe nobody reads: every line is still taken at once; what does not fit
// is dropped and counted, and once the reader catches up a line says how many.
TEST(ConsoleWriter, AnUnreadOutputDropsAndCountsInsteadOfBlocking) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_GT(::fcntl(p[1], F_SETPIPE_SZ, 4096), 0);
  const int kLines = 3000;
  std::string got;
  uint64_t dropped = 0;
  {
    ConsoleWriter w(16 * 1024);
    for (int i = 0; i < kLines; ++i) w.Line(p[1], "line " + std::to_string(i) + std::string(80, '.'));
    dropped = w.Dropped();
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(dropped, static_cast<uint64_t>(kLines));

    std::thread reader([&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    });
    ASSERT_TRUE(w.Flush(std::chrono::seconds(60)));
    w.Line(p[1], "after");
    ASSERT_TRUE(w.Flush(std::chrono::seconds(60)));
    EXPECT_EQ(w.Dropped(), dropped);
    ::close(p[1]);
    reader.join();
  }
  ::close(p[0]);

  // Every line is whole and in order; each gap is told, with its size, where
  // the next line was taken, the last one before "after".
  std::istringstream in(got);
  std::string line;
  uint64_t next = 0, told = 0;
  const std::string notice = " line(s) dropped here: the output was not read in time";
  while (std::getline(in, line) && line != "after") {
    if (line.rfind("[console] ", 0) == 0) {
      ASSERT_EQ(line.substr(line.find(' ', 10)), notice) << line;
      const uint64_t n = std::stoull(line.substr(10));
      EXPECT_GT(n, 0u);
      next += n;
      told += n;
    } else {
      ASSERT_EQ(line, "line " + std::to_string(next) + std::string(80, '.'));
      ++next;
    }
  }
  EXPECT_EQ(line, "after");
  EXPECT_EQ(next, static_cast<uint64_t>(kLines));
  EXPECT_EQ(told, dropped);
}

}  // namespace
}  // namespace base
