// Ordinary programs used on the drive as people use them: git, rsync -a, tar
// and cp -a exit 0, what they wrote reads back as it was, and the service
// ends with every file byte for byte. What the drive cannot keep (links,
// fifos, devices, extended attributes, odd rename flags, sizes beyond a
// file) is refused the way a local disk without it refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "e2e/write_fixture.h"
#include "zofs/zofs.h"

namespace {

using namespace e2e;

class ProgramsTest : public WriteTest {
 protected:
  // relative path → sha256 of every non-empty file below `dir`, as read
  // through whatever file system holds it.
  std::map<std::string, std::string> Hashes(const std::string& dir) {
    auto out = Sh("cd '" + dir + "' && find . -type f -size +0 -print0 | xargs -0 -r sha256sum");
    EXPECT_EQ(out.rc, 0) << out.text;
    std::map<std::string, std::string> hashes;
    std::istringstream lines(out.text);
    for (std::string line; std::getline(lines, line);) {
      if (line.size() > 68) hashes[line.substr(68)] = line.substr(0, 64);  // "<hash>  ./<path>"
    }
    return hashes;
  }
  // The same of what the service holds below the drive folder `dir`.
  std::map<std::string, std::string> ServiceHashes(const std::string& dir) {
    std::map<std::string, std::string> hashes;
    const std::string prefix = dir + "/";
    for (const auto& e : emu_->Tree()) {
      const std::string path = e["path"];
      if (e.value("type", 1) != 1 || e.value("size", int64_t{0}) == 0 || path.rfind(prefix, 0) != 0) continue;
      hashes[path.substr(prefix.size())] = e["sha256"];
    }
    return hashes;
  }
  // The operations the drive answered with an error, and its warnings and
  // errors: what a failing program met.
  std::string DriveTrouble() {
    zofs::FsLog().Flush();
    return Sh("grep -aE '\\) = -[0-9]|^\\[(ERROR|WARNING)\\]' " + home_.state() + "/zofs.log | tail -60").text;
  }
  // For a failure's message: each differing file (missing, other bytes, or
  // there and not wanted) as the drive lists it now, and the drive's last
  // trace lines that name it.
  std::string Traces(const std::string& dir, const std::map<std::string, std::string>& seen,
                     const std::map<std::string, std::string>& want) {
    zofs::FsLog().Flush();
    std::set<std::string> differ;
    for (const auto& [path, hash] : want)
      if (auto it = seen.find(path); it == seen.end() || it->second != hash) differ.insert(path);
    for (const auto& [path, hash] : seen)
      if (!want.count(path)) differ.insert(path);
    std::string out;
    for (const auto& path : differ) {
      const std::string name = path.substr(path.rfind('/') + 1);
      out += Sh("ls -l '" + dir + "/" + path + "' 2>&1; grep -a '" + name + "' " + home_.state() +
                "/zofs.log | tail -40")
                 .text;
    }
    return out;
  }
  void WaitDrained() { ASSERT_TRUE(testsupport::Eventually([] { return QueueDrained(); }, seconds(600))); }
};

TEST_F(ProgramsTest, GitRsyncTarAndCpLandByteForByte) {
  // A repository with history, and a tree of folders, sizes and modes.
  auto made = Sh(
      "set -e; cd " + local_ +
      "; git init -q repo; cd repo; git config user.email t@example.org; git config user.name t;"
      " for i in $(seq 1 30); do echo line $i >> log.txt; mkdir -p d$((i % 3));"
      " head -c $((i * 4099)) /dev/urandom > d$((i % 3))/b$((i % 5)).bin; git add -A; git commit -qm c$i; done;"
      " cd ..; mkdir -p tree/a/b tree/c; for i in $(seq 1 12); do head -c $((i * i * 1531)) /dev/urandom >"
      " tree/a/f$i.dat; echo $i > tree/c/t$i.txt; done; head -c 9000000 /dev/urandom > tree/a/b/big.bin;"
      " : > tree/empty; chmod 755 tree/c/t1.txt; chmod 700 tree/a; touch -d 2001-02-03 tree/c/t2.txt;"
      " tar cf tree.tar tree");
  ASSERT_EQ(made.rc, 0) << made.text;

  struct Case {
    const char* name;
    std::string cmd;
    const char* into;     // the drive folder it fills
    std::string source;   // what it must read back as; empty: no local copy to compare
  } cases[] = {
      {"git clone", "git clone -q --no-local " + local_ + "/repo " + Drive("/clone"), "/clone", ""},
      {"rsync -a", "rsync -a " + local_ + "/tree/ " + Drive("/rsync/"), "/rsync", local_ + "/tree"},
      {"tar xf", "mkdir " + Drive("/tar") + " && tar xf " + local_ + "/tree.tar -C " + Drive("/tar"), "/tar/tree",
       local_ + "/tree"},
      {"cp -a", "cp -a " + local_ + "/tree " + Drive("/cp"), "/cp", local_ + "/tree"},
  };
  for (const auto& c : cases) {
    auto out = Sh(c.cmd + " 2>&1");
    EXPECT_EQ(out.rc, 0) << c.name << ": " << out.text << "\nthe drive's failed operations and warnings:\n"
                         << DriveTrouble();
    if (!c.source.empty()) {
      const auto seen = Hashes(Drive(c.into)), want = Hashes(c.source);
      EXPECT_EQ(seen, want) << c.name << "\nthe drive's failed operations and warnings:\n" << DriveTrouble()
                            << "\nwhat the drive says of each file that differs:\n" << Traces(Drive(c.into), seen, want);
      auto diff = Sh("diff -r " + c.source + " " + Drive(c.into) + " 2>&1");
      EXPECT_EQ(diff.rc, 0) << c.name << ": " << diff.text;
    }
  }
  // The clone is a whole repository: its objects check out and its work tree
  // is clean.
  auto fsck = Sh("cd " + Drive("/clone") + " && git fsck --no-progress 2>&1 && git status --porcelain 2>&1");
  EXPECT_EQ(fsck.rc, 0) << fsck.text;
  EXPECT_EQ(fsck.text, "");
  EXPECT_EQ(Sh("git -C " + Drive("/clone") + " log --oneline | wc -l").text, "30\n");
  // What cp -a and rsync -a set shows as set.
  struct stat st {};
  ASSERT_EQ(::stat(Drive("/cp/c/t1.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  WaitDrained();
  for (const auto& c : cases) EXPECT_EQ(ServiceHashes(c.into), Hashes(Drive(c.into))) << c.name;
}

// Each refusal is the one a local disk without the feature gives, so that
// tools carry on; nothing is left behind in the drive or on the service.
TEST_F(ProgramsTest, WhatTheDriveCannotKeepIsRefusedAsALocalDiskWouldRefuse) {
  ASSERT_EQ(Sh("echo x > " + Drive("/f")).rc, 0);
  const std::string py = "python3 -c ";
  struct Case {
    const char* name;
    std::string cmd;
    const char* says;  // in the error output
  } cases[] = {
      {"mkfifo", "mkfifo " + Drive("/fifo"), "Operation not permitted"},
      {"mknod c", "mknod " + Drive("/dev") + " c 1 3", "Operation not permitted"},
      {"socket", py + "'import socket,sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' " + Drive("/sock"),
       "Operation not permitted"},
      {"ln -s", "ln -s f " + Drive("/link"), "Operation not permitted"},
      {"ln", "ln " + Drive("/f") + " " + Drive("/hard"), "Operation not permitted"},
      {"setxattr", py + "'import os,sys; os.setxattr(sys.argv[1], \"user.a\", b\"v\")' " + Drive("/f"),
       "Operation not supported"},
      {"getxattr", py + "'import os,sys; os.getxattr(sys.argv[1], \"user.a\")' " + Drive("/f"),
       "Operation not supported"},
      {"listxattr", py + "'import os,sys; os.listxattr(sys.argv[1])' " + Drive("/f"), "Operation not supported"},
      {"rename whiteout",
       py + "'import ctypes,os,sys; l=ctypes.CDLL(None, use_errno=True); "
            "r=l.renameat2(-100, sys.argv[1].encode(), -100, (sys.argv[1]+\"2\").encode(), 4); "
            "sys.exit(os.strerror(ctypes.get_errno()) if r else 0)' " + Drive("/f"),
       "Invalid argument"},
      {"truncate too far", "truncate -s 999999999999999 " + Drive("/f"), "File too large"},
      {"a name with a backslash", "touch '" + Drive("/a\\b") + "'", "Invalid argument"},
      {"a name with a double quote", "touch '" + Drive("/a\"b") + "'", "Invalid argument"},
  };
  for (const auto& c : cases) {
    auto out = Sh(c.cmd + " 2>&1");
    EXPECT_NE(out.rc, 0) << c.name;
    EXPECT_NE(out.text.find(c.says), std::string::npos) << c.name << ": " << out.text;
  }
  EXPECT_EQ(Sh("ls -A " + Drive("")).text, "f\n");
  EXPECT_EQ(Sh("cat " + Drive("/f")).text, "x\n");
  WaitDrained();
  EXPECT_EQ(ServiceHashes(""), (std::map<std::string, std::string>{{"f", Sha256Hex("x\n")}}));
}

// A file removed while open answers fstat as on a local disk (its size, no
// links), as git and editors expect of the handles they keep.
TEST_F(ProgramsTest, AnOpenFileAnswersItsAttributesAfterItsRemoval) {
  const std::string path = Drive("/kept.txt");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "twelve bytes", 12), 12);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 12);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_EQ(::ftruncate(fd, 5), 0);
  ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(Sh("ls -A " + Drive("")).text, "");  // its hidden name is never listed
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(Sh("ls -A " + Drive("")).text, "");
  WaitDrained();
  EXPECT_TRUE(ServiceHashes("").empty());
  EXPECT_EQ(Requests("upload"), 0);
}

}  // namespace
