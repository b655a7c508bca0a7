#include "gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace emu {

namespace {

constexpr size_t kBufferBytes = 128 * 1024;

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Replies leave in several writes: without this each hop would add the
// delayed-ACK stall the HTTPS server turns off for itself.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Closes with a reset rather than a FIN, as a dropped connection looks.
void Reset(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// SO_REUSEADDR: the same port is taken again while old connections linger.
base::Result<int> Listen(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("socket: ") + strerror(errno));
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = Loopback(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, SOMAXCONN) != 0) {
    std::string why = strerror(errno);
    close(fd);
    return base::Error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  return fd;
}

// Bytes on their way from one socket to the other.
struct Pipe {
  std::vector<char> buf = std::vector<char>(kBufferBytes);
  size_t start = 0, end = 0;
  bool eof = false;   // the sender closed its side
  bool shut = false;  // and that close was passed on

  bool CanRead() const { return !eof && end < buf.size(); }
  bool HasData() const { return start < end; }
};

// Moves what is ready from `from` to `to` (reads only while `to` is not yet
// connected); false when either side failed.
bool Move(int from, int to, Pipe& p, bool can_write) {
  for (int round = 0; round < 8; ++round) {  // then other links get a turn
    bool moved = false;
    if (p.CanRead()) {
      ssize_t n = read(from, p.buf.data() + p.end, p.buf.size() - p.end);
      if (n > 0) {
        p.end += static_cast<size_t>(n);
        moved = true;
      } else if (n == 0) {
        p.eof = true;
      } else if (errno != EAGAIN && errno != EINTR) {
        return false;
      }
    }
    if (can_write && p.HasData()) {
      ssize_t n = send(to, p.buf.data() + p.start, p.end - p.start, MSG_NOSIGNAL);
      if (n > 0) {
        p.start += static_cast<size_t>(n);
        moved = true;
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        return false;
      }
      if (p.start == p.end) {
        p.start = p.end = 0;
      } else if (p.end == p.buf.size() && p.start > 0) {
        memmove(p.buf.data(), p.buf.data() + p.start, p.end - p.start);
        p.end -= p.start;
        p.start = 0;
      }
    }
    if (!moved) break;
  }
  if (can_write && p.eof && !p.HasData() && !p.shut) {
    shutdown(to, SHUT_WR);
    p.shut = true;
  }
  return true;
}

}  // namespace

std::optional<NetMode> ParseNetMode(std::string_view name) {
  if (name == "up") return NetMode::kUp;
  if (name == "refuse") return NetMode::kRefuse;
  if (name == "blackhole") return NetMode::kBlackhole;
  return std::nullopt;
}

const char* NetModeName(NetMode mode) {
  switch (mode) {
    case NetMode::kUp:
      return "up";
    case NetMode::kRefuse:
      return "refuse";
    case NetMode::kBlackhole:
      return "blackhole";
  }
  return "?";
}

// One forwarded connection: the client's socket and the one to the server.
struct Gate::Link {
  int client = -1;
  int server = -1;
  bool connecting = false;  // the connect to the server has not completed yet
  Pipe to_server, to_client;

  short ClientEvents() const {
    return static_cast<short>((to_server.CanRead() ? POLLIN : 0) |
                              (to_client.HasData() ? POLLOUT : 0));
  }
  short ServerEvents() const {
    if (connecting) return POLLOUT;
    return static_cast<short>((to_client.CanRead() ? POLLIN : 0) |
                              (to_server.HasData() ? POLLOUT : 0));
  }
  // False when the link failed and must be dropped.
  bool Pump(short server_revents) {
    if (connecting) {
      if (server_revents == 0) return Move(client, server, to_server, false);
      int err = 0;
      socklen_t len = sizeof err;
      if (getsockopt(server, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
      connecting = false;
    }
    return Move(client, server, to_server, true) && Move(server, client, to_client, true);
  }
  bool Done() const { return to_server.shut && to_client.shut; }
};

// What only the loop's thread touches.
struct Gate::State {
  int listen_fd = -1;
  NetMode mode = NetMode::kUp;
  std::vector<Link> links;
  std::vector<int> held;  // accepted while blackholed, never read

  void ResetAll() {
    for (auto& l : links) Reset(l.client), Reset(l.server);
    links.clear();
    for (int fd : held) Reset(fd);
    held.clear();
  }

  base::Status Apply(NetMode to, int port) {
    if (to == NetMode::kRefuse) {
      if (listen_fd >= 0) close(listen_fd);
      listen_fd = -1;
      ResetAll();
    } else {
      if (listen_fd < 0) {
        auto fd = Listen(port);
        if (!fd) return fd.error();
        listen_fd = *fd;
      }
      if (to == NetMode::kUp && mode == NetMode::kBlackhole) ResetAll();
    }
    mode = to;
    return base::Ok();
  }

  void AcceptAll(int upstream_port) {
    while (true) {
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      NoDelay(fd);
      if (mode == NetMode::kBlackhole) {
        held.push_back(fd);
        continue;
      }
      int up = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (up < 0) {
        Reset(fd);
        continue;
      }
      NoDelay(up);
      sockaddr_in a = Loopback(upstream_port);
      int rc = connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
      if (rc != 0 && errno != EINPROGRESS) {
        Reset(fd);
        close(up);
        continue;
      }
      Link l;
      l.client = fd;
      l.server = up;
      l.connecting = rc != 0;
      links.push_back(std::move(l));
    }
  }
};

Gate::Gate(int port, int upstream_port)
    : port_(port), upstream_port_(upstream_port), state_(std::make_unique<State>()) {}

base::Result<std::unique_ptr<Gate>> Gate::Open(int port, int upstream_port) {
  auto fd = Listen(port);
  if (!fd) return fd.error();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::unique_ptr<Gate> g(new Gate(ntohs(a.sin_port), upstream_port));
  g->state_->listen_fd = *fd;
  g->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (g->wake_fd_ < 0) return base::Error(std::string("eventfd: ") + strerror(errno));
  Gate* self = g.get();
  g->thread_ = std::thread([self] { self->Run(); });
  return g;
}

Gate::~Gate() {
  Stop();
  if (state_->listen_fd >= 0) close(state_->listen_fd);
  state_->ResetAll();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void Gate::Stop() {
  {
    base::MutexLock l(&mu_);
    stop_ = true;
  }
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

base::Status Gate::SetMode(NetMode mode) {
  base::MutexLock serial(&set_mu_);
  base::MutexLock l(&mu_);
  if (stop_) return base::Error("the gate is stopped");
  wanted_ = mode;
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  std::unique_lock<std::mutex> wait(mu_.native(), std::adopt_lock);
  applied_.wait(wait, [&]() NO_THREAD_SAFETY_ANALYSIS { return !wanted_ || stop_; });
  wait.release();  // `l` still unlocks it
  if (wanted_) return base::Error("the gate is stopped");
  return outcome_;
}

NetMode Gate::mode() {
  base::MutexLock l(&mu_);
  return mode_;
}

void Gate::Run() {
  State& s = *state_;
  std::vector<pollfd> fds;
  while (true) {
    fds.clear();
    fds.push_back({wake_fd_, POLLIN, 0});
    const size_t listen_at = fds.size();
    if (s.listen_fd >= 0) fds.push_back({s.listen_fd, POLLIN, 0});
    // A blackhole serves no link; a side with nothing to do is left out of
    // the poll (a negative fd), so a hang-up there cannot spin the loop.
    const size_t polled = s.mode == NetMode::kUp ? s.links.size() : 0;
    const size_t links_at = fds.size();
    for (size_t i = 0; i < polled; ++i) {
      const Link& l = s.links[i];
      short ce = l.ClientEvents(), se = l.ServerEvents();
      fds.push_back({ce ? l.client : -1, ce, 0});
      fds.push_back({se ? l.server : -1, se, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      perror("zolan-emulator: gate poll");
      base::MutexLock l(&mu_);
      stop_ = true;
      applied_.notify_all();
      return;
    }
    if (fds[0].revents) {
      uint64_t n;
      (void)!read(wake_fd_, &n, sizeof n);
      base::MutexLock l(&mu_);
      if (stop_) {
        applied_.notify_all();
        return;
      }
      if (wanted_) {
        outcome_ = s.Apply(*wanted_, port_);
        mode_ = s.mode;
        wanted_.reset();
        applied_.notify_all();
      }
      continue;  // the sockets may have changed under the poll set
    }
    if (s.listen_fd >= 0 && fds[listen_at].revents) s.AcceptAll(upstream_port_);
    // Links accepted just now sit past `polled`; they wait for the next poll.
    bool dropped = false;
    for (size_t i = 0; i < polled; ++i) {
      Link& l = s.links[i];
      short cr = fds[links_at + 2 * i].revents, sr = fds[links_at + 2 * i + 1].revents;
      if (!cr && !sr) continue;
      if (!l.Pump(sr)) {
        Reset(l.client), Reset(l.server);
        l.client = l.server = -1;
        dropped = true;
      } else if (l.Done()) {
        close(l.client), close(l.server);
        l.client = l.server = -1;
        dropped = true;
      }
    }
    if (dropped) std::erase_if(s.links, [](const Link& l) { return l.client < 0; });
  }
}

}  // namespace emu
