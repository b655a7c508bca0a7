// The port probe used at start-up to find a running instance.
#pragma once

#include <cstdint>
#include <string>

namespace tools {

// True when something accepts TCP connections on 127.0.0.1:port ("tcp" only;
// any other network name, and any failure to connect, answers false).
bool CheckPort(const std::string& network, int64_t port);

}  // namespace tools
