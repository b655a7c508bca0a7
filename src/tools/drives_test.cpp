/*
 * Checks which drive letters count as free, first against folders, files and links laid out by
 * hand in a scratch home, then against a real mount that is started, seen in /proc/mounts and
 * stopped again.
 */
#include "tools/drives.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/scratch.h"

namespace tools {
namespace {

TEST(Drives, FreeLettersAndTheTestOfOne) {
  testsupport::ScratchHome scratch;
  const std::string drives = scratch.drives();
  // D to Z is 23 letters; all are free because the drives folder starts out empty.
  ASSERT_EQ(GetLogicalDrives().size(), 23u);
  EXPECT_EQ(GetLogicalDrives().front(), "D:");
  EXPECT_EQ(GetLogicalDrives().back(), "Z:");

  std::filesystem::create_directories(drives + "/D/inside");  // a folder with entries
  std::filesystem::create_directory(drives + "/F");           // an empty folder a stopped run left: free
  testsupport::WriteText(drives + "/E", "not a folder");      // anything that exists is taken
  // The link points to itself, and only ENOENT or ENOTDIR count as absent, so G is taken.
  ASSERT_EQ(symlink("G", (drives + "/G").c_str()), 0);        // its status query fails with ELOOP
  auto free = GetLogicalDrives();
  // 23 letters less D, E and G; F stays free, so H follows it in the list.
  ASSERT_EQ(free.size(), 20u);
  EXPECT_EQ(free.front(), "F:");
  EXPECT_EQ(free[1], "H:");

  struct Case {
    const char* mountpoint;
    bool free;
  } cases[] = {
      {"H:", true}, {"Z:", true}, {"", false},    {"D:", false},   {"E:", false},  {"G:", false},
      {"C:", false}, {"h:", false}, {"H", false}, {"HH:", false}, {"../H:", false}, {"/:", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckLogicalDrive(c.mountpoint), c.free) << c.mountpoint;
}

TEST(Drives, MissingDrivesFolderLeavesEveryLetterFree) {
  testsupport::ScratchHome scratch;
  std::filesystem::remove(scratch.drives());
  EXPECT_EQ(GetLogicalDrives().size(), 23u);
  EXPECT_TRUE(CheckLogicalDrive("X:"));
}

TEST(Drives, MountTaskRunsUntilStopped) {
  testsupport::ScratchHome scratch;
  const std::string folder = scratch.drives() + "/K";
  auto mounted = [&] {
    return testsupport::ReadText("/proc/mounts").find(" " + folder + " ") != std::string::npos;
  };
  Mount("K:");
  // Mount returns before the drive is up, so this polls for up to 1500 × 20 ms, about 30 seconds.
  for (int i = 0; i < 1500 && !mounted(); ++i) usleep(20 * 1000);
  ASSERT_TRUE(mounted());
  EXPECT_FALSE(CheckLogicalDrive("K:"));
  StopMounts();
  EXPECT_FALSE(mounted());
  EXPECT_TRUE(CheckLogicalDrive("K:"));
}

}  // namespace
}  // namespace tools
