// The files an installed program ships beside itself (the UI, the default
// settings): found next to the running executable, so that a relocated
// install works, then in the data folder the build was configured for.
#pragma once

#include <string>

namespace platform {

// The first shipped folder ("<exe dir>/../share/zolanfs", then the configured
// one) that holds `relative`, joined with it; "" when none does.
std::string SharedFile(const std::string& relative);

// The browser UI's folder (holding index.html and static/), found once: the
// shipped one, else "static" in the working directory as a development run
// has it (which may not exist: the page then says so).
const std::string& UiDir();

}  // namespace platform
