// The service client: its operations on the signed-in account (and, later, on
// files, downloads and uploads), and the one instance `Drive` every subsystem
// uses.
//
// Every operation reads the access token once at its start, under the client
// lock, and uses that value throughout; no lock is held while it posts.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "zoapi/wire/client.h"
#include "zoapi/wire/model.h"

namespace zoapi {

class Zolan : public ZolanCore {
 public:
  // "AppQueryUserV2": sets AccessToken to `access_token`; the reply's DATA
  // becomes the decoded GetUserInfoResp.
  base::Result<model::BaseResp> GetUserInfo(const std::string& access_token);
  // "AppRefreshToken": sets AccessToken to `access_token` (the current one, for
  // the header); the reply comes back as received, DATA the plain token pair.
  base::Result<model::BaseResp> RefreshToken(const std::string& refresh_token, const std::string& access_token);
  // "AppLogout": sets AccessToken to `access_token`; the reply as received.
  base::Result<model::BaseResp> LogOut(const std::string& access_token);
  // "QueryCloudUsageInfo": sets AccessToken; DATA becomes the decoded CloudUsageInfoResp.
  base::Result<model::BaseResp> CloudUsageInfo(const std::string& access_token);
  // The usage in bytes with the token Drive holds. On an error *total and
  // *used are left as they were.
  base::Status StatFS(uint64_t* total, uint64_t* used);
};

// The usage of the service (KiB) in bytes: a total that does not read as an
// unsigned decimal counts as 0, and so does a negative used size.
void UsageBytes(const model::UsageInfo& usage, uint64_t* total, uint64_t* used);

// The one client of the process; set up before main, never destroyed.
extern Zolan& Drive;

}  // namespace zoapi
