// The secret that lets the user's own browser and tools drive the local web
// server: 32 random bytes as 64 hexadecimal digits in a file only the user can
// read (<config dir>/zolanfs/ui-secret, mode 0600), made at first start.
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// The secret file of this user.
std::string UiSecretPath();

// Reads the secret, making the file when it is missing. A file that is not
// the user's own 0600 regular file of 64 hexadecimal digits is replaced by a
// fresh secret (browsers that held the old one must open the new address).
base::Result<std::string> LoadUiSecret();

}  // namespace platform
