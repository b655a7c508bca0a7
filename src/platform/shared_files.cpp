/*
 * Finds shipped files by trying each share folder in turn and taking the first that has the file.
 * The folder beside the executable comes first, so a relocated install wins over the configured
 * one.
 */
#include "platform/shared_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <vector>

#include "platform/paths.h"

#ifndef ZOLANFS_DATADIR
#define ZOLANFS_DATADIR "/usr/local/share/zolanfs"
#endif

namespace platform {

namespace {

std::string ExeDir() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash == std::string::npos ? std::string() : exe.substr(0, slash);
}

std::vector<std::string> ShareDirs() {
  std::vector<std::string> dirs;
  if (std::string exe = ExeDir(); !exe.empty()) dirs.push_back(exe + "/../share/zolanfs");
  dirs.push_back(ZOLANFS_DATADIR);
  return dirs;
}

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string SharedFile(const std::string& relative) {
  for (const auto& dir : ShareDirs()) {
    std::string path = dir + "/" + relative;
    if (Exists(path)) return path;
  }
  return "";
}

const std::string& UiDir() {
  // Worked out at the first call and then kept, so a later change of working directory has no
  // effect.
  static const std::string dir = [] {
    std::string index = SharedFile("static/index.html");
    // Cuts "/index.html" off, leaving the path that ends in "/static".
    if (!index.empty()) return index.substr(0, index.size() - std::string("/index.html").size());
    std::string cwd = WorkingDir();
    return cwd.empty() ? std::string("static") : cwd + "/static";
  }();
  return dir;
}

}  // namespace platform
