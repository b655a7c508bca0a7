// The node tree without FUSE and without the service: lookups, makes, removes,
// opens and closes, the attribute operations, and the trace lines.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/scratch.h"
#include "zofs/errors.h"
#include "zofs/zofs.h"

namespace zofs {
namespace {

class TreeTest : public ::testing::Test {
 protected:
  TreeTest() : log_(home_.home() + "/zofs.log", base::Layout::kPattern, base::Level::kDebug) {
    Options o;
    o.log = &log_;
    o.prefix = home_.state() + "/files";
    fs_ = NewZofs(o);
  }

  int Make(const std::string& path, bool dir, task::TaskStatus status = task::TaskStatus::kOnService) {
    base::MutexLock lock(&fs_->mu);
    auto attr = std::make_shared<zoapi::BzAttr>();
    attr->FileName = path.substr(path.find_last_of('/') + 1);
    attr->FileId = "id" + path;
    attr->IsDir = dir;
    int r = fs_->makeNode(path, dir ? kModeDir | 0700 : kModeFile | 0700, 0, status, attr);
    if (r == 0)
      fs_->lookupNode(path, nullptr).node->listed = true;  // no listing asked of the service
    return r;
  }

  std::string Log() {
    log_.Flush();
    return testsupport::ReadText(home_.home() + "/zofs.log");
  }

  testsupport::ScratchHome home_;
  base::Logger log_;
  std::unique_ptr<Zofs> fs_;
};

TEST_F(TreeTest, MakesAndLooksUpNodes) {
  struct Case {
    const char* path;
    bool dir;
    int want;
    uint64_t ino;  // the inode counter afterwards
  };
  const Case cases[] = {
      {"/docs", true, 0, 2},
      {"/docs", true, -EEXIST, 2},  // no inode spent on a taken name
      {"/docs/a.txt", false, 0, 3},
      {"/docs/A.txt", false, 0, 4},  // names compare byte for byte
      {"/none/x", false, -ENOENT, 4},
      {"/docs/a.txt/x", false, -EIO, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Make(c.path, c.dir), c.want) << c.path;
    base::MutexLock lock(&fs_->mu);
    EXPECT_EQ(fs_->lastIno(), c.ino) << c.path;
  }

  base::MutexLock lock(&fs_->mu);
  auto root = fs_->lookupNode("/", nullptr);
  EXPECT_EQ(root.parent, fs_->rootNode().get());
  EXPECT_EQ(root.name, "");
  EXPECT_EQ(root.node, fs_->rootNode());
  auto a = fs_->lookupNode("//docs///a.txt/", nullptr);  // empty components change nothing
  ASSERT_TRUE(a.node);
  EXPECT_EQ(a.node->stat.ino, 3u);
  EXPECT_EQ(a.name, "a.txt");
  auto deep = fs_->lookupNode("/none/x/y", nullptr);
  EXPECT_EQ(deep.parent, nullptr);
  EXPECT_FALSE(deep.node);
  auto docs = fs_->lookupNode("/docs", nullptr).node;
  EXPECT_EQ(fs_->lookupNode("/docs/sub", a.node.get()).name, "sub");
  auto into = fs_->lookupNode("/docs/sub/x", docs.get());  // the walk passes the ancestor
  EXPECT_EQ(into.parent, fs_->rootNode().get());
  EXPECT_EQ(into.name, "");
  EXPECT_EQ(into.node, docs);

  EXPECT_NO_THROW(fs_->lookupNode("/docs/" + std::string(255, 'n'), nullptr));
  try {
    fs_->lookupNode("/docs/" + std::string(256, 'n') + "/x", nullptr);
    ADD_FAILURE() << "no failure for a 256-byte name";
  } catch (const OpError& e) {
    EXPECT_EQ(e.err(), ENAMETOOLONG);
  }
}

TEST_F(TreeTest, AnswersTooLongNamesAndWritesTheTrace) {
  ASSERT_EQ(Make("/docs", true), 0);
  std::string longName = "/docs/";  // 85 characters of 3 bytes: 255 bytes
  for (int i = 0; i < 85; ++i) longName += "\u4e2d";
  Stat_t st;
  EXPECT_EQ(fs_->Getattr(longName + "x", &st, kNoHandle), -ENAMETOOLONG);
  EXPECT_EQ(fs_->Unlink(longName + "x"), -ENAMETOOLONG);
  EXPECT_EQ(fs_->Mkdir("/none/x", 0755), -ENOENT);
  auto [r, fh] = fs_->Opendir("/docs");
  EXPECT_EQ(r, 0);
  EXPECT_EQ(fs_->Releasedir("/docs", fh), 0);
  auto [r2, fh2] = fs_->Open("/docs", 0);
  EXPECT_EQ(r2, -EISDIR);
  EXPECT_EQ(fh2, kNoHandle);

  std::string log = Log();
  EXPECT_NE(log.find("[DEBUG]: "), std::string::npos);
  EXPECT_NE(log.find(" - [uid=0,gid=0]: zofs.(*Zofs).Unlink(\"/docs/"), std::string::npos) << log;
  EXPECT_NE(log.find("\") = !PANIC:File name too long\n"), std::string::npos) << log;
  EXPECT_NE(log.find("zofs.(*Zofs).Mkdir(\"/none/x\", 0x1ed) = -2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("zofs.(*Zofs).Open(\"/docs\", 0) = (-21, 0xffffffffffffffff)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Opendir"), std::string::npos);
  EXPECT_EQ(log.find("Releasedir"), std::string::npos);
  EXPECT_EQ(log.find("Getattr"), std::string::npos);
}

TEST_F(TreeTest, OpensClosesAndRemoves) {
  ASSERT_EQ(Make("/docs", true), 0);
  ASSERT_EQ(Make("/docs/a.txt", false), 0);
  base::MutexLock lock(&fs_->mu);
  EXPECT_EQ(fs_->openNode("/docs", false), std::make_pair(-EISDIR, kNoHandle));
  EXPECT_EQ(fs_->openNode("/docs/a.txt", true), std::make_pair(-ENOTDIR, kNoHandle));
  EXPECT_EQ(fs_->openNode("/docs/b.txt", false), std::make_pair(-ESTALE, kNoHandle));
  auto first = fs_->openNode("/docs/a.txt", false);
  auto second = fs_->openNode("/docs/a.txt", false);
  EXPECT_EQ(first, std::make_pair(0, uint64_t{3}));
  EXPECT_EQ(second, first);  // one handle per node

  // Removed while open: still reachable by handle until the last close.
  EXPECT_EQ(fs_->removeNode("/docs/a.txt", false), 0);
  EXPECT_EQ(fs_->removeNode("/docs/a.txt", false), -ENOENT);
  EXPECT_FALSE(fs_->lookupNode("/docs/a.txt", nullptr).node);
  ASSERT_TRUE(fs_->byHandle(3));
  EXPECT_EQ(fs_->byHandle(3)->stat.nlink, 0u);
  EXPECT_EQ(fs_->closeNode(3), 0);
  EXPECT_TRUE(fs_->byHandle(3));
  EXPECT_EQ(fs_->closeNode(3), 0);
  EXPECT_FALSE(fs_->byHandle(3));
  EXPECT_EQ(fs_->closeNode(3), 0);  // not open: nothing happens
}

// A close that leaves the file open elsewhere keeps the buffers of a file
// being read; the last close drops them whatever was read.
TEST_F(TreeTest, OnlyTheLastCloseDropsTheBuffersOfAFileBeingRead) {
  ASSERT_EQ(Make("/a.bin", false), 0);
  ASSERT_EQ(Make("/b.bin", false), 0);
  base::MutexLock lock(&fs_->mu);
  for (const char* path : {"/a.bin", "/b.bin"}) {
    auto n = fs_->lookupNode(path, nullptr).node;
    fs_->openNode(path, false);
    fs_->openNode(path, false);
    n->bufmap[1] = std::make_shared<buf::Zobuf>(1);
    n->readOffsetMap[0] = 10;
    n->attr->DownLoadUrl = "https://example/dl";
    n->isReading = std::string(path) == "/a.bin";
    fs_->closeNode(n->stat.ino);
  }
  auto a = fs_->lookupNode("/a.bin", nullptr).node, b = fs_->lookupNode("/b.bin", nullptr).node;
  EXPECT_EQ(a->bufmap.size(), 1u);
  EXPECT_EQ(a->attr->DownLoadUrl, "https://example/dl");
  EXPECT_TRUE(b->bufmap.empty());
  EXPECT_TRUE(b->readOffsetMap.empty());
  // The address serves the next open until the download host refuses it.
  EXPECT_EQ(b->attr->DownLoadUrl, "https://example/dl");

  fs_->closeNode(a->stat.ino);  // the last one
  EXPECT_TRUE(a->bufmap.empty());
  EXPECT_EQ(a->attr->DownLoadUrl, "https://example/dl");

  // A failed download drops the state even while reading.
  fs_->openNode("/a.bin", false);
  fs_->openNode("/a.bin", false);
  a->bufmap[1] = std::make_shared<buf::Zobuf>(1);
  a->isReading = true;
  a->attr->DownloadStatus = zoapi::DownloadStatus::kFailed;
  fs_->closeNode(a->stat.ino);
  EXPECT_TRUE(a->bufmap.empty());
  EXPECT_EQ(a->attr->DownloadStatus, zoapi::DownloadStatus::kIdle);
  EXPECT_EQ(a->attr->DownLoadUrl, "");  // it may be what failed
}

TEST_F(TreeTest, SetsTimesFlagsAndExtendedAttributes) {
  ASSERT_EQ(Make("/f", false), 0);
  EXPECT_EQ(fs_->Utimens("/f", nullptr), 0);
  EXPECT_EQ(fs_->Utimens("/none", nullptr), -ENOENT);
  Stat_t st;
  ASSERT_EQ(fs_->Getattr("/f", &st, kNoHandle), 0);
  EXPECT_EQ(st.atim, st.mtim);
  EXPECT_EQ(st.mtim, st.ctim);

  std::vector<Timespec> times{{100, 1}, {0, kOmitNsec}};
  EXPECT_EQ(fs_->Utimens("/f", &times), 0);
  std::vector<Timespec> one{{100, 1}};
  EXPECT_EQ(fs_->Utimens("/f", &one), -EIO);
  EXPECT_EQ(fs_->Chflags("/f", 0x20), 0);
  EXPECT_EQ(fs_->Setcrtime("/f", {50, 0}), 0);
  EXPECT_EQ(fs_->Setchgtime("/f", {60, 0}), 0);
  Stat_t after;
  ASSERT_EQ(fs_->Getattr("/f", &after, kNoHandle), 0);
  EXPECT_EQ(after.atim, (Timespec{100, 1}));
  EXPECT_EQ(after.mtim, st.mtim);  // left as it was
  EXPECT_EQ(after.flags, 0x20u);
  EXPECT_EQ(after.birthtim, (Timespec{50, 0}));
  EXPECT_EQ(after.ctim, (Timespec{60, 0}));

  // Extended attributes: none, as the service keeps none.
  EXPECT_EQ(fs_->Setxattr("/none", "user.a", "v", 0), -ENOENT);
  for (int flags : {0, 1, 2}) EXPECT_EQ(fs_->Setxattr("/f", "user.a", "v", flags), -EOPNOTSUPP) << flags;
}

// chmod and chown answer as a local disk does (tools such as git, rsync -a
// and tar stop on a refusal) and show what was set, by path or by handle.
TEST_F(TreeTest, ModesAndOwnersAreTakenForTheMount) {
  ASSERT_EQ(Make("/f", false), 0);
  ASSERT_EQ(Make("/d", true), 0);
  auto [r, fh] = fs_->Open("/f", 0);
  ASSERT_EQ(r, 0);
  struct Case {
    const char* path;
    uint64_t fh;
    uint32_t mode, uid, gid;
    int want;
    uint32_t wantMode, wantUid, wantGid;
  };
  const uint32_t keep = kKeepOwner;
  const Case cases[] = {
      {"/f", kNoHandle, 0100755, 5, 6, 0, kModeFile | 0755, 5, 6},
      {"/d", kNoHandle, 0040500, 7, 8, 0, kModeDir | 0500, 7, 8},
      {"", fh, 0644, keep, 9, 0, kModeFile | 0644, 5, 9},  // an unlinked file's handle has no path
      {"/none", kNoHandle, 0600, 1, 1, -ENOENT, 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fs_->Chmod(c.path, c.mode, c.fh), c.want) << c.path;
    EXPECT_EQ(fs_->Chown(c.path, c.uid, c.gid, c.fh), c.want) << c.path;
    if (c.want != 0) continue;
    Stat_t st;
    ASSERT_EQ(fs_->Getattr(c.path, &st, c.fh), 0);
    EXPECT_EQ(st.mode, c.wantMode) << c.path;  // the type never changes
    EXPECT_EQ(st.uid, c.wantUid) << c.path;
    EXPECT_EQ(st.gid, c.wantGid) << c.path;
  }
  fs_->Release("/f", fh);
}

// Only what can reach the service is made: regular files and folders, under
// names it takes. Anything else is refused at once, never kept in this mount
// alone.
TEST_F(TreeTest, RefusesWhatTheServiceCannotHold) {
  ASSERT_EQ(Make("/f", false), 0);
  struct Case {
    const char* name;
    std::function<int()> op;
    int want;
  };
  const Case cases[] = {
      {"fifo", [&] { return fs_->Mknod("/p", 0010644, 0); }, -EPERM},
      {"character device", [&] { return fs_->Mknod("/c", 0020644, 0x0103); }, -EPERM},
      {"block device", [&] { return fs_->Mknod("/b", 0060644, 0x0801); }, -EPERM},
      {"socket", [&] { return fs_->Mknod("/s", 0140755, 0); }, -EPERM},
      {"double quote", [&] { return fs_->Mknod("/a\"b", kModeFile | 0644, 0); }, -EINVAL},
      {"backslash", [&] { return fs_->Mknod("/a\\b", kModeFile | 0644, 0); }, -EINVAL},
      {"line break", [&] { return fs_->Mknod("/a\nb", kModeFile | 0644, 0); }, -EINVAL},
      {"escape", [&] { return fs_->Mknod("/a\x1b[31m", kModeFile | 0644, 0); }, -EINVAL},
      {"folder with a backslash", [&] { return fs_->Mkdir("/d\\x", 0755); }, -EINVAL},
      {"rename to a line break", [&] { return fs_->Rename("/f", "/f\r\n"); }, -EINVAL},
      {"a regular file", [&] { return fs_->Mknod("/ok ~$'*?:<>|.txt", kModeFile | 0644, 0); }, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.name;
  base::MutexLock lock(&fs_->mu);
  EXPECT_NE(fs_->lookupNode("/f", nullptr).node, nullptr);
  EXPECT_EQ(fs_->rootNode()->chld->size(), 2u);  // /f and the regular file
}

TEST(CreateTime, ReadsUtcPlusEight) {
  struct Case {
    const char* text;
    int64_t sec;
  };
  const Case cases[] = {
      {"20230509144333", 1683614613},  // 2023-05-09 06:43:33 UTC
      {"19700101080000", 0},
      {"20240229000000", 1709136000},  // a leap day
      {"20230230000000", model::Time::kZeroSec - 28800},
      {"2023050914433", model::Time::kZeroSec - 28800},
      {"2023-05-09 14:4", model::Time::kZeroSec - 28800},
      {"", model::Time::kZeroSec - 28800},
      // Before the first instant a stored record can write: held there.
      {"00000101070000", -62167219200},  // 0000-01-01 00:00:00 UTC
  };
  for (const auto& c : cases) EXPECT_EQ(ParseCreateTime(c.text), (Timespec{c.sec, 0})) << c.text;
  // Written back as it was read, for the listings the drive stores.
  for (const char* text : {"20230509144333", "19700101080000", "20240229000000"})
    EXPECT_EQ(FormatCreateTime(ParseCreateTime(text)), text);
}

}  // namespace
}  // namespace zofs

namespace zofs {
namespace {

TEST(ErrnoOf, OneNumberPerKind) {
  using K = base::ErrorKind;
  struct Case {
    K kind;
    int err;
  } cases[] = {
      {K::kNotFound, ENOENT}, {K::kRefusedToken, EACCES}, {K::kCancelled, ECANCELED},
      {K::kNoSpace, ENOSPC},  {K::kHttpStatus, EIO},      {K::kTransport, EIO},
      {K::kLocalIo, EIO},     {K::kBadReply, EIO},        {K::kOther, EIO},
      {K::kTimedOut, EIO},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrnoOf(base::Error(c.kind, "x")), c.err) << static_cast<int>(c.kind);
}

}  // namespace
}  // namespace zofs
