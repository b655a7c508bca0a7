// What the request handlers share.
#pragma once

#include <cstdint>
#include <string>

#include "faults.h"
#include "gate.h"
#include "store.h"

namespace emu {

inline constexpr char kClientId[] = "2455477614";
inline constexpr char kAppId[] = "10000001";
inline constexpr char kChannel[] = "cloud_win";
inline constexpr char kLogoutChannel[] = "api-user";
inline constexpr char kUploadPath[] = "/openapi/client/upload2C";
inline constexpr int64_t kPartSize = 8 * 1024 * 1024;

struct Context {
  Store* store = nullptr;
  Faults* faults = nullptr;
  std::string client_secret;    // the key of the account requests
  std::string iv;               // the cipher's initialisation vector
  std::string origin;           // https://127.0.0.1:N, the gated address every client is given
  Gate* gate = nullptr;
  int64_t url_ttl = 24 * 3600;  // how long a download address stays good, in seconds
};

}  // namespace emu
