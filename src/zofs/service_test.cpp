// The operations that reach the service, against the running emulator over
// real TLS and without FUSE: listings, the lookup of never-listed folders,
// the read path with its retries, namespace changes and the volume.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <atomic>

#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "wire/http.h"
#include "zoapi/zolan.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "task/upload.h"
#include "state/state_db.h"
#include "zofs/mount.h"
#include "zofs/zofs.h"

namespace zofs {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

constexpr int64_t kMiB = 1 << 20;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 12) * 7) & 0xff);
  return s;
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    zoapi::Drive.SetAccessToken(emu_->Session()["access_token"]);
    opt_.log = &log_;
    opt_.prefix = home_.state() + "/files";
    opt_.pause = [this](milliseconds d) { pauses_.push_back(d.count()); };  // retries at once
    opt_.unmount = [this] { ++unmounts_; };
  }
  void TearDown() override {
    fs_.reset();
    zoapi::CloseIdleConnections();
  }

  void New() { fs_ = NewZofs(opt_); }

  int64_t Requests(const std::string& target) { return emu_->Requests().value(target, int64_t{0}); }

  std::string Log() {
    log_.Flush();
    return testsupport::ReadText(home_.home() + "/zofs.log");
  }
  size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  // Lists `path` through Opendir/Readdir/Releasedir: name → attributes.
  std::map<std::string, Stat_t> List(const std::string& path) {
    std::map<std::string, Stat_t> out;
    auto [r, fh] = fs_->Opendir(path);
    EXPECT_EQ(r, 0) << path;
    fs_->Readdir(
        path, [&](const std::string& name, const Stat_t* st, int64_t) {
          out[name] = st ? *st : Stat_t{};
          return true;
        },
        0, fh);
    fs_->Releasedir(path, fh);
    return out;
  }

  // Reads `len` bytes at `ofst` through a handle.
  std::pair<int, std::string> ReadAt(const std::string& path, uint64_t fh, int64_t ofst, size_t len) {
    std::string out(len, '\0');
    int n = fs_->Read(path, out.data(), len, ofst, fh);
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return {n, out};
  }
  // Opens, reads and closes.
  std::pair<int, std::string> Read(const std::string& path, int64_t ofst, size_t len) {
    auto [r, fh] = fs_->Open(path, 0);
    EXPECT_EQ(r, 0) << path;
    auto out = ReadAt(path, fh, ofst, len);
    fs_->Release(path, fh);
    return out;
  }

  NodePtr Node(const std::string& path) {
    base::MutexLock lock(&fs_->mu);
    return fs_->lookupNode(path, nullptr).node;
  }

  testsupport::ScratchHome home_;
  base::Logger log_{home_.home() + "/zofs.log", base::Layout::kPattern, base::Level::kDebug};
  std::unique_ptr<testsupport::Emulator> emu_;
  Options opt_;
  std::vector<int64_t> pauses_;
  int unmounts_ = 0;
  std::unique_ptr<Zofs> fs_;
};

TEST_F(ServiceTest, ListsFoldersAndKeepsInodes) {
  emu_->PutFile("/docs/a.txt", "alpha");
  emu_->MakeDir("/docs/sub");
  New();
  auto root = List("/");
  EXPECT_EQ(root.count("."), 1u);
  EXPECT_EQ(root.count(".."), 1u);
  ASSERT_EQ(root.count("docs"), 1u);
  EXPECT_EQ(root["docs"].mode, kModeDir | 0700);
  auto docs = List("/docs");
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs["a.txt"].mode, kModeFile | 0600);
  EXPECT_EQ(docs["a.txt"].size, 5);
  EXPECT_EQ(docs["sub"].mode, kModeDir | 0700);

  // The service's creation time, read in UTC+8, is all four times.
  std::string created;
  for (const auto& e : emu_->Tree())
    if (e["path"] == "/docs/a.txt") created = e["createTime"];
  Timespec t = ParseCreateTime(created);
  EXPECT_NE(t.sec, model::Time::kZeroSec - 28800) << created;
  for (Timespec x : {docs["a.txt"].atim, docs["a.txt"].mtim, docs["a.txt"].ctim, docs["a.txt"].birthtim}) {
    EXPECT_EQ(x, t);
  }
  EXPECT_EQ(Node("/docs/a.txt")->attr->Path, "/docs/a.txt");
  EXPECT_EQ(Node("/docs")->attr->Path, "//docs");

  auto again = List("/docs");
  EXPECT_EQ(again["a.txt"].ino, docs["a.txt"].ino);
  EXPECT_EQ(again["sub"].ino, docs["sub"].ino);
}

// A listed name that cannot be a file name is left out with a warning; before, a
// long one ended the refresh and "a/b" planted "b" in the folder "a".
TEST_F(ServiceTest, ListingSkipsNamesThatCannotBeFileNames) {
  const std::string longest(255, 'k');
  emu_->MakeDir("/docs/a");
  const std::vector<std::pair<std::string, int>> bad = {
      {std::string(256, 'l'), 1}, {"a/b", 1}, {".", 0}, {"..", 0}, {"", 1}, {std::string("x\0y", 3), 1}};
  for (const auto& [name, type] : bad) emu_->PutRaw("/docs", name, type, 3);
  emu_->PutRaw("/docs", longest, 1, 3);
  emu_->PutFile("/docs/z.txt", "zeta");
  New();
  List("/");

  auto docs = List("/docs");
  std::set<std::string> names;
  for (const auto& [name, st] : docs) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a", longest, "z.txt"}));
  EXPECT_EQ(docs["z.txt"].size, 4);
  EXPECT_EQ(Count(Log(), "skipped:"), bad.size());
  EXPECT_EQ(Node("/docs/a/b"), nullptr);
  EXPECT_EQ(List("/docs/a").size(), 2u);
}

// What a faulty or hostile service lists cannot loop the tree, hide an
// entry without a word, or forge lines of the log.
TEST_F(ServiceTest, ListingRefusesLoopsAndSaysWhatItCannotShow) {
  const std::string docs = emu_->MakeDir("/docs")["id"];
  emu_->PutRaw("/docs", "up", 0, 0, "0");        // the root's id
  emu_->PutRaw("/docs", "self", 0, 0, docs);     // its own folder's id
  const std::string file = emu_->PutFile("/docs/dup", "one")["id"];
  const std::string folder = emu_->PutRaw("/docs", "dup", 0)["id"];
  emu_->PutRaw("/docs", "evil\n[INFO]: 2023-05-09 14:43:33 - forged\x1b[2K", 1, 3);
  New();
  List("/");
  auto listed = List("/docs");
  std::set<std::string> names;
  for (const auto& [name, st] : listed) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "dup", "evil\n[INFO]: 2023-05-09 14:43:33 - forged\x1b[2K"}));
  const std::string log = Log();
  EXPECT_EQ(Count(log, "is this folder or one above it"), 2u) << log;
  EXPECT_NE(log.find("listed entries " + file + " and " + folder + " are both named \"dup\""), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\n[INFO]: 2023-05-09 14:43:33 - forged"), std::string::npos) << log;
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
}

TEST_F(ServiceTest, ListingKeepsLocalFilesAndDropsWhatTheServiceLost) {
  emu_->PutFile("/docs/a.txt", "alpha");
  json z = emu_->PutFile("/docs/zero.txt", "");
  json g = emu_->PutFile("/docs/gone.txt", "gamma");
  emu_->PutFile("/docs/taken.txt", "service");
  emu_->PutFile("/old/inner.txt", "x");
  New();
  List("/");
  List("/docs");
  List("/old");
  {
    // Local files: new, waiting and uploading, one named like an entry of the service.
    using enum task::TaskStatus;
    base::MutexLock lock(&fs_->mu);
    task::TaskStatus status = kLocal;
    for (const char* path : {"/docs/new.txt", "/docs/waiting.txt", "/docs/uploading.txt", "/old/local.txt"}) {
      auto attr = std::make_shared<zoapi::BzAttr>();
      attr->Size = 3;
      ASSERT_EQ(fs_->makeNode(path, kModeFile | 0644, 0, status, attr), 0);
      status = status == kLocal ? kWaiting : kUploading;
    }
    fs_->removeNode("/docs/taken.txt", false);
    auto local = std::make_shared<zoapi::BzAttr>();
    ASSERT_EQ(fs_->makeNode("/docs/taken.txt", kModeFile | 0644, 0, kLocal, local), 0);
  }
  uint64_t takenIno = Node("/docs/taken.txt")->stat.ino;
  ASSERT_TRUE(zoapi::Drive.Delete("/docs/zero.txt", {}, {z["id"].get<std::string>()}).ok());
  ASSERT_TRUE(zoapi::Drive.Delete("/docs/gone.txt", {}, {g["id"].get<std::string>()}).ok());
  ASSERT_TRUE(zoapi::Drive.Delete("/old", {Node("/old")->attr->FileId}, {}).ok());

  auto docs = List("/docs");
  std::set<std::string> names;
  for (const auto& [name, st] : docs) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.txt", "new.txt", "waiting.txt", "uploading.txt",
                                          "taken.txt", "zero.txt"}));
  EXPECT_EQ(docs["taken.txt"].ino, takenIno);  // the local file stays, the listed one is left out
  EXPECT_EQ(List("/").count("old"), 0u);       // gone with its local file
}

// The kernel reads a big folder a page at a time, each page going on from an
// offset the one before gave: only the read from the start asks the service,
// and the pages together hold every entry once, each file with the
// attributes it has when its page is read. A new read from the start lists
// the folder again.
TEST_F(ServiceTest, FolderReadsGoOnFromTheOffsetTheyStoppedAt) {
  for (int i = 0; i < 10; ++i) emu_->PutFile("/docs/f" + std::to_string(i) + ".txt", std::string(i, 'x'));
  New();
  List("/");
  auto [r, fh] = fs_->Opendir("/docs");
  ASSERT_EQ(r, 0);
  const int64_t before = Requests("QueryAllFiles");
  std::vector<std::string> names;
  std::map<std::string, int64_t> sizes;
  for (int64_t next = 0, pages = 0; pages < 20; ++pages) {
    int64_t from = next;
    int taken = 0;
    ASSERT_EQ(fs_->Readdir("/docs",
                           [&](const std::string& name, const Stat_t* st, int64_t ofst) {
                             if (taken == 3) return false;  // the page is full
                             ++taken;
                             names.push_back(name);
                             if (st && name != "." && name != "..") sizes[name] = st->size;
                             next = ofst;
                             return true;
                           },
                           from, fh),
              0);
    if (taken == 0) break;
    if (pages == 0) {
      // Written between two pages: the later page gives the size it has now.
      auto [w, wfh] = fs_->Open("/docs/f9.txt", O_RDWR);
      ASSERT_EQ(w, 0);
      ASSERT_EQ(fs_->Write("/docs/f9.txt", std::string(20, 'y').data(), 20, 0, wfh), 20);
      fs_->Release("/docs/f9.txt", wfh);
    }
  }
  EXPECT_EQ(names.size(), 12u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 12u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sizes["f" + std::to_string(i) + ".txt"], i == 9 ? 20 : i) << i;
  EXPECT_EQ(Requests("QueryAllFiles"), before + 1);
  fs_->Readdir("/docs", [](const std::string&, const Stat_t*, int64_t) { return true; }, 0, fh);
  EXPECT_EQ(Requests("QueryAllFiles"), before + 2);
  fs_->Releasedir("/docs", fh);
}

TEST_F(ServiceTest, LooksUpNeverListedFoldersOnce) {
  emu_->PutFile("/docs/sub/a.txt", "alpha");
  opt_.lookup_relist = std::chrono::hours(1);
  New();
  Stat_t st;
  EXPECT_EQ(fs_->Getattr("/docs", &st, kNoHandle), 0);
  EXPECT_EQ(fs_->Getattr("/docs/sub", &st, kNoHandle), 0);
  EXPECT_EQ(fs_->Getattr("/docs/sub/a.txt", &st, kNoHandle), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(Requests("QueryAllFiles"), 3);
  for (const char* absent : {"/nope", "/docs/nope", "/docs/sub/nope", "/docs/sub/nope2", "/docs/x/y"}) {
    EXPECT_EQ(fs_->Getattr(absent, &st, kNoHandle), -ENOENT) << absent;
  }
  EXPECT_EQ(Requests("QueryAllFiles"), 3);
}

// A listing that could not be had is no word on what a folder holds: the
// lookup answers EIO (never "no such file"), nothing is remembered as
// missing, and the next lookup asks again.
TEST_F(ServiceTest, ALookupWhoseListingFailsAnswersAnErrorAndTheNextListsAgain) {
  emu_->PutFile("/docs/a.bin", "alpha");
  const json faults[] = {
      {{"target", "QueryAllFiles"}, {"kind", "status"}, {"value", 500}, {"count", 1}},
      {{"target", "QueryAllFiles"}, {"kind", "cut"}, {"value", 0}, {"count", 1}},  // unreachable midway
  };
  for (const auto& fault : faults) {
    New();
    Stat_t st;
    // The kernel looks a path up one component at a time.
    emu_->Fault(fault);
    EXPECT_EQ(fs_->Getattr("/docs", &st, kNoHandle), -EIO) << fault;
    EXPECT_EQ(fs_->Getattr("/docs", &st, kNoHandle), 0) << fault;
    // The folder's own listing fails now: its file is not taken for gone.
    emu_->Fault(fault);
    EXPECT_EQ(fs_->Getattr("/docs/a.bin", &st, kNoHandle), -EIO) << fault;
    EXPECT_EQ(fs_->Getattr("/docs/a.bin", &st, kNoHandle), 0) << fault;
    EXPECT_EQ(st.size, 5);
    EXPECT_EQ(fs_->Mkdir("/docs", 0755), -EEXIST) << fault;
    emu_->ClearFaults();
  }
}

// A file another device added is found by its path once the folder's listing
// is older than the interval; a fresher listing is not asked again.
TEST_F(ServiceTest, ALookupMissListsAFolderAgainOnceItsListingIsOld) {
  struct Case {
    std::chrono::milliseconds relist;
    int want;
    int64_t listings;  // asked for the miss
  } cases[] = {{milliseconds(0), 0, 1}, {std::chrono::hours(1), -ENOENT, 0}};
  int n = 0;
  for (const auto& c : cases) {
    const std::string dir = "/slow" + std::to_string(n++);
    emu_->PutFile(dir + "/a.bin", "a");
    opt_.lookup_relist = c.relist;
    New();
    Stat_t st;
    ASSERT_EQ(fs_->Getattr(dir, &st, kNoHandle), 0);
    ASSERT_EQ(fs_->Getattr(dir + "/a.bin", &st, kNoHandle), 0);
    emu_->PutFile(dir + "/s.bin", "from another device");
    const int64_t before = Requests("QueryAllFiles");
    EXPECT_EQ(fs_->Getattr(dir + "/s.bin", &st, kNoHandle), c.want) << c.relist.count();
    EXPECT_EQ(Requests("QueryAllFiles") - before, c.listings) << c.relist.count();
  }
}

// A download address serves later opens; once the download host refuses it
// (expired), a new one is asked for within the same read, which never fails.
TEST_F(ServiceTest, AKeptDownloadAddressThatIsRefusedIsAskedForAgainWithinTheRead) {
  const std::string content = Pattern(5000);
  emu_->PutFile("/a.bin", content);
  New();
  List("/");
  for (int round = 0; round < 3; ++round) {
    auto [r, fh] = fs_->Open("/a.bin", 0);
    ASSERT_EQ(r, 0);
    auto [n, got] = ReadAt("/a.bin", fh, 0, content.size());
    EXPECT_EQ(n, static_cast<int>(content.size())) << round;
    EXPECT_TRUE(got == content) << round;
    fs_->Release("/a.bin", fh);
    if (round == 1) {
      // The address goes bad while the drive keeps it.
      auto attr = Node("/a.bin")->attr;
      std::string url = attr->GetDownLoadUrl();
      url.back() = url.back() == '0' ? '1' : '0';
      attr->SetDownLoadUrl(url);
    }
  }
  EXPECT_EQ(Requests("GetDownloadUrl"), 2);
  EXPECT_EQ(Requests("download"), 4);  // one refused
}

TEST_F(ServiceTest, ReadsAcrossSlicesAndDropsWhatWasReadThrough) {
  const std::string content = Pattern(9 * kMiB + 123);
  emu_->PutFile("/big.bin", content);
  New();
  List("/");
  auto [r, fh] = fs_->Open("/big.bin", 0);
  ASSERT_EQ(r, 0);

  // 4096 bytes at 4 MiB - 1000: the end of slice 1 (downloaded from where
  // the read starts) and the start of slice 2 (whole); a read that starts
  // mid-file gets no read-ahead.
  auto [n, got] = ReadAt("/big.bin", fh, 4 * kMiB - 1000, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_TRUE(got == content.substr(4 * kMiB - 1000, 4096));
  EXPECT_EQ(Requests("download"), 2);
  auto node = Node("/big.bin");
  {
    base::MutexLock lock(&fs_->mu);
    EXPECT_EQ(node->bufmap.size(), 2u);
    EXPECT_TRUE(node->isReading);
  }

  // Then the whole file in reads of odd sizes, one of them over three slices.
  std::string all;
  for (int64_t at = 0; at < static_cast<int64_t>(content.size());) {
    size_t len = at == 0 ? 9 * kMiB : 131072;
    auto [m, part] = ReadAt("/big.bin", fh, at, len);
    ASSERT_GT(m, 0) << at;
    all += part;
    at += m;
  }
  EXPECT_TRUE(all == content);
  EXPECT_EQ(ReadAt("/big.bin", fh, static_cast<int64_t>(content.size()), 10).first, 0);
  {
    base::MutexLock lock(&fs_->mu);
    EXPECT_TRUE(node->bufmap.empty());  // every slice read through
    EXPECT_FALSE(node->isReading);
  }
  fs_->Release("/big.bin", fh);
  EXPECT_NE(Node("/big.bin")->attr->GetDownLoadUrl(), "");  // kept for the next open until refused
  // Slice 1 again, from its start; slice 2 served both reads.
  EXPECT_EQ(Requests("download"), 4);
  EXPECT_EQ(Requests("GetDownloadUrl"), 1);
  EXPECT_NE(Log().find("****node file: /big.bin, slice:1 readall, delete it. "), std::string::npos);
}

TEST_F(ServiceTest, EmptyFilesAndLocalFilesNeedNoDownload) {
  emu_->PutFile("/empty.txt", "");
  New();
  List("/");
  EXPECT_EQ(Read("/empty.txt", 0, 10).first, 0);
  {
    base::MutexLock lock(&fs_->mu);
    auto attr = std::make_shared<zoapi::BzAttr>();
    attr->Path = "/local.bin";
    attr->Size = 10000;
    ASSERT_EQ(fs_->makeNode("/local.bin", kModeFile | 0644, 0, task::TaskStatus::kLocal, attr), 0);
    NodePtr n = fs_->lookupNode("/local.bin", nullptr).node;
    n->temppath = fs_->newCopyFile();
    testsupport::WriteText(n->temppath, Pattern(10000));
  }
  EXPECT_EQ(Read("/local.bin", 0, 4096).first, 4096);
  auto [n, tail] = Read("/local.bin", 8192, 4096);
  EXPECT_EQ(n, 1808);
  EXPECT_TRUE(tail == Pattern(10000).substr(8192));
  EXPECT_EQ(Requests("download"), 0);
}

TEST_F(ServiceTest, ADownloadThatKeepsFailingIsTriedThreeTimes) {
  emu_->PutFile("/f.bin", Pattern(100000));
  emu_->Fault({{"target", "download"}, {"kind", "status"}, {"value", 500}, {"count", 3}});
  New();
  List("/");
  EXPECT_EQ(Read("/f.bin", 0, 4096).first, -EIO);
  EXPECT_EQ(pauses_, (std::vector<int64_t>{5000, 10000}));
  EXPECT_EQ(Requests("download"), 3);
  std::string log = Log();
  EXPECT_NE(log.find("[WARNING]: "), std::string::npos);
  EXPECT_EQ(Count(log, "path:/f.bin, offset:0,slice:1, download fail,costtime:"), 2u) << log;
  EXPECT_NE(log.find(", allready try times:[1 / 3]"), std::string::npos);
  EXPECT_NE(log.find(", allready try times:[2 / 3]"), std::string::npos);
  EXPECT_EQ(Count(log, "[ERROR]: "), 1u);
  EXPECT_NE(log.find("path:/f.bin,offset:0,slice:1, download fail,costtime:"), std::string::npos);
  EXPECT_NE(log.find(",try max times:3\n"), std::string::npos);

  // Failed three times: the next read of the slice starts over.
  auto [n, got] = Read("/f.bin", 4096, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_TRUE(got == Pattern(100000).substr(4096, 4096));
}

TEST_F(ServiceTest, ACutConnectionIsRetried) {
  const std::string content = Pattern(5 * kMiB);
  emu_->PutFile("/f.bin", content);
  emu_->Fault({{"target", "download"}, {"kind", "cut"}, {"value", 1000}, {"count", 1}});
  New();
  List("/");
  auto [n, got] = Read("/f.bin", 2 * kMiB, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_TRUE(got == content.substr(2 * kMiB, 4096));
  EXPECT_EQ(pauses_, (std::vector<int64_t>{5000}));
  EXPECT_EQ(Requests("download"), 2);
  EXPECT_EQ(Requests("GetDownloadUrl"), 1);  // the address is fetched once per file
}

// A download that hangs is abandoned when its attempt runs out; the retry
// gets a buffer of its own, which the abandoned download never touches.
TEST_F(ServiceTest, AnAbandonedDownloadNeverWritesIntoTheRetry) {
  const std::string content = Pattern(4 * kMiB);
  emu_->PutFile("/f.bin", content);
  emu_->Fault({{"target", "download"}, {"kind", "throttle"}, {"value", 1000}, {"count", 1}});
  opt_.attempt_limit = milliseconds(3000);
  New();
  List("/");
  auto [r, fh] = fs_->Open("/f.bin", 0);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(ReadAt("/f.bin", fh, 3 * kMiB, 4096).first, -EIO);
  EXPECT_NE(Log().find("path:/f.bin,offset:3145728,slice:1,len(data):"), std::string::npos);
  EXPECT_NE(Log().find(".  read time over 60s"), std::string::npos);

  // The retry runs while the slow download keeps receiving bytes.
  auto [n, got] = ReadAt("/f.bin", fh, 3 * kMiB, 4096);
  EXPECT_EQ(n, 4096);
  EXPECT_TRUE(got == content.substr(3 * kMiB, 4096));
  EXPECT_EQ(pauses_, (std::vector<int64_t>{5000}));
  auto node = Node("/f.bin");
  base::MutexLock lock(&fs_->mu);
  ASSERT_EQ(node->bufmap.count(1), 1u);
  auto b = node->bufmap[1];
  // The retry, like the attempt, downloads from where the read starts.
  ASSERT_EQ(b->From(), static_cast<size_t>(3 * kMiB));
  ASSERT_TRUE(b->WaitFor(kMiB, std::chrono::steady_clock::now() + std::chrono::seconds(30)) == kMiB);
  std::string whole(kMiB, '\0');
  EXPECT_EQ(b->ReadAt(0, whole.data(), whole.size() + 1), static_cast<size_t>(kMiB));
  EXPECT_TRUE(whole == content.substr(3 * kMiB));
}

// Sequential, backward and random readers over a file of several slices get
// its exact bytes; only the sequential one has slices downloaded ahead.
TEST_F(ServiceTest, EveryReaderGetsExactBytesAndOnlySequentialOnesReadAhead) {
  const std::string content = Pattern(5 * kSliceSize + 4321);
  emu_->PutFile("/f.bin", content);
  struct Reader {
    const char* name;
    std::vector<int64_t> offsets;  // reads of 128 KiB
  };
  const int64_t chunk = 128 * 1024;
  std::vector<Reader> readers = {{"sequential", {}}, {"backward", {}}, {"random", {}}};
  for (int64_t at = 0; at < static_cast<int64_t>(content.size()); at += chunk) readers[0].offsets.push_back(at);
  readers[1].offsets.assign(readers[0].offsets.rbegin(), readers[0].offsets.rend());
  // Random: each read far from where the one before ended.
  uint64_t x = 12345;
  for (int64_t prevEnd = 0; readers[2].offsets.size() < 40;) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    const int64_t at = static_cast<int64_t>((x >> 20) % content.size());
    if (std::abs(at - prevEnd) < 3 * kMiB) continue;
    readers[2].offsets.push_back(at);
    prevEnd = at + chunk;
  }
  New();
  List("/");
  for (const auto& r : readers) {
    auto [rc, fh] = fs_->Open("/f.bin", 0);
    ASSERT_EQ(rc, 0);
    bool aheadSeen = false;  // a slice downloading that no read of this reader touched
    std::set<int64_t> touched;
    for (int64_t at : r.offsets) {
      auto [n, got] = ReadAt("/f.bin", fh, at, chunk);
      const size_t want = std::min<size_t>(chunk, content.size() - at);
      ASSERT_EQ(n, static_cast<int>(want)) << r.name << " at " << at;
      ASSERT_TRUE(got == content.substr(at, want)) << r.name << " at " << at;
      for (int64_t k = at / kSliceSize + 1; k <= (at + static_cast<int64_t>(want) - 1) / kSliceSize + 1; ++k)
        touched.insert(k);
      base::MutexLock lock(&fs_->mu);
      auto node = fs_->lookupNode("/f.bin", nullptr).node;
      for (const auto& [k, b] : node->bufmap) aheadSeen |= !touched.count(k);
    }
    fs_->Release("/f.bin", fh);
    EXPECT_EQ(aheadSeen, std::string(r.name) == "sequential") << r.name;
  }
}

// A cold read inside a slice has the download start where it reads, so its
// first bytes come first; a later read before that point gets the whole
// slice downloaded afresh.
TEST_F(ServiceTest, AColdReadDownloadsFromWhereItReads) {
  const std::string content = Pattern(2 * kSliceSize);
  emu_->PutFile("/f.bin", content);
  New();
  List("/");
  auto [rc, fh] = fs_->Open("/f.bin", 0);
  ASSERT_EQ(rc, 0);
  auto node = Node("/f.bin");
  auto from = [&] {
    base::MutexLock lock(&fs_->mu);
    return node->bufmap.count(2) ? static_cast<int64_t>(node->bufmap[2]->From()) : -1;
  };
  struct Case {
    int64_t at, from;
    int downloads;
  };
  for (const Case& c : {Case{kSliceSize + 3 * kMiB + 70000, 3 * kMiB + 65536, 1},  // aligned down to 64 KiB
                        Case{kSliceSize + 3 * kMiB + 65536, 3 * kMiB + 65536, 1},  // in that buffer already
                        Case{kSliceSize + 100, 0, 2}}) {                          // before it: the whole slice
    auto [n, got] = ReadAt("/f.bin", fh, c.at, 4096);
    ASSERT_EQ(n, 4096) << c.at;
    EXPECT_TRUE(got == content.substr(c.at, 4096)) << c.at;
    EXPECT_EQ(from(), c.from) << c.at;
    EXPECT_TRUE(testsupport::Eventually([&] { return Requests("download") == c.downloads; })) << c.at;
  }
  fs_->Release("/f.bin", fh);
}

// After a seek the window is closed: no slice past the ones the reader asks
// for is downloaded.
TEST_F(ServiceTest, ASeekClosesTheReadAheadWindow) {
  const std::string content = Pattern(12 * kSliceSize);
  emu_->PutFile("/f.bin", content);
  New();
  List("/");
  auto [rc, fh] = fs_->Open("/f.bin", 0);
  ASSERT_EQ(rc, 0);
  for (int64_t at = 0; at < 2 * kSliceSize + 4096; at += 1 << 20) ASSERT_EQ(ReadAt("/f.bin", fh, at, 1 << 20).first, 1 << 20);
  std::set<int64_t> started;
  auto node = Node("/f.bin");
  auto slices = [&] {
    base::MutexLock lock(&fs_->mu);
    for (const auto& [k, b] : node->bufmap) started.insert(k);
    return started;
  };
  // Slice 3 entered with a window of 4: slices 4 … 7 ahead (1 and 2 were
  // read through and dropped).
  EXPECT_EQ(slices(), (std::set<int64_t>{3, 4, 5, 6, 7}));
  EXPECT_EQ(ReadAt("/f.bin", fh, 10 * kSliceSize + 7, 4096).first, 4096);
  EXPECT_EQ(ReadAt("/f.bin", fh, 8 * kSliceSize + 7, 4096).first, 4096);
  EXPECT_EQ(slices(), (std::set<int64_t>{3, 4, 5, 6, 7, 9, 11}));
  EXPECT_TRUE(testsupport::Eventually([&] { return Requests("download") == 9; }));
  fs_->Release("/f.bin", fh);
}

// A read-ahead download that fails fails no read: the slice is fetched again
// when a reader needs it, at once and without a pause.
TEST_F(ServiceTest, AFailedReadAheadIsFetchedAgainOnlyWhenNeeded) {
  const std::string content = Pattern(4 * kSliceSize + 10);
  emu_->PutFile("/f.bin", content);
  New();
  List("/");
  auto [rc, fh] = fs_->Open("/f.bin", 0);
  ASSERT_EQ(rc, 0);
  ASSERT_EQ(ReadAt("/f.bin", fh, 0, kMiB).first, kMiB);  // slice 1, and slice 2 ahead
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("download") == 2; }));
  emu_->Fault({{"target", "download"}, {"kind", "status"}, {"value", 500}, {"count", 2}});
  // On into slice 2: 3 and 4 ahead, both failing.
  const size_t len = kSliceSize - kMiB + 4096;
  auto [n, got] = ReadAt("/f.bin", fh, kMiB, len);
  ASSERT_EQ(n, static_cast<int>(len));
  EXPECT_TRUE(got == content.substr(kMiB, len));
  auto node = Node("/f.bin");
  ASSERT_TRUE(testsupport::Eventually([&] {
    base::MutexLock lock(&fs_->mu);
    return node->bufmap.count(3) && node->bufmap.count(4) && node->bufmap[3]->Finished() &&
           node->bufmap[4]->Finished();
  }));
  EXPECT_EQ(Requests("download"), 4);
  auto [m, more] = ReadAt("/f.bin", fh, kSliceSize + 4096, 4096);  // still slice 2
  EXPECT_EQ(m, 4096);
  auto [k, third] = ReadAt("/f.bin", fh, 2 * kSliceSize + 100, 4096);  // slice 3: fetched again
  EXPECT_EQ(k, 4096);
  EXPECT_TRUE(third == content.substr(2 * kSliceSize + 100, 4096));
  EXPECT_EQ(Requests("download"), 5);  // slice 4 waits for a reader
  EXPECT_TRUE(pauses_.empty());
  fs_->Release("/f.bin", fh);
}

// A read waiting for a slow download holds no lock: stat, listings and reads
// of other files answer meanwhile, and buffers over the budget are evicted
// without touching the one it waits on.
TEST_F(ServiceTest, AWaitingReadFreezesNothingAndKeepsItsBuffer) {
  emu_->PutFile("/slow.bin", Pattern(kSliceSize));
  for (const char* name : {"/b.bin", "/c.bin"}) emu_->PutFile(name, Pattern(kSliceSize));
  opt_.read_budget = 2 * kSliceSize;
  New();
  List("/");
  // About a minute for the bytes the read needs (its download starts 64 KiB
  // before them): the test ends the wait itself.
  emu_->Fault({{"target", "download"}, {"kind", "throttle"}, {"value", 1000}, {"count", 1}});
  std::atomic<bool> done{false};
  std::atomic<int> slowResult{0};
  std::thread slow([&] {
    auto [rc, fh] = fs_->Open("/slow.bin", 0);
    EXPECT_EQ(rc, 0);
    slowResult = ReadAt("/slow.bin", fh, kSliceSize - 4096, 4096).first;
    fs_->Release("/slow.bin", fh);
    done = true;
  });
  auto slowNode = Node("/slow.bin");
  std::shared_ptr<buf::Zobuf> waitedOn;
  ASSERT_TRUE(testsupport::Eventually([&] {
    base::MutexLock lock(&fs_->mu);
    if (slowNode->bufmap.count(1)) waitedOn = slowNode->bufmap[1];
    return waitedOn != nullptr;
  }));
  // Its request took the throttle before any other download starts.
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("download") == 1; }));

  Stat_t st;
  EXPECT_EQ(fs_->Getattr("/b.bin", &st, kNoHandle), 0);
  EXPECT_EQ(List("/").size(), 5u);
  std::vector<uint64_t> handles;
  for (const char* name : {"/b.bin", "/c.bin"}) {  // the second goes over the budget
    auto [rc, fh] = fs_->Open(name, 0);
    ASSERT_EQ(rc, 0);
    handles.push_back(fh);
    auto [n, got] = ReadAt(name, fh, 100, 4096);
    EXPECT_EQ(n, 4096) << name;
    EXPECT_TRUE(got == Pattern(kSliceSize).substr(100, 4096)) << name;
  }
  EXPECT_FALSE(done) << slowResult;  // all of the above while the slow read waited
  {
    auto b = Node("/b.bin"), c = Node("/c.bin");
    base::MutexLock lock(&fs_->mu);
    EXPECT_EQ(slowNode->bufmap[1], waitedOn);
    EXPECT_TRUE(b->bufmap.empty());  // evicted instead
    EXPECT_EQ(c->bufmap.size(), 1u);
  }
  EXPECT_NE(Log().find("/b.bin, slice:1 evicted: read buffers over 8388608 bytes"), std::string::npos);
  for (size_t i = 0; i < handles.size(); ++i) fs_->Release(i ? "/c.bin" : "/b.bin", handles[i]);
  fs_->Stop();  // the slow read gives up at once
  slow.join();
}

TEST_F(ServiceTest, ASlowListingFreezesNothingAndMissesNoChangeMadeMeanwhile) {
  emu_->PutFile("/d/a.txt", "alpha");
  emu_->PutFile("/d/b.txt", "bravo");
  New();
  List("/");
  List("/d");
  // The next listing's reply, made before the delete below, trickles in over
  // several seconds.
  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "throttle"}, {"value", 100}, {"count", 1}});
  const int64_t before = Requests("QueryAllFiles");
  std::map<std::string, Stat_t> listed;
  std::atomic<bool> done{false};
  std::thread slow([&] {
    listed = List("/d");
    done = true;
  });
  ASSERT_TRUE(testsupport::Eventually([&] { return Requests("QueryAllFiles") == before + 1; }));
  Stat_t st;
  EXPECT_EQ(fs_->Getattr("/d/a.txt", &st, kNoHandle), 0);
  EXPECT_EQ(fs_->Unlink("/d/a.txt"), 0);
  EXPECT_FALSE(done);  // both answered while the listing was on its way
  slow.join();
  // The stale answer still held a.txt: merged, it would have brought it back.
  EXPECT_EQ(listed.count("a.txt"), 0u);
  EXPECT_EQ(listed.count("b.txt"), 1u);
  EXPECT_EQ(Requests("QueryAllFiles"), before + 2);
  EXPECT_EQ(fs_->Getattr("/d/a.txt", &st, kNoHandle), -ENOENT);
}

// A name change waits for the service with the drive's lock released: the
// rest of the drive answers meanwhile.
TEST_F(ServiceTest, ANameChangeHeldAtTheServiceFreezesNothingElse) {
  emu_->PutFile("/other.txt", "other");
  emu_->PutFile("/a.txt", "alpha");
  emu_->PutFile("/b.txt", "bravo");
  New();
  List("/");
  struct Case {
    const char* target;
    std::function<int()> op;
  } cases[] = {
      {"CreateDirectory", [&] { return fs_->Mkdir("/new", 0755); }},
      {"RenameFileOrDirectory", [&] { return fs_->Rename("/a.txt", "/c.txt"); }},
      {"DeleteFile", [&] { return fs_->Unlink("/b.txt"); }},
  };
  for (auto& c : cases) {
    // Held at the service until the rest has answered.
    emu_->Fault({{"target", c.target}, {"kind", "hold"}, {"count", 1}});
    const int64_t before = Requests(c.target);
    std::atomic<bool> done{false};
    int result = 1;
    std::thread held([&] {
      result = c.op();
      done = true;
    });
    if (testsupport::Eventually([&] { return Requests(c.target) == before + 1; })) {
      Stat_t st;
      EXPECT_EQ(fs_->Getattr("/other.txt", &st, kNoHandle), 0) << c.target;
      EXPECT_EQ(Read("/other.txt", 0, 5).second, "other") << c.target;
      EXPECT_FALSE(done) << c.target;  // both answered while the call was held
    } else {
      ADD_FAILURE() << c.target << " never reached the service";
    }
    emu_->Release();
    held.join();
    EXPECT_EQ(result, 0) << c.target;
  }
  std::set<std::string> tree;
  for (const auto& e : emu_->Tree()) tree.insert(e["path"]);
  EXPECT_EQ(tree, (std::set<std::string>{"/new", "/c.txt", "/other.txt"}));
  EXPECT_EQ(List("/").size(), 5u);
}

TEST_F(ServiceTest, ChangesTheNamespace) {
  emu_->PutFile("/docs/a.txt", "alpha");
  emu_->PutFile("/docs/b.txt", "bravo!!");
  emu_->PutFile("/full/c.txt", "charlie");
  New();
  List("/");
  List("/docs");
  EXPECT_EQ(fs_->Mkdir("/new", 0750), 0);
  EXPECT_EQ(Node("/new")->stat.mode, kModeDir | 0750);
  EXPECT_EQ(fs_->Mkdir("/new", 0750), -EEXIST);
  EXPECT_EQ(fs_->Mkdir("/none/x", 0750), -ENOENT);
  EXPECT_EQ(fs_->Rename("/docs", "/docs/sub"), -EINVAL);
  EXPECT_EQ(fs_->Rename("/docs/a.txt", "/none/a.txt"), -ENOENT);
  EXPECT_EQ(fs_->Rename("/docs/a.txt", "/docs/a.txt"), 0);
  EXPECT_EQ(fs_->Rename("/docs/a.txt", "/docs/b.txt", true), -EEXIST);
  int64_t posts = Requests("RenameFileOrDirectory") + Requests("MoveFile");
  EXPECT_EQ(posts, 0);

  EXPECT_EQ(fs_->Rename("/docs/a.txt", "/docs/b.txt"), 0);  // replaces b.txt
  EXPECT_EQ(fs_->Rename("/docs/b.txt", "/new/c.txt"), 0);   // moved and named anew
  EXPECT_EQ(fs_->Rmdir("/full"), -ENOTEMPTY);               // never listed: listed first
  EXPECT_EQ(fs_->Unlink("/docs/none"), -ENOENT);
  EXPECT_EQ(fs_->Unlink("/full/c.txt"), 0);
  EXPECT_EQ(fs_->Rmdir("/full"), 0);

  std::map<std::string, int64_t> tree;
  for (const auto& e : emu_->Tree()) tree[e["path"]] = e["size"];
  EXPECT_EQ(tree, (std::map<std::string, int64_t>{{"/docs", 0}, {"/new", 0}, {"/new/c.txt", 5}}));
  EXPECT_EQ(List("/new").count("c.txt"), 1u);
}

// Nothing the service refused shows as done, and nothing is deleted on the
// service before the change that replaces it is made.
TEST_F(ServiceTest, RefusedOrUnsafeChangesLeaveServiceAndTreeAsTheyWere) {
  emu_->PutFile("/d1/x.txt", "x");
  emu_->PutFile("/d2/y.txt", "y");
  emu_->PutFile("/five.txt", "five");
  emu_->PutFile("/six.txt", "six!!");
  emu_->PutFile("/keep/k.txt", "k");
  emu_->PutFile("/gone.txt", "gone");
  New();
  List("/");
  List("/keep");
  std::map<std::string, int64_t> before;
  for (const auto& e : emu_->Tree()) before[e["path"]] = e["size"];

  struct Case {
    const char* name;
    json fault;  // null: none
    std::function<int()> op;
    int want;
    const char* stays;  // still in the tree
  } cases[] = {
      {"rename onto a folder with entries", nullptr, [&] { return fs_->Rename("/d1", "/d2"); }, -ENOTEMPTY, "/d2"},
      {"rename refused", {{"target", "RenameFileOrDirectory"}, {"kind", "code"}, {"value", "1000"}, {"count", 1}},
       [&] { return fs_->Rename("/five.txt", "/six.txt"); }, -EIO, "/five.txt"},
      {"rmdir whose listing fails", {{"target", "QueryAllFiles"}, {"kind", "status"}, {"value", 500}, {"count", 1}},
       [&] { return fs_->Rmdir("/keep"); }, -EIO, "/keep/k.txt"},
      {"mkdir refused", {{"target", "CreateDirectory"}, {"kind", "code"}, {"value", "1000"}, {"count", 1}},
       [&] { return fs_->Mkdir("/proj", 0755); }, -EIO, nullptr},
      {"delete refused", {{"target", "DeleteFile"}, {"kind", "status"}, {"value", 500}, {"count", 1}},
       [&] { return fs_->Unlink("/gone.txt"); }, -EIO, "/gone.txt"},
  };
  for (auto& c : cases) {
    if (!c.fault.is_null()) emu_->Fault(c.fault);
    EXPECT_EQ(c.op(), c.want) << c.name;
    emu_->ClearFaults();
    if (c.stays) EXPECT_NE(Node(c.stays), nullptr) << c.name;
  }
  EXPECT_EQ(Node("/six.txt") != nullptr && Node("/six.txt")->stat.size == 5, true);
  EXPECT_EQ(Node("/proj"), nullptr);
  std::map<std::string, int64_t> after;
  for (const auto& e : emu_->Tree()) after[e["path"]] = e["size"];
  EXPECT_EQ(after, before);

  // A listing that fails is an error, not an empty folder.
  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "status"}, {"value", 500}, {"count", 1}});
  auto [r, fh] = fs_->Opendir("/keep");
  ASSERT_EQ(r, 0);
  EXPECT_EQ(fs_->Readdir("/keep", [](const std::string&, const Stat_t*, int64_t) { return true; }, 0, fh), -EIO);
  fs_->Releasedir("/keep", fh);
  EXPECT_NE(Node("/keep/k.txt"), nullptr);

  // Accepted, a rename onto a file replaces it on the service too.
  EXPECT_EQ(fs_->Rename("/five.txt", "/six.txt"), 0);
  after.clear();
  for (const auto& e : emu_->Tree()) after[e["path"]] = e["size"];
  EXPECT_EQ(after.count("/five.txt"), 0u);
  EXPECT_EQ(after["/six.txt"], 4);
}

TEST_F(ServiceTest, ReportsTheVolumeAndUnmountsOnAnInvalidToken) {
  New();
  Statfs_t st;
  EXPECT_EQ(fs_->Statfs("/", &st), 0);
  uint64_t total = 0, used = 0;
  ASSERT_TRUE(zoapi::Drive.StatFS(&total, &used).ok());
  EXPECT_EQ(st.bsize, 4096u);
  EXPECT_EQ(st.blocks, total / 4096);
  EXPECT_EQ(st.bfree, total / 4096 - used / 4096);
  EXPECT_EQ(st.bavail, st.bfree);
  EXPECT_EQ(st.files, 10000u);
  EXPECT_EQ(st.ffree, 100u);
  EXPECT_EQ(st.favail, 9900u);
  EXPECT_EQ(st.namemax, 255u);
  EXPECT_EQ(unmounts_, 0);

  emu_->Expire();
  EXPECT_EQ(fs_->Statfs("/", &st), 0);
  EXPECT_EQ(st.blocks, 0u);
  EXPECT_EQ(unmounts_, 1);
}

}  // namespace
}  // namespace zofs

namespace zofs {
namespace {

TEST(IsOfficeTmpFile, Table) {
  struct Case {
    const char* name;
    bool office;
  } cases[] = {
      {"~$report.docx", true},  {"~$a.xls", true},      {"~$a.rtf", true},        {"~$a.DOCX", true},
      {"report.docx", false},   {"notes~1.txt", false}, {"~WRL0001.tmp", true},   {"~WRL0002.TMP", true},
      {"a~b.TMP", false},       {"draft~v2.txt", false}, {"x~$a.docx.bak", false}, {"~$.doc", true},
      {"notes.txt", false},     {"~a.Tmp", false},      {"~notes.txt", false},    {"backup~", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfficeTmpFile(c.name), c.office) << c.name;
}

std::string FileText(const std::string& path) { return testsupport::ReadText(path); }

// The write path with a queue and a client of its own (no workers run).
class WriteServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    store_ = task::NewSrcDb(home_.root() + "/queue");
    queue_ = std::make_unique<task::ItemQueue>(*store_);
    drive_ = std::make_unique<zoapi::Zolan>();
    drive_->SetAccessToken(zoapi::Drive.Token());
    opt_.drive = drive_.get();
    opt_.queue = queue_.get();
  }
  void TearDown() override {
    ServiceTest::TearDown();
    drive_.reset();
    queue_.reset();
  }
  // Lists `path` with a listing asked for before the queue's uploads start
  // and answered (slowly) after they have all ended.
  std::map<std::string, Stat_t> ListWhileTheUploadsRun(const std::string& path) {
    emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "throttle"}, {"value", 100}, {"count", 1}});
    const int64_t before = Requests("QueryAllFiles");
    std::map<std::string, Stat_t> listed;
    std::thread slow([&] { listed = List(path); });
    EXPECT_TRUE(testsupport::Eventually([&] { return Requests("QueryAllFiles") == before + 1; }));
    RunTheUploads();
    slow.join();
    return listed;
  }
  // Runs upload workers until the queue is empty.
  void RunTheUploads() { RunTheUploads(*queue_); }
  void RunTheUploads(task::ItemQueue& queue) {
    task::Env env;
    env.queue = &queue;
    env.token = [this] { return drive_->Token(); };
    task::Scheduler workers(env, milliseconds(50));
    workers.Start();
    EXPECT_TRUE(testsupport::Eventually(
        [&] { return queue.Listed().empty(); },
        std::chrono::seconds(30)));
    workers.Stop();
  }

  std::unique_ptr<task::Store> store_;
  std::unique_ptr<task::ItemQueue> queue_;
  std::unique_ptr<zoapi::Zolan> drive_;
};

TEST_F(WriteServiceTest, AWrittenFileIsHandedOverOnceAtItsLastRelease) {
  New();
  ASSERT_EQ(fs_->Mknod("/n.bin", kModeFile | 0644, 0), 0);
  auto [r1, fh1] = fs_->Open("/n.bin", O_WRONLY);
  auto [r2, fh2] = fs_->Open("/n.bin", O_RDWR);
  ASSERT_EQ(r1 | r2, 0);
  EXPECT_EQ(fs_->Write("/n.bin", "abc", 3, 0, fh1), 3);
  EXPECT_EQ(fs_->Release("/n.bin", fh1), 0);
  EXPECT_TRUE(queue_->Listed().empty()) << "handed over while a handle was still open";
  EXPECT_EQ(fs_->Write("/n.bin", "de", 2, 3, fh2), 2);
  EXPECT_EQ(fs_->Release("/n.bin", fh2), 0);

  const std::vector<task::TaskPtr> listed = queue_->Listed();
  ASSERT_EQ(listed.size(), 1u);
  task::TaskPtr t = listed[0];
  EXPECT_EQ(FileText(t->FilePath), "abcde");
  EXPECT_EQ(queue_->StatusOf(*t), task::TaskStatus::kWaiting);
}

// Two paths that differ only by "/" and "_" never share a local copy: each
// file is written, read and uploaded as itself.
TEST_F(WriteServiceTest, PathsThatDifferOnlyBySlashAndUnderscoreKeepTheirOwnBytes) {
  New();
  ASSERT_EQ(fs_->Mkdir("/a", 0755), 0);
  ASSERT_EQ(fs_->Mknod("/a_b", kModeFile | 0644, 0), 0);
  auto [r1, held] = fs_->Open("/a_b", O_WRONLY);
  ASSERT_EQ(r1, 0);
  EXPECT_EQ(fs_->Write("/a_b", "held open ", 10, 0, held), 10);
  ASSERT_EQ(fs_->Mknod("/a/b", kModeFile | 0644, 0), 0);
  auto [r2, fh] = fs_->Open("/a/b", O_WRONLY);
  ASSERT_EQ(r2, 0);
  EXPECT_EQ(fs_->Write("/a/b", "the other file", 14, 0, fh), 14);
  EXPECT_EQ(fs_->Release("/a/b", fh), 0);
  EXPECT_EQ(fs_->Write("/a_b", "and written on", 14, 10, held), 14);
  EXPECT_EQ(Read("/a_b", 0, 100).second, "held open and written on");
  EXPECT_EQ(fs_->Release("/a_b", held), 0);
  RunTheUploads();
  std::map<std::string, std::string> tree;
  for (const auto& e : emu_->Tree()) tree[e["path"]] = e["type"] == 1 ? e["sha256"].get<std::string>() : "";
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"/a", ""},
                                                      {"/a_b", testsupport::Sha256Hex("held open and written on")},
                                                      {"/a/b", testsupport::Sha256Hex("the other file")}}));
}

// A drive that ends with files open for writing, or that was killed, loses
// none of them: what is open is handed over as the drive ends, and a copy
// no task took (killed before) is handed over by the next mount from the
// journal. A file nobody knows stays where it is and is named.
TEST_F(WriteServiceTest, CopiesOpenAtTheEndOrLeftByACrashAreUploaded) {
  auto store = state::StateDb::Open(home_.home() + "/state/account.db", nullptr);
  ASSERT_TRUE(store.ok());
  opt_.store = store->get();
  emu_->MakeDir("/d");
  New();
  List("/");
  List("/d");
  struct Case {
    std::string path, content;
  } open_at_end{"/d/open.log", "written, still open when the program was killed"},
      crashed{"/d/crashed.db", "written and synced, then the program was killed"};
  for (const Case* c : {&open_at_end, &crashed}) {
    ASSERT_EQ(fs_->Mknod(c->path, kModeFile | 0644, 0), 0);
    auto [r, fh] = fs_->Open(c->path, O_WRONLY);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_->Write(c->path, c->content.data(), c->content.size(), 0, fh), static_cast<int>(c->content.size()));
    ASSERT_EQ(fs_->Fsync(c->path, true, fh), 0);
  }
  // A copy renamed while open is found at its new name.
  ASSERT_EQ(fs_->Rename("/d/crashed.db", "/crashed.db"), 0);
  crashed.path = "/crashed.db";
  const std::string stranger = opt_.prefix + "/left-by-an-older-version";
  testsupport::WriteText(stranger, "nobody knows me");

  // "Killed": the drive goes without a word (its open handles never close).
  fs_.reset();
  EXPECT_TRUE(queue_->Listed().empty());
  New();
  fs_->recoverCopies();
  ASSERT_EQ(queue_->Listed().size(), 2u);
  RunTheUploads();
  std::map<std::string, std::string> tree;
  for (const auto& e : emu_->Tree()) tree[e["path"]] = e["type"] == 1 ? e["sha256"].get<std::string>() : "";
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"/d", ""},
                                                      {open_at_end.path, testsupport::Sha256Hex(open_at_end.content)},
                                                      {crashed.path, testsupport::Sha256Hex(crashed.content)}}));
  EXPECT_TRUE(opt_.store->LocalCopies().empty());
  ASSERT_EQ(RecoveredFiles().size(), 1u);
  EXPECT_EQ(RecoveredFiles()[0].file, stranger);
  EXPECT_EQ(FileText(stranger), "nobody knows me");

  // Open as the drive ends: handed over then, with what it holds.
  List("/");
  List("/d");
  ASSERT_EQ(fs_->Mknod("/d/late.txt", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/d/late.txt", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/d/late.txt", "late", 4, 0, fh), 4);
  fs_->HandOffOpen();
  ASSERT_EQ(queue_->Listed().size(), 1u);
  EXPECT_EQ(FileText(queue_->Listed()[0]->FilePath), "late");
  EXPECT_TRUE(opt_.store->LocalCopies().empty());
  fs_.reset();
  opt_.store = nullptr;
}

// A hand-off that cannot be made (no session to describe the upload with)
// keeps the bytes in their copy, readable, and is tried again by itself.
TEST_F(WriteServiceTest, AFailedHandOffKeepsTheBytesAndIsTriedAgain) {
  New();
  const std::string token = drive_->Token();
  drive_->SetAccessToken("");
  ASSERT_EQ(fs_->Mknod("/kept.txt", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/kept.txt", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/kept.txt", "not lost", 8, 0, fh), 8);
  EXPECT_EQ(fs_->Release("/kept.txt", fh), 0);
  EXPECT_TRUE(queue_->Listed().empty());
  EXPECT_EQ(Read("/kept.txt", 0, 100).second, "not lost");
  drive_->SetAccessToken(token);
  ASSERT_TRUE(testsupport::Eventually([&] { return queue_->Listed().size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(FileText(queue_->Listed()[0]->FilePath), "not lost");
}

// A failed upload the user discards leaves the drive with it, unless the
// file had an earlier upload, which it shows again.
TEST_F(WriteServiceTest, ADiscardedUploadLeavesTheDrive) {
  New();
  ASSERT_EQ(fs_->Mknod("/gone.txt", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/gone.txt", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/gone.txt", "dropped", 7, 0, fh), 7);
  ASSERT_EQ(fs_->Release("/gone.txt", fh), 0);
  ASSERT_EQ(queue_->Listed().size(), 1u);
  queue_->SetStatus(*queue_->Listed()[0], task::TaskStatus::kFailed);
  ASSERT_EQ(queue_->Entries().size(), 1u);
  ASSERT_TRUE(queue_->Discard(queue_->Entries()[0].id));
  fs_->ForgetDiscarded("/gone.txt");
  Stat_t st;
  EXPECT_EQ(fs_->Getattr("/gone.txt", &st, kNoHandle), -ENOENT);
}

// truncate(2) by path opens no handle, so no release follows: the change is
// handed over at once, and the service ends with it (also after renames).
TEST_F(WriteServiceTest, ATruncateByPathReachesTheService) {
  const std::string content = Pattern(1000);
  emu_->PutFile("/t.bin", content);
  emu_->PutFile("/f.bin", content);
  New();
  List("/");
  ASSERT_EQ(fs_->Truncate("/t.bin", 300, kNoHandle), 0);
  ASSERT_EQ(fs_->Rename("/f.bin", "/g.bin"), 0);
  ASSERT_EQ(fs_->Truncate("/g.bin", 100, kNoHandle), 0);
  ASSERT_EQ(fs_->Rename("/g.bin", "/f.bin"), 0);
  EXPECT_EQ(queue_->Listed().size(), 2u);
  RunTheUploads();
  std::map<std::string, std::string> tree;
  for (const auto& e : emu_->Tree()) tree[e["path"]] = e["sha256"];
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"/t.bin", testsupport::Sha256Hex(content.substr(0, 300))},
                                                      {"/f.bin", testsupport::Sha256Hex(content.substr(0, 100))}}));
}

// Uploads a stopped run left show in the next run's drive from its start,
// read from their snapshots, while they wait for the user's word; a rename
// or delete meanwhile acts on them, and once resumed they land where the
// drive shows them.
TEST_F(WriteServiceTest, UploadsOfAnEarlierRunShowInTheDriveUntilTheyEnd) {
  emu_->MakeDir("/docs");
  New();
  const std::map<std::string, std::string> files = {
      {"/docs/a.txt", "alpha"}, {"/docs/b.txt", "bravo"}, {"/docs/c.txt", "charlie"}};
  List("/");
  List("/docs");
  for (const auto& [path, content] : files) {
    ASSERT_EQ(fs_->Mknod(path, kModeFile | 0644, 0), 0);
    auto [r, fh] = fs_->Open(path, O_WRONLY);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_->Write(path, content.data(), content.size(), 0, fh), static_cast<int>(content.size()));
    ASSERT_EQ(fs_->Release(path, fh), 0);
  }
  // The run stops before any upload; the next one starts on the same store.
  fs_.reset();
  queue_ = std::make_unique<task::ItemQueue>(*store_);
  drive_ = std::make_unique<zoapi::Zolan>();
  drive_->SetAccessToken(zoapi::Drive.Token());
  opt_.drive = drive_.get();
  opt_.queue = queue_.get();
  task::HoldStoredTasks(*queue_);
  EXPECT_EQ(queue_->GetTaskSize(), 3);  // still offered to resume or drop
  New();
  List("/");
  auto listed = List("/docs");
  EXPECT_EQ(listed.size(), 5u);  // ".", ".." and the three files
  for (const auto& [path, content] : files) {
    EXPECT_EQ(listed[path.substr(6)].size, static_cast<int64_t>(content.size())) << path;
    EXPECT_EQ(Read(path, 0, 100).second, content) << path;
  }
  EXPECT_EQ(queue_->NextToStart(), nullptr);  // no worker takes a held upload
  EXPECT_TRUE(queue_->Entries().empty());
  ASSERT_EQ(fs_->Rename("/docs/a.txt", "/a-moved.txt"), 0);
  ASSERT_EQ(fs_->Unlink("/docs/b.txt"), 0);
  EXPECT_EQ(queue_->GetTaskSize(), 2);
  task::SetQueue(*queue_);
  RunTheUploads();
  std::map<std::string, std::string> tree;
  for (const auto& e : emu_->Tree()) tree[e["path"]] = e.value("sha256", "");
  EXPECT_EQ(tree, (std::map<std::string, std::string>{{"/docs", ""},
                                                      {"/a-moved.txt", testsupport::Sha256Hex("alpha")},
                                                      {"/docs/c.txt", testsupport::Sha256Hex("charlie")}}));
  EXPECT_EQ(Read("/docs/c.txt", 0, 100).second, "charlie");  // from the service now
}

// A file uploaded from here, written again (its new content waiting) and
// renamed twice before that upload: its earlier upload is its own, never a
// second file at the old name, and a delete takes it along.
TEST_F(WriteServiceTest, AnEarlierUploadOfARenamedQueuedFileIsNoGhost) {
  auto write = [&](const std::string& path, const std::string& content, int flags) {
    auto [r, fh] = fs_->Open(path, O_WRONLY | flags);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_->Write(path, content.data(), content.size(), 0, fh), static_cast<int>(content.size()));
    ASSERT_EQ(fs_->Release(path, fh), 0);
  };
  for (bool deleted : {false, true}) {
    SCOPED_TRACE(deleted ? "deleted" : "kept");
    New();
    List("/");
    ASSERT_EQ(fs_->Mknod("/f0", kModeFile | 0644, 0), 0);
    write("/f0", "first", 0);
    RunTheUploads();
    write("/f0", "second content", O_TRUNC);
    ASSERT_EQ(fs_->Rename("/f0", "/f4"), 0);
    ASSERT_EQ(fs_->Rename("/f4", "/f3"), 0);
    auto listed = List("/");
    EXPECT_EQ(listed.count("f0") + listed.count("f4"), 0u);
    EXPECT_EQ(listed.count("f3"), 1u);
    if (deleted) ASSERT_EQ(fs_->Unlink("/f3"), 0);
    RunTheUploads();
    std::map<std::string, std::string> tree;
    for (const auto& e : emu_->Tree()) tree[e["path"]] = e.value("sha256", "");
    auto want = deleted ? std::map<std::string, std::string>{}
                        : std::map<std::string, std::string>{{"/f3", testsupport::Sha256Hex("second content")}};
    EXPECT_EQ(tree, want);
    if (!deleted) ASSERT_EQ(fs_->Unlink("/f3"), 0);
  }
}

// A queued file whose folder was renamed shows where the folder went, never
// again at the old path (its task keeps the path it was handed over at).
TEST_F(WriteServiceTest, AQueuedFileMovesWithItsFolder) {
  New();
  List("/");
  ASSERT_EQ(fs_->Mkdir("/x", 0755), 0);
  ASSERT_EQ(fs_->Mknod("/x/f", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/x/f", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/x/f", "queued", 6, 0, fh), 6);
  ASSERT_EQ(fs_->Release("/x/f", fh), 0);
  ASSERT_EQ(fs_->Rename("/x", "/y"), 0);
  ASSERT_EQ(fs_->Mkdir("/x", 0755), 0);
  EXPECT_EQ(List("/x").size(), 2u);  // "." and ".."
  EXPECT_EQ(List("/y").count("f"), 1u);
  EXPECT_EQ(Read("/y/f", 0, 100).second, "queued");
}

// Local content that cannot be read is an error of the read, never a short
// file or a refusal of access.
TEST_F(WriteServiceTest, LocalContentThatCannotBeReadAnswersEio) {
  New();
  ASSERT_EQ(fs_->Mknod("/w.bin", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/w.bin", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/w.bin", "waiting", 7, 0, fh), 7);
  ASSERT_EQ(fs_->Release("/w.bin", fh), 0);  // handed over: its snapshot waits
  std::string snapshot;
  {
    const std::vector<task::TaskPtr> listed = queue_->Listed();
    ASSERT_EQ(listed.size(), 1u);
    snapshot = listed[0]->FilePath;
  }
  ASSERT_EQ(::unlink(snapshot.c_str()), 0);
  EXPECT_EQ(Read("/w.bin", 0, 100).first, -EIO);
}

// A listing whose reply was made before an upload ended is no word on the
// uploaded file: merged as it came, it dropped a new file or brought back the
// old content of a rewritten one.
TEST_F(WriteServiceTest, AListingOlderThanAnUploadKeepsTheUploadedFiles) {
  emu_->PutFile("/old.txt", "old");
  New();
  List("/");
  for (const char* path : {"/old.txt", "/new.txt"}) {
    if (std::string(path) == "/new.txt") ASSERT_EQ(fs_->Mknod(path, kModeFile | 0644, 0), 0);
    auto [r, fh] = fs_->Open(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_->Write(path, "uploaded", 8, 0, fh), 8);
    ASSERT_EQ(fs_->Release(path, fh), 0);
  }
  std::map<std::string, Stat_t> listed = ListWhileTheUploadsRun("/");
  EXPECT_EQ(listed.count("new.txt"), 1u);
  for (const char* path : {"/old.txt", "/new.txt"}) EXPECT_EQ(Read(path, 0, 100).second, "uploaded") << path;
  // A listing that shows the uploads is taken as it comes again.
  emu_->PutFile("/new.txt", "changed elsewhere");
  List("/");
  List("/");
  EXPECT_EQ(Read("/new.txt", 0, 100).second, "changed elsewhere");
}

// Two listings of one folder answered out of order: one asked for before a
// file's upload landed and answered slowly came after one that showed the
// upload, and took the file for gone (ENOENT until a later listing).
TEST_F(WriteServiceTest, AListingOvertakenByANewerOneTakesNothingForGone) {
  emu_->MakeDir("/d");
  New();
  List("/");
  List("/d");
  ASSERT_EQ(fs_->Mknod("/d/f.dat", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/d/f.dat", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/d/f.dat", "written", 7, 0, fh), 7);
  ASSERT_EQ(fs_->Release("/d/f.dat", fh), 0);
  // Asked for while the upload waits, answered after the newer listing
  // (answered earlier, it is merged first and the test cannot fail).
  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "throttle"}, {"value", 100}, {"count", 1}});
  const int64_t asked = Requests("QueryAllFiles");
  std::map<std::string, Stat_t> slow;
  std::thread older([&] { slow = List("/d"); });
  EXPECT_TRUE(testsupport::Eventually([&] { return Requests("QueryAllFiles") == asked + 1; }));
  RunTheUploads();
  EXPECT_EQ(List("/d").count("f.dat"), 1u);
  older.join();
  EXPECT_EQ(slow.count("f.dat"), 1u);
  base::MutexLock lock(&fs_->mu);
  EXPECT_NE(fs_->lookupNode("/d/f.dat", nullptr).node, nullptr);
}

// A file renamed while its upload waits (rsync's temporary file) is uploaded
// at its old name, then renamed there. A listing asked for while it waited
// and answered in between showed it at the old name too: the drive showed a
// second file there until its next listing.
TEST_F(WriteServiceTest, AListingAnsweredBetweenAnUploadAndItsRenameShowsNoSecondFile) {
  New();
  List("/");
  ASSERT_EQ(fs_->Mknod("/.t.txt.tmp", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/.t.txt.tmp", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/.t.txt.tmp", "synced", 6, 0, fh), 6);
  ASSERT_EQ(fs_->Release("/.t.txt.tmp", fh), 0);
  ASSERT_EQ(fs_->Rename("/.t.txt.tmp", "/t.txt"), 0);
  // The listing is asked for while the upload waits, answered once the
  // upload is on the service at the old name (its rename there waits a
  // second; answered later, it shows no old name and the test cannot fail),
  // and merged once the upload has ended.
  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "hold"}, {"count", 1}});
  emu_->Fault({{"target", "RenameFileOrDirectory"}, {"kind", "delay"}, {"value", 1000}, {"count", 1}});
  const int64_t asked = Requests("QueryAllFiles");
  std::map<std::string, Stat_t> listed;
  std::thread slow([&] { listed = List("/"); });
  EXPECT_TRUE(testsupport::Eventually([&] { return Requests("QueryAllFiles") == asked + 1; }));
  task::Env env;
  env.queue = queue_.get();
  env.token = [this] { return drive_->Token(); };
  task::Scheduler workers(env, milliseconds(50));
  workers.Start();
  EXPECT_TRUE(testsupport::Eventually([&] { return Requests("RenameFileOrDirectory") == 1; }));
  {
    base::MutexLock lock(&fs_->mu);
    emu_->Release();
    EXPECT_TRUE(testsupport::Eventually([&] { return queue_->Listed().empty(); }, std::chrono::seconds(30)));
  }
  slow.join();
  workers.Stop();
  EXPECT_EQ(listed.count(".t.txt.tmp"), 0u) << "the upload's old name";
  EXPECT_EQ(listed.count("t.txt"), 1u);
  EXPECT_EQ(Read("/t.txt", 0, 100).second, "synced");
}

// A file written again and renamed or moved before its upload: the service
// keeps the old content at the old path until a worker uploads and places
// it. Listings made meanwhile, or asked for before the placement and answered
// after, showed the old path again, with the old content.
TEST_F(WriteServiceTest, AFileRenamedBeforeItsUploadIsNotListedAtItsOldPath) {
  emu_->MakeDir("/dir");
  emu_->PutFile("/a.txt", "old a");
  emu_->PutFile("/b.txt", "old b");
  New();
  List("/");
  for (const char* path : {"/a.txt", "/b.txt"}) {
    auto [r, fh] = fs_->Open(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ(r, 0);
    ASSERT_EQ(fs_->Write(path, "new", 3, 0, fh), 3);
    ASSERT_EQ(fs_->Release(path, fh), 0);
  }
  ASSERT_EQ(fs_->Rename("/a.txt", "/renamed.txt"), 0);
  ASSERT_EQ(fs_->Rename("/b.txt", "/dir/b.txt"), 0);
  auto names = [](const std::map<std::string, Stat_t>& listed) {
    std::string out;
    for (const auto& [name, st] : listed) out += name + " ";
    return out;
  };
  EXPECT_EQ(names(List("/")), ". .. dir renamed.txt ") << "while the uploads wait";

  EXPECT_EQ(names(ListWhileTheUploadsRun("/")), ". .. dir renamed.txt ") << "asked for before the uploads ended";
  EXPECT_EQ(names(List("/")), ". .. dir renamed.txt ");
  EXPECT_EQ(Read("/renamed.txt", 0, 100).second, "new");
  EXPECT_EQ(Read("/dir/b.txt", 0, 100).second, "new");
}

// A file uploaded from here and not listed since has no service id in the
// tree yet: replaced by a rename, it stayed on the service beside its
// replacement and came back once that was deleted.
TEST_F(WriteServiceTest, ARenameOntoAFileUploadedFromHereReplacesItOnTheService) {
  emu_->PutFile("/x.txt", "from the service");
  New();
  List("/");
  ASSERT_EQ(fs_->Mknod("/t.txt", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/t.txt", O_WRONLY);
  ASSERT_EQ(r, 0);
  ASSERT_EQ(fs_->Write("/t.txt", "uploaded", 8, 0, fh), 8);
  ASSERT_EQ(fs_->Release("/t.txt", fh), 0);
  RunTheUploads();
  ASSERT_EQ(fs_->Rename("/x.txt", "/t.txt"), 0);
  std::vector<std::string> at;
  for (const auto& e : emu_->Tree())
    if (e["path"] == "/t.txt" || e["path"] == "/x.txt") at.push_back(e.value("sha256", ""));
  EXPECT_EQ(at, std::vector<std::string>{testsupport::Sha256Hex("from the service")});
}

// A file uploaded from here, not listed since and written again: its earlier
// upload is on the service under an id the tree does not hold. A delete or a
// rename of it, or a rename onto it, must not leave that upload behind.
TEST_F(WriteServiceTest, AnEarlierUploadOfAFileWrittenAgainGoesWithIt) {
  // Each case has its own folder: "t" the file, "x" a file from the service.
  struct Case {
    const char* dir;
    std::function<int(Zofs&, const std::string&)> change;
    std::map<std::string, std::string> after;  // name on the service -> content
  } cases[] = {
      {"/deleted", [](Zofs& fs, const std::string& d) { return fs.Unlink(d + "/t"); }, {{"x", "from the service"}}},
      {"/renamed", [](Zofs& fs, const std::string& d) { return fs.Rename(d + "/t", d + "/u"); },
       {{"x", "from the service"}, {"u", "second"}}},
      {"/replaced", [](Zofs& fs, const std::string& d) { return fs.Rename(d + "/x", d + "/t"); },
       {{"t", "from the service"}}},
  };
  for (const auto& c : cases) emu_->PutFile(std::string(c.dir) + "/x", "from the service");
  New();
  List("/");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = c.dir, t = dir + "/t";
    List(dir);
    ASSERT_EQ(fs_->Mknod(t, kModeFile | 0644, 0), 0);
    for (const std::string content : {"uploaded", "second"}) {
      auto [r, fh] = fs_->Open(t, O_WRONLY);
      ASSERT_EQ(r, 0);
      ASSERT_EQ(fs_->Truncate(t, 0, fh), 0);
      ASSERT_EQ(fs_->Write(t, content.data(), content.size(), 0, fh), static_cast<int>(content.size()));
      ASSERT_EQ(fs_->Release(t, fh), 0);
      if (content == "uploaded") RunTheUploads();
    }
    ASSERT_EQ(c.change(*fs_, dir), 0);
    RunTheUploads();
    std::map<std::string, std::string> on, want;
    for (const auto& e : emu_->Tree()) {
      const std::string path = e["path"];
      if (e["type"] == 1 && path.rfind(dir + "/", 0) == 0) on[path.substr(dir.size() + 1)] = e.value("sha256", "");
    }
    for (const auto& [name, content] : c.after) want[name] = testsupport::Sha256Hex(content);
    EXPECT_EQ(on, want);
  }
}

// A file opened for writing again while its earlier version waits in the
// queue, and that version lands before the new one is handed over: the new
// version replaces what landed. Emptied, it left the landed version on the
// service (the empty file's record named no old content to delete).
TEST_F(WriteServiceTest, AVersionWrittenWhileTheLastOneLandsReplacesIt) {
  auto store = state::StateDb::Open(home_.home() + "/state/account.db", nullptr);
  ASSERT_TRUE(store.ok());
  opt_.store = store->get();
  New();
  List("/");
  const std::string second[] = {"", "second"};
  for (const std::string& content : second) {
    const std::string path = "/v" + std::to_string(content.size()) + ".txt";
    SCOPED_TRACE(path);
    ASSERT_EQ(fs_->Mknod(path, kModeFile | 0644, 0), 0);
    auto [r1, fh1] = fs_->Open(path, O_WRONLY);
    ASSERT_EQ(r1, 0);
    ASSERT_EQ(fs_->Write(path, "first", 5, 0, fh1), 5);
    ASSERT_EQ(fs_->Release(path, fh1), 0);
    auto [r2, fh2] = fs_->Open(path, O_WRONLY | O_TRUNC);
    ASSERT_EQ(r2, 0);
    if (!content.empty()) ASSERT_EQ(fs_->Write(path, content.data(), content.size(), 0, fh2), 6);
    RunTheUploads();  // the first version lands
    ASSERT_EQ(fs_->Release(path, fh2), 0);
    RunTheUploads();
    auto onService = [&] {
      std::map<std::string, std::string> on;
      for (const auto& e : emu_->Tree())
        if (e["path"] == path) on[path] = e.value("sha256", "");
      return on;
    };
    std::map<std::string, std::string> want;
    if (!content.empty()) want[path] = testsupport::Sha256Hex(content);
    // An emptied file's old entry goes in the background.
    EXPECT_TRUE(testsupport::Eventually([&] { return onService() == want; })) << testing::PrintToString(onService());
    EXPECT_EQ(Read(path, 0, 100).second, content);
  }
  fs_.reset();
  opt_.store = nullptr;
}

// A handle opened for writing before another device saves the file writes
// over the content it saw, and both versions end on the service; a handle
// that wrote nothing leaves the file the service's.
TEST_F(WriteServiceTest, AWriterOpenedBeforeAnotherDevicesSaveKeepsItsViewBesideIt) {
  emu_->PutFile("/w.txt", "seen by the handle");
  emu_->PutFile("/r.txt", "only opened");
  New();
  List("/");
  auto [r, fh] = fs_->Open("/w.txt", O_RDWR);
  ASSERT_EQ(r, 0);
  auto [r2, fh2] = fs_->Open("/r.txt", O_WRONLY);
  ASSERT_EQ(r2, 0);
  ASSERT_EQ(fs_->Release("/r.txt", fh2), 0);
  emu_->PutFile("/w.txt", "saved elsewhere");
  ASSERT_EQ(fs_->Write("/w.txt", "SEEN", 4, 0, fh), 4);
  ASSERT_EQ(fs_->Release("/w.txt", fh), 0);
  RunTheUploads();
  std::map<std::string, std::string> on;
  for (const auto& e : emu_->Tree())
    if (e["type"] == 1) on[e["path"]] = e.value("sha256", "");
  ASSERT_EQ(on.size(), 3u);
  EXPECT_EQ(on["/w.txt"], testsupport::Sha256Hex("saved elsewhere"));
  EXPECT_EQ(on["/r.txt"], testsupport::Sha256Hex("only opened"));
  std::string beside;
  for (const auto& [path, sha] : on)
    if (path.rfind("/w (conflict ", 0) == 0) beside = sha;
  EXPECT_EQ(beside, testsupport::Sha256Hex("SEEN by the handle"));
  EXPECT_TRUE(queue_->Listed().empty());
  // Nothing was written through r.txt: no copy stays, no upload was made.
  EXPECT_EQ(Requests("upload"), 1);
}

TEST_F(WriteServiceTest, APartialWriteCopiesTheServiceContentFirstOrChangesNothing) {
  const std::string content = Pattern(5 * kMiB);
  emu_->PutFile("/f.bin", content);
  emu_->PutFile("/g.bin", content);
  New();
  List("/");
  auto [r, fh] = fs_->Open("/f.bin", O_WRONLY);
  ASSERT_EQ(r, 0);
  EXPECT_EQ(fs_->Write("/f.bin", "XY", 2, kMiB, fh), 2);
  EXPECT_EQ(fs_->Release("/f.bin", fh), 0);
  std::string want = content;
  want.replace(kMiB, 2, "XY");
  {
    const std::vector<task::TaskPtr> listed = queue_->Listed();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_TRUE(FileText(listed[0]->FilePath) == want);
  }

  // The copy (made when the file is opened for writing) cannot be made: the
  // open fails and the file is as it was.
  emu_->Fault({{"target", "download"}, {"kind", "status"}, {"value", 500}, {"count", 3}});
  auto [r2, fh2] = fs_->Open("/g.bin", O_WRONLY);
  EXPECT_EQ(r2, -EIO);
  EXPECT_EQ(fh2, kNoHandle);
  Stat_t st;
  ASSERT_EQ(fs_->Getattr("/g.bin", &st, kNoHandle), 0);
  EXPECT_EQ(st.size, static_cast<int64_t>(content.size()));
  const std::vector<task::TaskPtr> listed = queue_->Listed();
  ASSERT_EQ(listed.size(), 1u);  // nothing handed over for g.bin
  EXPECT_EQ(listed[0]->Path, "/f.bin");
}

}  // namespace
}  // namespace zofs

namespace zofs {
namespace {

// A cache that cannot hold the file: the write says so and nothing is handed over.
TEST_F(WriteServiceTest, AFullCacheAnswersNoSpaceAndHandsNothingOver) {
  const std::string small = home_.root() + "/small";
  std::filesystem::create_directories(small);
  if (std::system(("mount -t tmpfs -o size=1m tmpfs " + small + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here";
  opt_.prefix = small;
  New();
  ASSERT_EQ(fs_->Mknod("/big.bin", kModeFile | 0644, 0), 0);
  auto [r, fh] = fs_->Open("/big.bin", O_WRONLY);
  ASSERT_EQ(r, 0);
  const std::string chunk(128 * 1024, 'x');
  int last = 0;
  for (int64_t at = 0; at < 2 * kMiB && last >= 0; at += static_cast<int64_t>(chunk.size()))
    last = fs_->Write("/big.bin", chunk.data(), chunk.size(), at, fh);
  EXPECT_EQ(last, -ENOSPC);
  fs_->Release("/big.bin", fh);
  fs_.reset();
  std::system(("umount " + small).c_str());
  EXPECT_TRUE(queue_->Listed().empty()) << "half a file was handed over";
}


// A big folder nobody used for a while gives its plain file nodes up; the
// next use makes them again from the stored listing, without the service.
TEST_F(ServiceTest, AnUnusedBigFolderIsForgottenAndMadeAgainFromItsStoredListing) {
  auto store = state::StateDb::Open(home_.home() + "/state/account.db", nullptr);
  ASSERT_TRUE(store.ok());
  opt_.store = store->get();
  opt_.refresh = std::chrono::seconds(30);
  opt_.forget_at = 3;
  opt_.forget_after = milliseconds(50);
  for (int i = 1; i <= 4; ++i) emu_->PutFile("/big/f" + std::to_string(i) + ".txt", std::string(i, 'x'));
  New();
  List("/");
  const auto first = List("/big");
  const int64_t listings = Requests("QueryAllFiles");
  ASSERT_TRUE(testsupport::Eventually([&] { return Log().find("entries unused for a while forgotten") != std::string::npos; }));
  Stat_t st;
  ASSERT_EQ(fs_->Getattr("/big/f3.txt", &st, kNoHandle), 0);
  EXPECT_EQ(st.size, 3);
  const auto again = List("/big");
  ASSERT_EQ(again.size(), first.size());
  for (const auto& [name, s] : first) {
    ASSERT_TRUE(again.count(name)) << name;
    EXPECT_EQ(again.at(name).size, s.size) << name;
  }
  EXPECT_EQ(Requests("QueryAllFiles"), listings);
  fs_.reset();  // before the store it uses
}

}  // namespace
}  // namespace zofs
