/*
 * Turns the command line into an Options value and builds the texts that answer --help and
 * --version. Nothing is printed here: router::Main reads the action, writes the text or the error,
 * and picks the exit status.
 */
#include "shell/options.h"

#include "base/gofmt.h"

namespace router {

// Reads left to right and stops at the first argument that settles the action: `--version --bogus`
// gives kVersion, `--bogus --version` gives kBad with bad set to `--bogus`.
Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  for (const auto& a : args) {
    if (a == "-h" || a == "--help") {
      o.action = Options::kHelp;
      return o;
    }
    if (a == "--version") {
      o.action = Options::kVersion;
      return o;
    }
    if (a == "--no-browser") {
      // Reading goes on, so a later --help still wins and a repeat changes nothing.
      o.no_browser = true;
      continue;
    }
    // Matching is exact, so an empty argument or `--no-browser=1` also ends here.
    o.action = Options::kBad;
    o.bad = a;
    return o;
  }
  return o;
}

// The port, paths and variable names are fixed text, so a default changed elsewhere must be
// changed here too.
std::string HelpText() {
  return "Usage: zolanfs [--no-browser] | --help | --version\n"
         "Mounts your cloud-drive account as a local drive, with a page in your browser\n"
         "to sign in, mount it and follow the uploads.\n"
         "\n"
         "  --no-browser  do not open the page in the browser at start (as a service)\n"
         "  -h, --help    show this help\n"
         "  --version     show the version and the git commit\n"
         "\n"
         "Page:      http://127.0.0.1:PORT/ (port in web.json, 18080 by default); the\n"
         "           address with its key is printed at start, and a second start\n"
         "           opens the page of the one running\n"
         "Settings:  $XDG_CONFIG_HOME/zolanfs/web.json (else ~/.config/zolanfs/), then\n"
         "           ./web.json; the first start copies the default there\n"
         "Logs:      $XDG_STATE_HOME/zolanfs/ (else ~/.local/state/zolanfs/), with the\n"
         "           uploads waiting; as a service also journalctl --user -u zolanfs\n"
         "Cache:     $XDG_CACHE_HOME/zolanfs/ (else ~/.cache/zolanfs/): read content\n"
         "Drives:    ~/CloudDrives/<letter> (ZOLANFS_DRIVES_DIR)\n"
         "Environment: ZOLANFS_CACHE_MIB, ZOLANFS_READ_BUDGET_MIB, ZOLANFS_UPLOAD_WORKERS,\n"
         "  ZOLANFS_TIME_LIMIT, ZOLANFS_REFRESH_INTERVAL, ZOLANFS_CA_FILE, the service's\n"
         "  ZOLANFS_SERVICE_URL, ZOLANFS_UPLOAD_URL, ZOLANFS_LOG_COLLECTOR_URL,\n"
         "  ZOLANFS_CLIENT_SECRET, ZOLANFS_INITIAL_TOKEN, ZOLANFS_AES_IV. See zolanfs(1).\n";
}

std::string VersionText(const std::string& version, const std::string& commit) {
  return base::Sprintf("zolanfs %s (git commit %s)\n", version, commit);
}

}  // namespace router
