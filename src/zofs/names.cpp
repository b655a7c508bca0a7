/*
 * Byte scans of path strings that normalize nothing: "/a/b/" splits into "/a/b" and an empty name.
 */
#include "zofs/names.h"

namespace zofs {

std::string DirOf(const std::string& path) {
  size_t i = path.find_last_of('/');
  // Both "/a" (slash at 0) and "a" (no slash) give "/".
  if (i == std::string::npos || i == 0) return "/";
  return path.substr(0, i);
}

std::string BaseName(const std::string& path) {
  size_t i = path.find_last_of('/');
  return i == std::string::npos ? path : path.substr(i + 1);
}

bool IsHiddenName(const std::string& name) { return name.rfind(".fuse_hidden", 0) == 0; }

const char* BadNewName(const std::string& name) {
  // Unsigned, or UTF-8 bytes from 0x80 up could be negative and pass for control characters.
  for (unsigned char c : name) {
    if (c == '"') return "holds a double quote";
    if (c == '\\') return "holds a backslash";
    if (c < 0x20 || c == 0x7f) return "holds a control character";
  }
  return nullptr;
}

}  // namespace zofs
