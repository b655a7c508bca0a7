// The sign-in page of the browser UI. GET /login?redirect=URL shows a form with the
// demo account filled in; POST /login signs in and redirects to URL with the tokens
// in the fragment. Only loopback redirect addresses are served (no open redirect).
#pragma once

#include <string>

#include "context.h"

namespace httplib {
class Server;
}

namespace emu {

// True for http(s)://127.0.0.1, localhost or [::1], any port and path, no user part.
bool IsLoopbackUrl(const std::string& url);
void AddLoginRoutes(Context& ctx, httplib::Server& server);

}  // namespace emu
