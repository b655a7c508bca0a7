// Standard Base64 (RFC 4648 section 4) with "=" padding and no line breaks.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace platform {

std::string Base64Encode(std::string_view bytes);
// Strict: the alphabet and padding of RFC 4648 section 4 only, length a multiple of four.
base::Result<std::string> Base64Decode(std::string_view text);

}  // namespace platform
