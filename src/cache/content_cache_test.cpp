// The content cache against real files in a temporary folder: what it keeps
// and reads back, what survives a restart, damage to its files and a kill,
// and what the budget removes.
#include "cache/content_cache.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace cache {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kS = kSliceBytes;
// Two whole slices and a short last one: a slice written in the wrong place,
// with the wrong length or cut short does not read back equal.
constexpr int64_t kSize = 2 * kS + 1000;
constexpr int64_t kNoBudget = int64_t{1} << 50;
// Contents of one short slice, for the budget.
constexpr int64_t kSmall = 1000;

int64_t Slices(int64_t size) { return (size + kS - 1) / kS; }
int64_t Len(int64_t size, int64_t k) { return std::clamp<int64_t>(size - (k - 1) * kS, 0, kS); }

std::set<int64_t> All(int64_t size) {
  std::set<int64_t> out;
  for (int64_t k = 1; k <= Slices(size); ++k) out.insert(k);
  return out;
}

// The bytes of slice `k` of content `fid`: pseudo-random and different for
// every content and slice, so zeros, a neighbour's bytes or a torn write show.
std::string Bytes(const std::string& fid, int64_t size, int64_t k) {
  std::string out(static_cast<size_t>(Len(size, k)), '\0');
  uint64_t x = std::hash<std::string>{}(fid) ^ (static_cast<uint64_t>(k) << 40);
  for (size_t i = 0; i < out.size(); i += 8) {
    // splitmix64
    x += 0x9e3779b97f4a7c15ULL;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
  return out;
}

// A fresh folder for one test, removed after it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zolanfs-cache-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::set<std::string> Names(const std::string& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string WholeContent(const std::string& fid, int64_t size) {
  std::string out;
  for (int64_t k = 1; k <= Slices(size); ++k) out += Bytes(fid, size, k);
  return out;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::unique_ptr<state::StateDb> MustOpen(const std::string& file) {
  auto db = state::StateDb::Open(file, nullptr);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? std::move(db).value() : nullptr;
}

// The slices the index records for `fid`.
std::set<int64_t> Recorded(state::StateDb& db, const std::string& fid) {
  std::set<int64_t> out;
  for (const auto& row : db.Contents()) {
    if (row.fid != fid) continue;
    for (auto [k, len] : row.slices) out.insert(k);
  }
  return out;
}

// Lets the millisecond clock move on, so reads one after the other are told apart.
void Tick() { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }

// A database and a cache in a fresh folder; the cache is opened again at will
// over the same database and folder.
class Rig {
 public:
  Rig() { db = MustOpen(dir_.path() + "/acct.db"); }
  ~Rig() { cache.reset(); }

  void Open(int64_t budget = kNoBudget) {
    cache.reset();
    cache = std::make_unique<ContentCache>(*db, folder(), budget, nullptr);
  }
  void Close() { cache.reset(); }

  // Puts slices `ks` of `fid` (every slice when none are named), noting the
  // file the cache made for it.
  void Put(const std::string& fid, int64_t size, std::vector<int64_t> ks = {}) {
    if (ks.empty()) {
      const std::set<int64_t> all = All(size);
      ks.assign(all.begin(), all.end());
    }
    std::set<std::string> before = Files();
    for (int64_t k : ks) cache->Put(fid, size, k, Bytes(fid, size, k));
    for (const auto& name : Files()) {
      if (!before.count(name)) files_[fid] = folder() + "/" + name;
    }
  }

  // The slices of `fid` that read back whole. Each must equal what was put;
  // one that does not read back must be gone (never zeros, never kept).
  std::set<int64_t> Present(const std::string& fid, int64_t size) {
    std::set<int64_t> out;
    for (int64_t k = 1; k <= Slices(size); ++k) {
      std::string want = Bytes(fid, size, k), got(want.size(), '\0');
      if (cache->Read(fid, k, 0, got.data(), got.size())) {
        EXPECT_TRUE(got == want) << fid << " slice " << k << " reads back other bytes";
        out.insert(k);
      } else {
        EXPECT_FALSE(cache->Has(fid, k)) << fid << " slice " << k << " is held but does not read";
      }
    }
    return out;
  }

  // The slices Has answers for, without reading them (a read counts as use).
  std::set<int64_t> Held(const std::string& fid, int64_t size) {
    std::set<int64_t> out;
    for (int64_t k = 1; k <= Slices(size); ++k) {
      if (cache->Has(fid, k)) out.insert(k);
    }
    return out;
  }

  std::string FileOf(const std::string& fid) {
    EXPECT_TRUE(files_.count(fid)) << "no file was made for " << fid;
    return files_.count(fid) ? files_[fid] : dir_.path() + "/none";
  }
  std::string NameOf(const std::string& fid) { return fs::path(FileOf(fid)).filename().string(); }
  std::set<std::string> Files() { return Names(folder()); }
  std::string folder() const { return dir_.path() + "/content"; }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;  // first: removed after the cache and the database are closed
  std::map<std::string, std::string> files_;

 public:
  std::unique_ptr<state::StateDb> db;
  std::unique_ptr<ContentCache> cache;
};

TEST(ContentCacheTest, PutSlicesReadBackByteExact) {
  Rig r;
  r.Open();
  // Out of order, one left out.
  r.Put("a", kSize, {3, 1});
  EXPECT_EQ(r.Present("a", kSize), (std::set<int64_t>{1, 3}));
  EXPECT_FALSE(r.cache->Complete("a", kSize));

  const std::string s1 = Bytes("a", kSize, 1), s3 = Bytes("a", kSize, 3);
  char buf[600];
  ASSERT_TRUE(r.cache->Read("a", 1, kS - 10, buf, 10));
  EXPECT_EQ(std::string(buf, 10), s1.substr(kS - 10));
  ASSERT_TRUE(r.cache->Read("a", 3, 400, buf, 600));
  EXPECT_EQ(std::string(buf, 600), s3.substr(400));

  struct Miss {
    const char* why;
    const char* fid;
    int64_t k, off;
    size_t n;
  } misses[] = {
      {"absent slice", "a", 2, 0, 1},
      {"past the last slice", "a", 4, 0, 1},
      {"unknown content", "b", 1, 0, 1},
      {"past the end of the short slice", "a", 3, 0, 1001},
      {"from inside, past the end", "a", 3, 1, 1000},
      {"negative offset", "a", 1, -1, 1},
  };
  for (const auto& m : misses) {
    std::string got(m.n, 'x');
    EXPECT_FALSE(r.cache->Read(m.fid, m.k, m.off, got.data(), m.n)) << m.why;
  }

  r.Put("a", kSize, {2});
  EXPECT_TRUE(r.cache->Complete("a", kSize));
  EXPECT_FALSE(r.cache->Complete("a", kSize + 1));
  // A slice put twice counts once.
  r.Put("a", kSize, {2});
  auto u = r.cache->GetUsage();
  EXPECT_EQ(u.used, kSize);
  EXPECT_EQ(u.contents, 1);
  EXPECT_EQ(r.Present("a", kSize), All(kSize));
}

TEST(ContentCacheTest, PutRefusesBytesOfTheWrongLength) {
  Rig r;
  r.Open();
  r.Put("a", kSize, {1});
  struct Case {
    const char* why;
    std::string fid;
    int64_t size, k, len;
  } cases[] = {
      {"shorter than a whole slice", "b", kSize, 1, kS - 1},
      {"longer than the short last slice", "b", kSize, 3, 1001},
      {"a whole slice for the short last one", "b", kSize, 3, kS},
      {"slice 0", "b", kSize, 0, kS},
      {"past the end", "b", kSize, 4, 1},
      {"no content id", "", kSize, 2, kS},
      {"a size other than the content's", "a", kSize + 1, 3, 1001},
  };
  for (const auto& c : cases) {
    r.cache->Put(c.fid, c.size, c.k, std::string(static_cast<size_t>(c.len), 'x'));
    EXPECT_FALSE(r.cache->Has(c.fid, c.k)) << c.why;
  }
  r.cache->Flush();
  EXPECT_EQ(r.Present("a", kSize), (std::set<int64_t>{1}));
  EXPECT_EQ(r.cache->GetUsage().used, kS);
  EXPECT_EQ(r.Files(), std::set<std::string>{r.NameOf("a")});
  ASSERT_EQ(r.db->Contents().size(), 1u);
  EXPECT_EQ(Recorded(*r.db, "a"), (std::set<int64_t>{1}));
}

TEST(ContentCacheTest, SlicesSurviveReopening) {
  for (bool flush : {true, false}) {
    SCOPED_TRACE(flush ? "flushed, then closed" : "closed with the slices pending");
    Rig r;
    r.Open();
    r.Put("a", kSize);
    r.Put("b", kSize, {2});
    if (flush) r.cache->Flush();
    r.Open();
    EXPECT_EQ(r.Held("a", kSize), All(kSize));
    EXPECT_EQ(r.Present("a", kSize), All(kSize));
    EXPECT_EQ(r.Present("b", kSize), (std::set<int64_t>{2}));
    EXPECT_EQ(r.cache->GetUsage().used, kSize + kS);
  }
}

// What the index records and the folder holds disagree after a restart: the
// index gives way, and nothing is read that is not whole on disk.
TEST(ContentCacheTest, ReopeningForgetsWhatTheFilesNoLongerHold) {
  const std::set<int64_t> all = All(kSize), none;
  struct Case {
    const char* what;
    std::function<void(Rig&)> damage;
    std::set<int64_t> a, b;  // the slices of each still here
  } cases[] = {
      {"a's file cut inside its second slice",
       [](Rig& r) { fs::resize_file(r.FileOf("a"), kS + 100); },
       {1},
       all},
      {"a's file one byte short",
       [](Rig& r) { fs::resize_file(r.FileOf("a"), kSize - 1); },
       {1, 2},
       all},
      {"a's file removed", [](Rig& r) { fs::remove(r.FileOf("a")); }, none, all},
      {"the folder removed", [](Rig& r) { fs::remove_all(r.folder()); }, none, none},
      {"a stray file beside them",
       [](Rig& r) {
         WriteFile(r.folder() + "/stray", "x");
         WriteFile(r.folder() + "/0123456789abcdef0123456789abcdef", Bytes("c", kSize, 1));
       },
       all, all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.Open();
    r.Put("a", kSize);
    r.Put("b", kSize);
    r.cache->Flush();
    r.Close();
    c.damage(r);
    r.Open();
    EXPECT_EQ(r.Present("a", kSize), c.a);
    EXPECT_EQ(r.Present("b", kSize), c.b);
    int64_t used = 0;
    for (const auto* ks : {&c.a, &c.b}) {
      for (int64_t k : *ks) used += Len(kSize, k);
    }
    EXPECT_EQ(r.cache->GetUsage().used, used);
    // Only the files of contents still here are left.
    std::set<std::string> files;
    if (!c.a.empty()) files.insert(r.NameOf("a"));
    if (!c.b.empty()) files.insert(r.NameOf("b"));
    EXPECT_EQ(r.Files(), files);
    EXPECT_EQ(Mode(r.folder()), 0700u);
    // The index says so too, for the next start.
    r.Close();
    EXPECT_EQ(Recorded(*r.db, "a"), c.a);
    EXPECT_EQ(Recorded(*r.db, "b"), c.b);
  }
}

TEST(ContentCacheTest, AFileCutWhileOpenLosesItsSlices) {
  Rig r;
  r.Open();
  r.Put("a", kSize);
  r.cache->Flush();
  ASSERT_EQ(r.Present("a", kSize), All(kSize));  // the file is open now
  fs::resize_file(r.FileOf("a"), kS + 100);

  std::string got(kS, 'x');
  EXPECT_FALSE(r.cache->Read("a", 2, 0, got.data(), got.size()));
  EXPECT_FALSE(r.cache->Has("a", 2));
  EXPECT_EQ(r.Present("a", kSize), (std::set<int64_t>{1}));
  EXPECT_EQ(r.cache->GetUsage().used, kS);

  // Downloaded again, a slice is recorded again: the index forgets slice 3
  // and keeps slice 2, whatever order the two reached it in.
  r.Put("a", kSize, {2});
  r.cache->Flush();
  EXPECT_EQ(Recorded(*r.db, "a"), (std::set<int64_t>{1, 2}));
  r.Open();
  EXPECT_EQ(r.Present("a", kSize), (std::set<int64_t>{1, 2}));
}

// Bytes written to `fd` within `limit` (or until `want` came, or it closed).
int ReadReports(int fd, int want, std::chrono::milliseconds limit) {
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    ++got;
  }
  return got;
}

// A process killed while it fills the cache leaves only whole slices
// recorded, and every slice whose Flush returned. The child puts each
// content's slices last first, so that a slice recorded before its bytes are
// all written lies inside the file (a hole, read as zeros) instead of past its
// end, where the check of the file's size would hide it.
TEST(ContentCacheTest, KilledWriterLeavesOnlyWholeSlicesRecorded) {
  constexpr int kRuns = 4, kContents = 8;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    TempDir dir;
    const std::string file = dir.path() + "/acct.db", folder = dir.path() + "/content";
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      auto db = state::StateDb::Open(file, nullptr);
      if (!db.ok()) _exit(2);
      ContentCache c(**db, folder, kNoBudget, nullptr);
      for (int i = 0; i < kContents; ++i) {
        const std::string fid = "c" + std::to_string(i);
        for (int64_t k = Slices(kSize); k >= 1; --k) c.Put(fid, kSize, k, Bytes(fid, kSize, k));
        c.Flush();
        if (write(done[1], "f", 1) != 1) _exit(3);
      }
      for (;;) pause();
    }
    close(done[1]);
    const int want = 1 + static_cast<int>(rng() % 3);
    int flushed = ReadReports(done[0], want, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 60));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    flushed += ReadReports(done[0], kContents, std::chrono::milliseconds(0));
    close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;
    ASSERT_GE(flushed, want);

    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    // What the index recorded, before the cache looks at the files.
    auto rows = db->Contents();
    ContentCache c(*db, folder, kNoBudget, nullptr);
    for (const auto& row : rows) {
      EXPECT_EQ(row.size, kSize) << row.fid;
      for (auto [k, len] : row.slices) {
        EXPECT_EQ(len, Len(kSize, k)) << row.fid << " slice " << k;
        std::string want_bytes = Bytes(row.fid, kSize, k), got(want_bytes.size(), '\0');
        EXPECT_TRUE(c.Read(row.fid, k, 0, got.data(), got.size())) << row.fid << " slice " << k;
        EXPECT_TRUE(got == want_bytes)
            << row.fid << " slice " << k << " was recorded before it was whole";
      }
    }
    for (int i = 0; i < flushed; ++i) {
      EXPECT_TRUE(c.Complete("c" + std::to_string(i), kSize)) << "c" << i << " was flushed";
    }
  }
}

TEST(ContentCacheTest, EvictsTheLeastRecentlyReadPastTheBudget) {
  Rig r;
  r.Open(2 * kSmall);
  char byte;
  r.Put("a", kSmall);
  Tick();
  r.Put("b", kSmall);
  Tick();
  ASSERT_TRUE(r.cache->Read("a", 1, 0, &byte, 1));  // put first, read last
  Tick();
  r.Put("c", kSmall);
  r.cache->Flush();
  EXPECT_TRUE(r.cache->Has("a", 1));
  EXPECT_FALSE(r.cache->Has("b", 1));
  EXPECT_TRUE(r.cache->Has("c", 1));
  EXPECT_FALSE(fs::exists(r.FileOf("b")));
  EXPECT_EQ(r.cache->GetUsage().used, 2 * kSmall);

  Tick();
  ASSERT_TRUE(r.cache->Read("a", 1, 0, &byte, 1));
  Tick();
  r.Put("d", kSmall);
  r.cache->Flush();
  EXPECT_TRUE(r.cache->Has("a", 1));
  EXPECT_FALSE(r.cache->Has("c", 1));
  EXPECT_TRUE(r.cache->Has("d", 1));
  EXPECT_FALSE(fs::exists(r.FileOf("c")));

  // When each was read last outlives the cache: a, read after d was put,
  // stays under a smaller budget.
  Tick();
  ASSERT_TRUE(r.cache->Read("a", 1, 0, &byte, 1));
  r.Open(kSmall);
  r.cache->Flush();
  EXPECT_TRUE(r.cache->Has("a", 1));
  EXPECT_FALSE(r.cache->Has("d", 1));
  EXPECT_EQ(r.Files(), std::set<std::string>{r.NameOf("a")});
  EXPECT_TRUE(Recorded(*r.db, "d").empty());
}

TEST(ContentCacheTest, ContentInUseOrKeptOutlivesTheBudget) {
  Rig r;
  r.Open(kSmall);
  r.cache->Use("used");
  r.cache->SetKept({"kept"});
  for (const char* fid : {"used", "kept", "x", "y"}) {
    r.Put(fid, kSmall);
    Tick();
  }
  r.cache->Flush();
  EXPECT_EQ(r.Held("used", kSmall), All(kSmall));
  EXPECT_EQ(r.Held("kept", kSmall), All(kSmall));
  EXPECT_TRUE(r.Held("x", kSmall).empty());
  EXPECT_TRUE(r.Held("y", kSmall).empty());
  EXPECT_EQ(r.Files(), (std::set<std::string>{r.NameOf("used"), r.NameOf("kept")}));
  EXPECT_EQ(r.cache->GetUsage().used, 2 * kSmall);  // over the budget

  r.cache->Unuse("used");
  r.cache->Flush();
  EXPECT_TRUE(r.Held("used", kSmall).empty());
  EXPECT_FALSE(fs::exists(r.FileOf("used")));
  EXPECT_EQ(r.Held("kept", kSmall), All(kSmall));
}

TEST(ContentCacheTest, KeptContentStaysKeptAfterReopening) {
  Rig r;
  r.Open();
  // Kept before anything of it is recorded, with the index written between.
  r.cache->SetKept({"early"});
  r.cache->Flush();
  r.Put("early", kSmall);
  r.cache->Flush();
  // Kept after its slices were recorded.
  r.Put("late", kSmall);
  r.Put("other", kSmall);
  r.cache->Flush();
  r.cache->SetKept({"early", "late"});

  r.Open(0);
  r.cache->Flush();
  EXPECT_EQ(r.Held("early", kSmall), All(kSmall));
  EXPECT_EQ(r.Held("late", kSmall), All(kSmall));
  EXPECT_TRUE(r.Held("other", kSmall).empty());
  EXPECT_EQ(r.cache->GetUsage().kept, 2 * kSmall);
}

// Content forgotten and then put again is recorded again, and stays
// recorded through later writes of the index.
TEST(ContentCacheTest, ContentForgottenThenPutAgainStaysRecorded) {
  struct Case {
    const char* what;
    std::function<void(ContentCache&)> forget;
  } cases[] = {
      {"dropped", [](ContentCache& c) { c.Drop("a"); }},
      {"cleared", [](ContentCache& c) { c.Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.Open();
    r.Put("a", kSize, {1});
    r.cache->Flush();
    c.forget(*r.cache);
    r.cache->Flush();
    r.Put("a", kSize, {2});
    r.cache->Flush();
    r.cache->Flush();
    EXPECT_EQ(Recorded(*r.db, "a"), (std::set<int64_t>{2}));
    r.Open();
    EXPECT_EQ(r.Present("a", kSize), (std::set<int64_t>{2}));
  }
}

TEST(ContentCacheTest, AdoptMovesAWholeFileIn) {
  Rig r;
  r.Open();
  const std::string upload = r.path() + "/upload";
  WriteFile(upload, WholeContent("up", kSize));
  // An open file read a slice of it before the upload ended: it goes on
  // holding the content.
  r.cache->Use("up");
  r.Put("up", kSize, {2});

  ASSERT_TRUE(r.cache->Adopt("up", upload, kSize));
  EXPECT_FALSE(fs::exists(upload));
  EXPECT_EQ(r.Held("up", kSize), All(kSize));
  EXPECT_EQ(r.Present("up", kSize), All(kSize));
  EXPECT_TRUE(r.cache->Complete("up", kSize));
  EXPECT_EQ(r.cache->GetUsage().used, kSize);
  EXPECT_EQ(r.Files().size(), 1u);
  r.cache->Drop("up");
  EXPECT_TRUE(r.cache->Has("up", 1));

  r.cache->Flush();
  r.Open();
  EXPECT_EQ(r.Present("up", kSize), All(kSize));
}

TEST(ContentCacheTest, AdoptLeavesAFileItDoesNotTake) {
  struct Case {
    const char* what;
    int64_t bytes;  // of the file; -1: none
  } cases[] = {
      {"a byte short", 3 * kSmall - 1},
      {"a byte long", 3 * kSmall + 1},
      {"no file", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.Open();
    const std::string upload = r.path() + "/upload";
    const std::string bytes(static_cast<size_t>(std::max<int64_t>(0, c.bytes)), 'u');
    if (c.bytes >= 0) WriteFile(upload, bytes);
    EXPECT_FALSE(r.cache->Adopt("up", upload, 3 * kSmall));
    EXPECT_FALSE(r.cache->Has("up", 1));
    if (c.bytes >= 0) EXPECT_EQ(ReadFile(upload), bytes);
    EXPECT_TRUE(r.Files().empty());
  }
}

TEST(ContentCacheTest, FolderAndFilesArePrivate) {
  Rig r;
  mode_t old_mask = umask(0);
  fs::create_directories(r.folder());
  fs::permissions(r.folder(), fs::perms(0755));
  const std::string upload = r.path() + "/upload";
  WriteFile(upload, WholeContent("up", kSmall));
  fs::permissions(upload, fs::perms(0644));
  r.Open();
  r.Put("a", kSmall);
  ASSERT_TRUE(r.cache->Adopt("up", upload, kSmall));
  umask(old_mask);
  EXPECT_EQ(Mode(r.folder()), 0700u);
  for (const auto& name : r.Files()) EXPECT_EQ(Mode(r.folder() + "/" + name), 0600u) << name;
  EXPECT_EQ(r.Files().size(), 2u);
}

TEST(ContentCacheTest, ClearKeepsOnlyUsedAndKeptAndUsageAddsUp) {
  Rig r;
  r.Open();
  r.Put("whole", kSize);
  r.Put("part", kSize, {3});
  r.cache->Use("used");
  r.Put("used", 2 * kSmall);
  r.cache->SetKept({"kept"});
  r.Put("kept", 3 * kSmall);
  auto u = r.cache->GetUsage();
  EXPECT_EQ(u.used, kSize + 1000 + 5 * kSmall);
  EXPECT_EQ(u.kept, 3 * kSmall);
  EXPECT_EQ(u.contents, 4);
  EXPECT_EQ(u.budget, kNoBudget);

  EXPECT_EQ(r.cache->Clear(), kSize + 1000);
  u = r.cache->GetUsage();
  EXPECT_EQ(u.used, 5 * kSmall);
  EXPECT_EQ(u.kept, 3 * kSmall);
  EXPECT_EQ(u.contents, 2);
  EXPECT_TRUE(r.Held("whole", kSize).empty());
  EXPECT_TRUE(r.Held("part", kSize).empty());
  EXPECT_EQ(r.Files(), (std::set<std::string>{r.NameOf("used"), r.NameOf("kept")}));

  r.cache->Flush();
  r.Open();
  EXPECT_TRUE(r.Held("whole", kSize).empty());
  EXPECT_EQ(r.Present("used", 2 * kSmall), All(2 * kSmall));
  EXPECT_EQ(r.Present("kept", 3 * kSmall), All(3 * kSmall));
  u = r.cache->GetUsage();
  EXPECT_EQ(u.used, 5 * kSmall);
  EXPECT_EQ(u.kept, 3 * kSmall);
  EXPECT_EQ(u.contents, 2);
}

TEST(ContentCacheTest, DropSkipsContentInUseOrKept) {
  struct Case {
    const char* what;
    std::function<void(ContentCache&)> hold, release;
    bool skipped;
  } cases[] = {
      {"neither", [](ContentCache&) {}, [](ContentCache&) {}, false},
      {"in use", [](ContentCache& c) { c.Use("a"); }, [](ContentCache& c) { c.Unuse("a"); }, true},
      {"kept", [](ContentCache& c) { c.SetKept({"a"}); }, [](ContentCache& c) { c.SetKept({}); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rig r;
    r.Open();
    r.Put("a", kSize);
    r.Put("b", kSmall);
    c.hold(*r.cache);
    r.cache->Drop("a");
    r.cache->Drop("never put");
    EXPECT_EQ(r.Held("a", kSize), c.skipped ? All(kSize) : std::set<int64_t>{});
    EXPECT_EQ(fs::exists(r.FileOf("a")), c.skipped);

    c.release(*r.cache);
    r.cache->Drop("a");
    EXPECT_TRUE(r.Held("a", kSize).empty());
    EXPECT_FALSE(fs::exists(r.FileOf("a")));
    r.cache->Flush();
    r.Open();
    EXPECT_TRUE(r.Held("a", kSize).empty());
    EXPECT_EQ(r.Present("b", kSmall), All(kSmall));
  }
}

}  // namespace
}  // namespace cache
