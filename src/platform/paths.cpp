/*
 * Builds the names of the user's folders as plain strings from the environment, with the password
 * database as the last source for the home folder. The XDG getters share one helper, and the log,
 * written-file and queue folders are strung onto the state folder, so one variable moves all
 * three. Nothing is cached, so a changed environment shows at the next call. Only MakeDirs creates
 * anything on disk.
 */
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

namespace platform {

namespace {
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// XDG folders must be absolute; a relative value is ignored as the rules say.
std::string XdgOr(const char* var, const char* below_home) {
  std::string v = Env(var);
  if (!v.empty() && v[0] == '/') return v;
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/" + below_home;
}
}  // namespace

std::string HomeDir() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  // sysconf gives -1 when the system names no limit; 16384 bytes are used then.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // getpwuid_r also returns 0 when the user has no entry and leaves `out` null, so both are
  // checked. pw_dir points into `buf`, and the returned string copies it out in time.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir) {
    return out->pw_dir;
  }
  return "";
}

std::string ConfigDir() { return XdgOr("XDG_CONFIG_HOME", ".config"); }

std::string CacheDir() { return XdgOr("XDG_CACHE_HOME", ".cache"); }

std::string StateDir() { return XdgOr("XDG_STATE_HOME", ".local/state"); }

std::string LogDir() {
  std::string state = StateDir();
  return state.empty() ? std::string("zolanfs/") : state + "/zolanfs/";
}

std::string WriteCacheDir() { return LogDir() + "files/"; }

std::string QueueStoreDir() {
  std::string state = StateDir();
  return state.empty() ? std::string("zolanfs") : state + "/zolanfs";
}

std::string LegacyZofsDir() {
  std::string home = HomeDir();
  return home.empty() ? std::string() : home + "/.zofs/";
}

std::string LegacyQueueStoreDir() {
  std::string cache = CacheDir();
  return cache.empty() ? std::string() : cache + "/zolanfs";
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  return getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (!MakeDirs(path.substr(0, slash), mode)) return false;
  }
  if (mkdir(path.c_str(), mode) == 0) return true;
  // EEXIST is no failure when another process made the folder since the stat, or when `path` ends
  // in "/": for "/a/b/" the recursion has already made "/a/b".
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace platform
