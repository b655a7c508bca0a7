// The build's settings: compiled-in defaults, each overridable by an environment
// variable so that tests and the demo can point the program at the emulator.
// Values are read once, on first use; tests that change the environment call Reload().
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct Settings {
  std::string service_url;        // ZOLANFS_SERVICE_URL: the service's HTTPS origin
  std::string upload_url;         // ZOLANFS_UPLOAD_URL: default upload address
  std::string log_collector_url;  // ZOLANFS_LOG_COLLECTOR_URL
  std::string client_secret;      // ZOLANFS_CLIENT_SECRET (16 characters)
  std::string initial_token;      // ZOLANFS_INITIAL_TOKEN
  std::string aes_iv;             // ZOLANFS_AES_IV (16 printable ASCII characters)
  std::string ca_file;            // ZOLANFS_CA_FILE: an extra CA file to trust; empty for none
  std::string drives_dir;         // ZOLANFS_DRIVES_DIR: where drive folders are made
  // ZOLANFS_READ_BUDGET_MIB: what the drive's read buffers may hold together
  // (MiB, at least 8); a value that is not a number keeps the default.
  int64_t read_budget_mib = 256;
  // ZOLANFS_UPLOAD_WORKERS: how many uploads run at once (1 to 64); a value
  // that is not such a number keeps the default.
  int64_t upload_workers = 3;
  // ZOLANFS_TIME_LIMIT (whole seconds): the longest any one network wait may
  // last; built-in limits above it are cut to it. 0 (unset or not a positive
  // number): the built-in limits.
  long time_limit_ms = 0;
  // ZOLANFS_REFRESH_INTERVAL (whole seconds, 0 to 86400): how old a folder's
  // listing may be before the drive asks the service again, in the
  // background, while answering from what it holds. 0: every listing of a
  // folder from its start asks the service and waits for its answer (what
  // tests that change the service behind the drive's back want).
  int64_t refresh_interval_s = 30;
  // ZOLANFS_CACHE_MIB: what the content cache on disk may hold (MiB); 0
  // (unset or not a number): the smaller of 10 GiB and a tenth of the free
  // space where it lives.
  int64_t cache_mib = 0;
};

// The settings of this process. Thread-safe.
const Settings& GetSettings();
// Reads the environment again (tests only; not safe while other threads read settings).
void ReloadSettings();
// The settings as the environment gives them now.
Settings ReadSettings();

// A built-in time limit in milliseconds as the settings allow it: cut to
// time_limit_ms when that is set and smaller. 0 (no limit) stays 0.
long LimitedMs(long builtin_ms);

}  // namespace platform
