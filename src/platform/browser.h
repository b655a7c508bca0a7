// Opens a web address in the user's default browser.
#pragma once

#include <string>

namespace platform {

// Starts `xdg-open url` detached (its own session, no waiting, output discarded)
// and returns at once. A missing opener, or one that fails, is ignored.
void OpenUrl(const std::string& url);

}  // namespace platform
