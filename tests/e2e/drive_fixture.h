// The fixture of the end-to-end suites: the drive mounted for real through
// the kernel's FUSE against the emulator, and the shell helpers they use.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "e2e/drive_state.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "wire/http.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"

namespace e2e {

using nlohmann::json;
using testsupport::ReadText;
using testsupport::WriteText;

using Out = testsupport::ShellOut;
inline Out Sh(const std::string& cmd) { return testsupport::RunShell(cmd); }

// Bytes that differ at every position and from one slice to the next.
inline std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 12) * 7 + seed) & 0xff);
  return s;
}

class DriveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    zoapi::Drive.SetAccessToken(emu_->Session()["access_token"]);
    mnt_ = zofs::DriveFolder("Z:");
    local_ = home_.root() + "/local";
    Sh("mkdir -p " + local_);
  }

  void Mount() {
    mount_ = std::thread([this] { zofs::Mount(status_, "Z:"); });
    ASSERT_TRUE(testsupport::Eventually([&] { return Mounted(mnt_); })) << "status " << status_.load();
  }

  // Unmounts whatever happened in the test; a lazy unmount is the last resort.
  void TearDown() override {
    if (!mount_.joinable()) return;
    auto done = std::async(std::launch::async, [] { zofs::Unmout(); });
    if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "Unmout did not end the mount";
      Sh("fusermount3 -u -z " + mnt_);
    }
    done.wait();
    mount_.join();
    EXPECT_FALSE(Mounted(mnt_));
    EXPECT_EQ(status_.load(), zofs::kMountOk);
    zoapi::CloseIdleConnections();  // the emulator then stops at once
  }

  std::string Local(const std::string& name, const std::string& content) {
    std::string path = local_ + "/" + name;
    WriteText(path, content);
    return path;
  }

  // path → size of every entry the emulator holds.
  std::map<std::string, int64_t> Tree() {
    std::map<std::string, int64_t> out;
    for (const auto& e : emu_->Tree()) out[e["path"]] = e.value("size", int64_t{0});
    return out;
  }

  testsupport::ScratchHome home_;  // destroyed last, after the unmount
  std::unique_ptr<testsupport::Emulator> emu_;
  std::atomic<int> status_{0};
  std::thread mount_;
  std::string mnt_, local_;
};

}  // namespace e2e
