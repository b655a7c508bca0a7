// The command line: a run, or a question answered at once (--help, --version).
#pragma once

#include <string>
#include <vector>

namespace router {

struct Options {
  enum Action { kRun, kHelp, kVersion, kBad } action = kRun;
  bool no_browser = false;
  std::string bad;  // the option not understood (kBad)
};

Options ParseOptions(const std::vector<std::string>& args);

// The one screen --help prints.
std::string HelpText();
// What --version prints: the version and the commit it was built from.
std::string VersionText(const std::string& version, const std::string& commit);

}  // namespace router
