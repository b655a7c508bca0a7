// Download addresses and the ranged GETs that use them.
#pragma once

#include "context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace emu {

// A signed address for `fid` of `user`, good for ctx.url_ttl seconds.
std::string DownloadUrl(const Context& ctx, const std::string& user, const std::string& fid);

// GET /download/<fid>?u=&e=&s=: 200 whole, 206 for one satisfiable range, 416 for
// one that is not; 403 for a bad or expired address, 404 for content that is gone.
void HandleDownload(Context& ctx, const httplib::Request& req, httplib::Response& res);

}  // namespace emu
