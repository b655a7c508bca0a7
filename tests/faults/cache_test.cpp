// Files once read stay on this machine: the whole program on a real mount,
// with the emulator's request counts showing what was downloaded. A file read
// before is read again from disk (also after a restart, also offline), a file
// written here reads back without a download, content changed on the service
// is never served from old bytes, and a cache file cut short is fetched
// again rather than read as zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using testsupport::Eventually;
namespace fs = std::filesystem;

constexpr int64_t kMiB = 1 << 20;

using faults::Says;
using faults::Sh;
using faults::Timed;

std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

class ContentCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
  }
  void Run(std::vector<std::pair<std::string, std::string>> env = {}) {
    program_ = std::make_unique<faults::RunningProgram>(home_, *emu_, json::object(), std::move(env));
    program_->Start();
    program_->SignIn();
    ASSERT_TRUE(program_->Mount());
  }
  // Ends the program (and its mount, so the kernel's pages go) and starts it
  // again on the same files.
  void Restart() {
    program_->Stop();
    program_->Start();
    ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  }
  void TearDown() override {
    if (emu_) emu_->SetNetwork("up");
    program_.reset();
    emu_.reset();
  }
  std::string D(const std::string& rel) { return program_->Drive() + rel; }
  int64_t Downloads() { return emu_->Requests().value("download", 0); }
  std::string ShaOnService(const std::string& path) {
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) return e["sha256"];
    return "";
  }
  std::string Sha(const std::string& rel) {
    Timed t = Sh("sha256sum " + D(rel) + " | cut -c1-64");
    return t.rc == 0 ? t.text.substr(0, 64) : "failed: " + t.text;
  }
  // The account's cache files (one account per test).
  std::vector<fs::path> CacheFiles() {
    std::vector<fs::path> out;
    const fs::path root = home_.cache() + "/zolanfs/content";
    std::error_code ec;
    for (const auto& acct : fs::directory_iterator(root, ec))
      for (const auto& f : fs::directory_iterator(acct.path(), ec)) out.push_back(f.path());
    return out;
  }
  fs::path CacheFileOf(const std::string& path) {
    std::string fid;
    for (const auto& e : emu_->Tree())
      if (e["path"] == path) fid = e["fid"];
    Timed h = Sh("printf %s '" + fid + "' | sha256sum | cut -c1-32");
    for (const auto& f : CacheFiles())
      if (f.filename() == h.text.substr(0, 32)) return f;
    return {};
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

TEST_F(ContentCacheTest, ASecondReadCostsNoDownloadAndNewContentIsNeverServedOld) {
  emu_->PutFile("/c/big.bin", Bytes(50 * kMiB + 12345, 1));
  Run();
  const std::string want = ShaOnService("/c/big.bin");
  ASSERT_EQ(Sha("/c/big.bin"), want);
  EXPECT_GE(Downloads(), 13);  // 13 slices at least
  // Recorded within a second or so; a restart drops the kernel's pages too.
  ASSERT_TRUE(Eventually([&] { return !CacheFileOf("/c/big.bin").empty(); }, std::chrono::seconds(10)));
  sleep(2);
  // A machine busier than the download may let a slice of the first read go
  // uncached (the cache takes at most 32 MiB waiting); read again after a
  // restart (the kernel's pages gone), that one is downloaded and offered
  // once more.
  for (int i = 0; i < 3; ++i) {
    const int64_t before = Downloads();
    Restart();
    ASSERT_EQ(Sha("/c/big.bin"), want);
    if (Downloads() == before) break;
    sleep(2);
  }
  const int64_t first = Downloads();
  Restart();
  EXPECT_EQ(Sha("/c/big.bin"), want);
  EXPECT_EQ(Downloads(), first) << "a second read downloaded again";

  // Changed on the service: the next listing shows the new content, which is read.
  emu_->PutFile("/c/big.bin", Bytes(3 * kMiB, 2));
  ASSERT_EQ(Sh("ls -l " + D("/c")).rc, 0);
  EXPECT_EQ(Sha("/c/big.bin"), ShaOnService("/c/big.bin"));
  EXPECT_GT(Downloads(), first);

  // A cache file cut short while the program was stopped is fetched again,
  // never read as zeros.
  ASSERT_TRUE(Eventually([&] { return !CacheFileOf("/c/big.bin").empty(); }, std::chrono::seconds(10)));
  sleep(2);
  program_->Stop();
  fs::resize_file(CacheFileOf("/c/big.bin"), kMiB);
  program_->Start();
  ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  const int64_t before = Downloads();
  EXPECT_EQ(Sha("/c/big.bin"), ShaOnService("/c/big.bin"));
  EXPECT_GT(Downloads(), before);
}

TEST_F(ContentCacheTest, AFileWrittenHereReadsBackWithoutADownload) {
  Run();
  const std::string src = home_.home() + "/saved.bin";
  {
    std::ofstream(src, std::ios::binary) << Bytes(9 * kMiB + 7, 3);
  }
  ASSERT_EQ(Sh("mkdir " + D("/w") + " && cp " + src + " " + D("/w/saved.bin")).rc, 0);
  ASSERT_TRUE(Eventually([&] { return program_->Uploads().empty() && !ShaOnService("/w/saved.bin").empty(); },
                         std::chrono::seconds(60)));
  sleep(2);
  Restart();
  EXPECT_EQ(Sha("/w/saved.bin"), ShaOnService("/w/saved.bin"));
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(ContentCacheTest, OfflineWhatWasReadReadsAndTheRestAnswersAtOnce) {
  const std::string content = Bytes(48 * kMiB + 100, 4);
  emu_->PutFile("/o/part.bin", content);
  Run();
  // The first two slices (and what read-ahead takes, well before slice 12).
  ASSERT_EQ(Sh("dd if=" + D("/o/part.bin") + " of=/dev/null bs=1M count=8").rc, 0);
  sleep(2);
  Restart();
  emu_->SetNetwork("refuse");
  const std::string head = home_.home() + "/head.bin";
  Timed read = Sh("dd if=" + D("/o/part.bin") + " of=" + head + " bs=1M count=8");
  ASSERT_EQ(read.rc, 0) << read.text;
  std::ifstream in(head, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(got == content.substr(0, 8 * kMiB)) << "offline bytes differ";
  // Until a call finds the service gone the drive does not know; after, at once.
  (void)Sh("dd if=" + D("/o/part.bin") + " of=/dev/null bs=1M skip=45 count=1");
  ASSERT_TRUE(Eventually([&] { return !program_->DriveInfo()["offline"].is_null(); }, std::chrono::seconds(30)));
  Timed missing = Sh("dd if=" + D("/o/part.bin") + " of=/dev/null bs=1M skip=45 count=1");
  EXPECT_TRUE(Says(missing, ENETUNREACH)) << missing.text;
  EXPECT_LT(missing.seconds, 2.0);
  struct stat st {};
  ASSERT_EQ(::stat(D("/o/part.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(content.size())) << "a cached file shown shorter offline";
}

TEST_F(ContentCacheTest, EvictionUnderASmallBudgetKeepsOpenAndPendingContent) {
  for (int i = 0; i < 3; ++i) emu_->PutFile("/e/f" + std::to_string(i) + ".bin", Bytes(4 * kMiB, 10 + i));
  Run({{"ZOLANFS_CACHE_MIB", "9"}});
  // f0 stays open while f1 and f2 are read: the budget holds two of three.
  const int held = ::open(D("/e/f0.bin").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  std::string buf(4 * kMiB, '\0');
  ASSERT_EQ(::pread(held, buf.data(), buf.size(), 0), static_cast<ssize_t>(buf.size()));
  // A written file waiting for its upload is the user's only copy.
  emu_->Fault({{"target", "upload"}, {"kind", "hold"}});
  const std::string pending = Bytes(5 * kMiB, 20);
  {
    std::ofstream(home_.home() + "/pending.bin", std::ios::binary) << pending;
  }
  ASSERT_EQ(Sh("cp " + home_.home() + "/pending.bin " + D("/e/pending.bin")).rc, 0);
  for (const char* f : {"/e/f1.bin", "/e/f2.bin"}) {
    ASSERT_EQ(Sha(f), ShaOnService(f));
    sleep(1);  // read in this order
  }
  // Judged against the budget in the background, once the bytes are synced.
  EXPECT_TRUE(Eventually([&] { return CacheFileOf("/e/f1.bin").empty(); }, std::chrono::seconds(20)))
      << "the least recently read content stayed";
  EXPECT_FALSE(CacheFileOf("/e/f0.bin").empty()) << "content an open file reads was evicted";
  EXPECT_FALSE(CacheFileOf("/e/f2.bin").empty());
  ::close(held);
  EXPECT_EQ(Sh("cmp " + home_.home() + "/pending.bin " + D("/e/pending.bin")).rc, 0);
  emu_->ClearFaults();
  ASSERT_TRUE(Eventually([&] { return !ShaOnService("/e/pending.bin").empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(Sha("/e/pending.bin"), ShaOnService("/e/pending.bin"));
}

TEST_F(ContentCacheTest, AKeptFolderIsDownloadedAndReadableOfflineAfterARestart) {
  emu_->PutFile("/k/a.bin", Bytes(6 * kMiB, 30));
  emu_->PutFile("/k/sub/b.txt", "kept below\n");
  emu_->PutFile("/other.txt", "not kept\n");
  Run();
  ASSERT_EQ(Sh("ls " + D("/k")).rc, 0);
  Timed set = Sh("setfattr -n user.zolanfs.offline -v 1 " + D("/k"));
  ASSERT_EQ(set.rc, 0) << set.text;
  Timed get = Sh("getfattr --absolute-names --only-values -n user.zolanfs.offline " + D("/k"));
  EXPECT_EQ(get.text, "1") << get.text;
  // Downloaded in the background, without a reader.
  ASSERT_TRUE(Eventually([&] { return !CacheFileOf("/k/a.bin").empty() && !CacheFileOf("/k/sub/b.txt").empty(); },
                         std::chrono::seconds(60)));
  sleep(2);
  program_->Stop();
  emu_->SetNetwork("refuse");
  program_->Start();
  ASSERT_TRUE(Eventually([&] { return program_->Mounted(); }, std::chrono::seconds(30)));
  EXPECT_EQ(Sha("/k/a.bin"), ShaOnService("/k/a.bin"));
  EXPECT_EQ(Sha("/k/sub/b.txt"), ShaOnService("/k/sub/b.txt"));
  emu_->SetNetwork("up");
  Timed release = Sh("setfattr -n user.zolanfs.offline -v 0 " + D("/k"));
  EXPECT_EQ(release.rc, 0) << release.text;
  EXPECT_NE(Sh("getfattr -n user.zolanfs.offline " + D("/k")).rc, 0);
}

}  // namespace
