/*
 * Gives a test its own folder tree by changing the environment of the whole process, so with two
 * homes alive the later one's paths hold. The settings are reloaded only after the variables are
 * set. The mount check reads the kernel's table with the same reader as ordinary files.
 */
#include "support/scratch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/settings.h"

namespace testsupport {

namespace fs = std::filesystem;

ScratchHome::ScratchHome() {
  std::string tmpl = (fs::temp_directory_path() / "zolanfs-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real folder name afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (auto* d : {"home", "config", "cache", "drives"}) fs::create_directories(root_ + "/" + d);
  setenv("HOME", home().c_str(), 1);
  setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  setenv("XDG_CACHE_HOME", cache().c_str(), 1);
  setenv("XDG_STATE_HOME", (home() + "/.local/state").c_str(), 1);
  // A change made on the service shows at the next listing: tests of the
  // background refresh set their own interval.
  setenv("ZOLANFS_REFRESH_INTERVAL", "0", 1);
  setenv("ZOLANFS_DRIVES_DIR", drives().c_str(), 1);
  platform::ReloadSettings();
}

ScratchHome::~ScratchHome() {
  std::error_code ec;
  // The error_code overload reports a failed removal in ec instead of throwing out of the
  // destructor.
  fs::remove_all(root_, ec);
}

void WriteText(const std::string& path, const std::string& text) {
  fs::path p(path);
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened gives an empty string, not an error.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool IsDriveMounted(const std::string& folder) {
  // The spaces delimit whole fields: "/d/a" does not match an entry for "/d/ab".
  return ReadText("/proc/mounts").find(" " + folder + " fuse.zolanfs ") != std::string::npos;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then reads the choice back into addr.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

}  // namespace testsupport
