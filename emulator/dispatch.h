// The two dispatchers: /api-user/dispatcher (account requests, client-secret key)
// and /zohome/dispatcher (everything else, keyed by the access token).
#pragma once

#include "context.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace emu {

enum class Endpoint { kUser, kHome };

void HandleDispatcher(Context& ctx, Endpoint endpoint, const httplib::Request& req,
                      httplib::Response& res);

}  // namespace emu
