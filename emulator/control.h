// The control API for tests and the demo, under /_emu/, loopback callers only.
#pragma once

#include "collector.h"
#include "context.h"

namespace httplib {
class Server;
}

namespace emu {

void AddControlRoutes(Context& ctx, Collector& collector, httplib::Server& server);

}  // namespace emu
