// What a name in the drive may be and the pieces of a drive path. Pure
// functions, tried without a mount.
#pragma once

#include <string>

namespace zofs {

// The folder that holds `path`: cut at its last "/", "/" when nothing is left.
std::string DirOf(const std::string& path);
// The last component of `path`.
std::string BaseName(const std::string& path);

// The name the FUSE library gives an unlinked file that is still open while
// its handles last (".fuse_hidden…"): it lives in this mount only.
bool IsHiddenName(const std::string& name);

// Why a file or folder cannot be made or renamed to `name` here; null when it
// can. The service refuses the upload of a name holding a double quote, a
// backslash or a control character (a line break among them), and a file
// accepted here under such a name would never reach it.
const char* BadNewName(const std::string& name);

}  // namespace zofs
