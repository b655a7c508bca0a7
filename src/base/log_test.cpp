/*
 * Checks the exact text of both line layouts and how Logger treats its files. The layout tests
 * share a fixture that fixes the time zone and one instant, so the expected strings can be spelled
 * out. The Logger tests that write files use a temporary directory named after the process id,
 * read the files back through separate streams and remove the directory at the end.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <vector>

namespace base {
namespace {

class LogLayout : public ::testing::Test {
 protected:
  // localtime_r need not reread TZ by itself, hence tzset after each change. TZ belongs to the
  // whole process, so TearDown clears it for the tests that follow.
  void SetUp() override {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
  // 2023-05-09 14:43:33 in UTC+8.
  Clock::time_point t_ = Clock::from_time_t(1683614613);
};

TEST_F(LogLayout, KeyValueLines) {
  const std::string kTime = "time=\"2023-05-09T14:43:33+08:00\"";
  struct Case {
    Level level;
    std::string msg, want;
  } cases[] = {
      {Level::kInfo, "[ZOAPI] delete (/a): OK. <<0.12>>",
       kTime + " level=info msg=\"[ZOAPI] delete (/a): OK. <<0.12>>\"\n"},
      {Level::kError, "say \"hi\" \\ now", kTime + " level=error msg=\"say \\\"hi\\\" \\\\ now\"\n"},
      {Level::kInfo, "line1\nline2", kTime + " level=info msg=\"line1\\nline2\"\n"},
      {Level::kInfo, "初始化上传地址成功,url=https://x", kTime + " level=info msg=\"初始化上传地址成功,url=https://x\"\n"},
      {Level::kInfo, "plain-word_1.2/3@x^+", kTime + " level=info msg=plain-word_1.2/3@x^+\n"},
      {Level::kDebug, "", kTime + " level=debug\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeyValueLine(t_, c.level, c.msg), c.want) << c.msg;
}

TEST_F(LogLayout, UtcIsWrittenAsZ) {
  // Overrides the fixture's zone until TearDown; the same instant reads eight hours earlier,
  // 06:43:33 instead of 14:43:33.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(Rfc3339Local(t_), "2023-05-09T06:43:33Z");
}

TEST_F(LogLayout, PatternLines) {
  EXPECT_EQ(PatternLine(t_, Level::kInfo, "Mount X:"), "[INFO]: 2023-05-09 14:43:33 - Mount X:\n");
  EXPECT_EQ(PatternLine(t_, Level::kWarning, "w"), "[WARNING]: 2023-05-09 14:43:33 - w\n");
  // A message ending in a line break keeps it; placeholders inside the message stay as text.
  EXPECT_EQ(PatternLine(t_, Level::kDebug, "%lvl% %time%\n"), "[DEBUG]: 2023-05-09 14:43:33 - %lvl% %time%\n\n");
  // A name from outside cannot forge a line, nor hide one behind escapes.
  EXPECT_EQ(PatternLine(t_, Level::kWarning, "/a\n[INFO]: 2023-05-09 14:43:33 - forged\r\x1b[2K\tb"),
            "[WARNING]: 2023-05-09 14:43:33 - /a\\n[INFO]: 2023-05-09 14:43:33 - forged\\r\\x1b[2K\tb\n");
}

TEST(Logger, ThresholdWholeLinesAndMode) {
  auto dir = std::filesystem::temp_directory_path() / ("zolanfs-log-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "x.log").string();
  {
    Logger log(path, Layout::kKeyValue, Level::kInfo);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&log, t] {
        // A line carries 100 copies of its thread's letter, so bytes from another thread would
        // show inside it. The space and the ! force quotes around the message.
        for (int i = 0; i < 200; ++i) log.Info(std::string(100, 'a' + t) + " !");
      });
    for (auto& th : threads) th.join();
    // Below the kInfo threshold; if written, it would make the count 801 and fail the level=info
    // check.
    log.Debug("hidden");
  }
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_NE(line.find("level=info msg=\""), std::string::npos);
    // Ends the test before the subtraction below could wrap around on a short line.
    ASSERT_GT(line.size(), 104u);
    // The quoted message is 1 + 100 + 2 + 1 = 104 characters. From the end come the quote, the !
    // and the space, so size() - 4 is the last letter, and the other 99 must equal it.
    EXPECT_EQ(line.substr(line.size() - 104), "\"" + std::string(100, line[line.size() - 4]) + " !\"");
  }
  // Four threads wrote 200 lines each.
  EXPECT_EQ(n, 800);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

// A buffered log writes a warning, with what came before it, at once, and
// everything at Flush (whether a line waits in between depends on the timer).
TEST(Logger, BufferedLinesReachTheFileAtAWarningAndAtFlush) {
  auto dir = std::filesystem::temp_directory_path() / ("zolanfs-blog-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "x.log").string();
  // Opens the file afresh at each call, so it sees only what has left the logger's buffer.
  auto text = [&] {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  Logger log(path, Layout::kPattern, Level::kDebug, Flushing::kBuffered);
  log.Debug("first");
  log.Warning("second");
  EXPECT_NE(text().find("first"), std::string::npos);
  EXPECT_NE(text().find("second"), std::string::npos);
  log.Debug("third");
  log.Flush();
  EXPECT_NE(text().find("third"), std::string::npos);
  // The logger still has the file open here; POSIX lets an open file be removed and written to
  // afterwards.
  std::filesystem::remove_all(dir);
}

// Past the size cap the log is begun anew, the old lines kept in NAME.1.log
// (then .2): only `files` old files stay, every one owner-only, no line torn.
TEST(Logger, RotatesBySizeKeepingAFewOwnerOnlyFiles) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("zolanfs-rlog-" + std::to_string(getpid()));
  // Leftovers of an earlier process with the same id would add names to the listing checked below.
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = (dir / "x.log").string();
  {
    Logger log(path, Layout::kKeyValue, Level::kInfo, Flushing::kEachLine, Rotation{4096, 2});
    // A line is about 120 bytes, so 400 of them make some 48 KB, more than ten times the 4096 cap:
    // enough rotations to push the oldest files out.
    for (int i = 0; i < 400; ++i) log.Info("line " + std::to_string(i) + " " + std::string(60, 'x'));
  }
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory order is unspecified. Once sorted, digits come before letters, so x.1.log precedes
  // x.log.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.1.log", "x.2.log", "x.log"}));
  for (const auto& name : names) {
    const auto p = dir / name;
    // The 200 bytes leave room for one line past the cap.
    EXPECT_LE(fs::file_size(p), 4096u + 200u) << name;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << name;
  }
  std::ifstream in(path);
  std::string last, line;
  while (std::getline(in, line)) last = line;
  // The newest line must be in the current file, not in a rotated one.
  EXPECT_NE(last.find("line 399 "), std::string::npos) << last;
  fs::remove_all(dir);
}

TEST(Logger, UnopenableFileLosesLinesQuietly) {
  // open() does not create missing directories, so this fails whatever the user's rights.
  Logger log("/nonexistent-dir/x.log", Layout::kPattern, Level::kDebug);
  EXPECT_FALSE(log.is_open());
  // Must return quietly although logger_ is null.
  log.Info("lost");
}

}  // namespace
}  // namespace base
