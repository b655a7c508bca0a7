// A throw-away home for a test: HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and
// ZOLANFS_DRIVES_DIR point into a fresh temporary folder, removed afterwards.
// Tests never touch the real home.
#pragma once

#include <string>

namespace testsupport {

class ScratchHome {
 public:
  ScratchHome();
  ~ScratchHome();
  ScratchHome(const ScratchHome&) = delete;
  ScratchHome& operator=(const ScratchHome&) = delete;

  const std::string& root() const { return root_; }
  std::string home() const { return root_ + "/home"; }
  std::string config() const { return root_ + "/config"; }
  std::string cache() const { return root_ + "/cache"; }
  std::string drives() const { return root_ + "/drives"; }
  // The program's state folder (XDG_STATE_HOME/zolanfs): its logs, the
  // queue's store, and below it files/, the write cache.
  std::string state() const { return home() + "/.local/state/zolanfs"; }

 private:
  std::string root_;
};

// Writes a file (making parent folders).
void WriteText(const std::string& path, const std::string& text);
std::string ReadText(const std::string& path);

// The kernel lists `folder` as a mounted zolanfs drive.
bool IsDriveMounted(const std::string& folder);

// A free TCP port on 127.0.0.1 (bound and released; good enough for tests).
int FreePort();

}  // namespace testsupport
