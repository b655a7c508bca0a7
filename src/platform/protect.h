// Per-user data protection for secrets stored in files (session tokens).
// AES-256-GCM under a 32-byte random key kept in the user's key file
// (<config dir>/zolanfs/protect.key, mode 0600, made on first use).
// A blob made under another key does not unprotect.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

// The key file used by Protect/Unprotect of this process.
std::string ProtectKeyPath();

// Seals `plain`; the blob is nonce (12) | cipher text | tag (16).
base::Result<std::string> Protect(std::string_view plain);
// Opens a blob from Protect; an error when it was made under another key or altered.
base::Result<std::string> Unprotect(std::string_view blob);

}  // namespace platform
