// Go's JSON encoder escapes <, > and & (and U+2028/U+2029) even inside
// strings. Files and requests written by the program keep those escapes, so
// they hold the same bytes whichever side wrote them.
#pragma once

#include <string>
#include <string_view>

namespace base {

// `json` (text made by a JSON writer) with those characters escaped.
std::string GoJsonEscapes(std::string_view json);

}  // namespace base
