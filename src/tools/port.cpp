/*
 * Probes a loopback TCP port with a non-blocking connect whose wait is bounded, and closes the
 * socket once the outcome is known.
 */
#include "tools/port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tools {

bool CheckPort(const std::string& network, int64_t port) {
  if (network != "tcp" || port <= 0 || port > 65535) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    // Loopback answers at once; the limit only guards against a wedged stack.
    pollfd p{fd, POLLOUT, 0};
    // A timeout gives 0 and an interrupted wait -1; both count as closed.
    if (::poll(&p, 1, 2000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // poll also returns 1 for a refused connect, so SO_ERROR decides: 0 means connected.
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

}  // namespace tools
