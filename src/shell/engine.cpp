#include "shell/engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/gofmt.h"
#include "base/thread_annotations.h"
#include "base/log.h"

namespace router {

namespace {

constexpr char kNotFound[] = "404 page not found";

void LogRequest(const httplib::Request& req, const httplib::Response& res) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y/%m/%d - %H:%M:%S", &tm);
  base::Console(base::Sprintf("[HTTP] %s | %3d | %15s | %-7s %#v", std::string(when), res.status,
                              req.remote_addr, req.method, req.path));
}

// "scheme://host:port" of an address: all the log needs to say of a foreign page.
std::string OriginOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

bool IsStatic(const httplib::Request& req) {
  return (req.method == "GET" || req.method == "HEAD") && req.path.rfind("/static/", 0) == 0;
}

// Sent with every answer: the page runs only its own scripts and styles, is
// never framed, and no answer is sniffed into another type, leaks its address
// to another site, or (but for the static files) is kept in a cache.
void SafetyHeaders(const httplib::Request& req, httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                 "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  if (!IsStatic(req)) res.set_header("Cache-Control", "no-store");
}

// One line per refused request, naming the header that decided; never a body.
void LogRefusal(const httplib::Request& req, const std::string& why, const char* what = "not from the page") {
  base::Console(base::Sprintf("[HTTP] refused %s %q: %s (%s)", req.method, req.path, std::string(what), why));
}

// An error number's text in lower case, as in "bind: address already in use".
std::string ErrnoText(int err) {
  char buf[128];
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Why 127.0.0.1:port cannot be bound. The library only says that it failed, so
// the steps are tried again here with the same socket options.
std::string BindFailure(int port, int library_errno) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "socket: " + ErrnoText(errno);
  int yes = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string why;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) why = "bind: " + ErrnoText(errno);
  else if (::listen(fd, SOMAXCONN) != 0) why = "listen: " + ErrnoText(errno);
  ::close(fd);
  // Free again by now: the cause has gone; report what the library met.
  if (why.empty()) why = "bind: " + ErrnoText(library_errno);
  return why;
}

// The peer of a loopback connection as one client: the local user that owns its
// end (from the kernel's table of TCP sockets), else its address.
std::string ClientOf(int sock) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.sin_family != AF_INET) return "?";
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);  // the column names
  while (std::getline(tcp, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    unsigned int addr = 0, port = 0;
    // The address as the kernel holds it (network order), printed as a number.
    if (std::sscanf(local.c_str(), "%8X:%4X", &addr, &port) != 2) continue;
    if (addr == peer.sin_addr.s_addr && port == ntohs(peer.sin_port)) return "uid " + std::to_string(uid);
  }
  return std::string("address ") + ip;
}

}  // namespace

// The library's server, with each connection served by a loop of our own so
// that a request head has a deadline as a whole (the library's read timeout
// only bounds each wait, which a client sending a header line a second never
// reaches), and one client holds at most `per_client` connections.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ServerLimits& limits) : limits_(limits) {}

  // Called on a connection's worker once its request head has been read.
  static void HeadRead();

  class Conn;

 private:
  bool process_and_close_socket(socket_t sock) override;

  const ServerLimits limits_;
  base::Mutex mu_;  // taken alone, never across a request
  std::map<std::string, size_t> per_client_ GUARDED_BY(mu_);
};

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events`, at most until `until`.
bool WaitFor(int fd, short events, SteadyClock::time_point until) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0 && SteadyClock::now() >= until) return false;
  }
}

}  // namespace

// One connection as the library reads and writes it.
class GuardedServer::Conn : public httplib::Stream {
 public:
  Conn(int sock, std::chrono::seconds read_timeout, std::chrono::seconds write_timeout)
      : sock_(sock), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // A new request head is awaited: it must be read whole by `deadline`.
  void AwaitHead(SteadyClock::time_point deadline) { head_deadline_ = deadline; }
  void HeadDone() { head_deadline_.reset(); }
  bool Buffered() const { return pos_ < len_; }

  bool is_readable() const override { return pos_ < len_ || WaitFor(sock_, POLLIN, ReadUntil()); }
  bool is_writable() const override { return WaitFor(sock_, POLLOUT, SteadyClock::now() + write_timeout_); }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (!WaitFor(sock_, POLLIN, ReadUntil())) return -1;
      ssize_t n;
      do n = ::recv(sock_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t take = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, take);
    pos_ += take;
    return static_cast<ssize_t>(take);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(::getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(::getsockname, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  SteadyClock::time_point ReadUntil() const {
    auto until = SteadyClock::now() + read_timeout_;
    return head_deadline_ && *head_deadline_ < until ? *head_deadline_ : until;
  }
  void Address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = "";
    if (get(sock_, reinterpret_cast<sockaddr*>(&a), &len) == 0) inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }

  const int sock_;
  const std::chrono::seconds read_timeout_, write_timeout_;
  std::optional<SteadyClock::time_point> head_deadline_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

namespace {
thread_local GuardedServer::Conn* serving = nullptr;
}

void GuardedServer::HeadRead() {
  if (serving) serving->HeadDone();
}

bool GuardedServer::process_and_close_socket(socket_t sock) {
  const std::string client = ClientOf(sock);
  bool admitted;
  {
    base::MutexLock lock(&mu_);
    admitted = per_client_[client] < limits_.per_client;
    if (admitted) ++per_client_[client];
  }
  bool ret = false;
  if (admitted) {
    int yes = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    Conn conn(sock, std::chrono::seconds(read_timeout_sec_), std::chrono::seconds(write_timeout_sec_));
    serving = &conn;
    for (size_t left = keep_alive_max_count_; left > 0 && is_running(); --left) {
      const auto now = SteadyClock::now();
      const auto head_by = now + std::chrono::seconds(limits_.head_seconds);
      conn.AwaitHead(head_by);
      // An idle kept-alive connection gives its worker back after the keep-alive time.
      if (!conn.Buffered() && !WaitFor(sock, POLLIN, std::min(head_by, now + std::chrono::seconds(keep_alive_timeout_sec_))))
        break;
      bool closed = false;
      ret = process_request(conn, left == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    serving = nullptr;
    base::MutexLock lock(&mu_);
    if (--per_client_[client] == 0) per_client_.erase(client);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

Engine::Engine(int port, ServerLimits limits)
    : port_(port), limits_(limits), server_(std::make_unique<GuardedServer>(limits)) {
  auto& s = *server_;
  // Bodies beyond the limit are refused before reading (see the pre-routing
  // handler); this is the library's own check behind it.
  s.set_payload_max_length(limits.max_body);
  s.new_task_queue = [threads = limits.threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(limits.keep_alive_seconds);
  // An answer goes out as two writes (head, body): with Nagle's algorithm the
  // body waited for the browser's delayed ACK, 40 ms on every request over a
  // kept-alive connection.
  s.set_tcp_nodelay(true);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    GuardedServer::HeadRead();
    SafetyHeaders(req, res);
    auto refuse = [&](int status, const std::string& text) {
      res.status = status;
      res.set_content(text, "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!OwnHost(req)) return refuse(403, "403 forbidden");
    // Clickjacking: the page is never shown inside another page.
    const std::string dest = req.get_header_value("Sec-Fetch-Dest");
    if (dest == "iframe" || dest == "frame" || dest == "embed" || dest == "object") {
      LogRefusal(req, base::Sprintf("Sec-Fetch-Dest %q", dest), "inside another page");
      return refuse(403, "403 forbidden: zolanfs is not shown inside another page");
    }
    // Answered before the body is read; the connection then ends. A body of
    // unknown length (chunked) is not taken at all: the library would read it
    // whole, whatever its size, before any limit applied.
    if (req.has_header("Transfer-Encoding")) {
      res.set_header("Connection", "close");
      return refuse(411, "411 length required");
    }
    if (req.has_header("Content-Length") &&
        std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10) > limits_.max_body) {
      res.set_header("Connection", "close");
      return refuse(413, "413 request body too large");
    }
    if (std::string why = ChangesState(req) ? NotFromPage(req) : ""; !why.empty()) {
      LogRefusal(req, why);
      if (refuse_change_) refuse_change_(req, res);
      else res.set_content("403 forbidden", "text/plain");
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!Allowed(req)) return refuse(403, "403 forbidden");
    if (!secret_.empty() && req.method == "GET" && navigable_.count(req.path) && req.has_param("k")) {
      // The address the program gave its user: the secret goes into the
      // cookie, and out of the address bar (and the history) at once.
      if (HasSecretValue(req.get_param_value("k")))
        res.set_header("Set-Cookie", CookieName() + "=" + secret_ + "; Path=/; HttpOnly; SameSite=Strict");
      res.status = 303;
      res.set_header("Location", req.path);
      return httplib::Server::HandlerResponse::Handled;
    }
    if (NeedsSecret(req) && !HasSecret(req)) {
      LogRefusal(req, "no cookie or X-Zolanfs-Key header with it", "without the key");
      return refuse(401, "401 unauthorized: open zolanfs from the address it printed at start (it carries the "
                         "key), or send the key from its ui-secret file in the X-Zolanfs-Key header.");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                   &httplib::Server::Delete, &httplib::Server::Patch, &httplib::Server::Options}) {
    (s.*reg)(".*", [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); });
  }
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.status == 404 && res.body.empty()) res.set_content(kNotFound, "text/plain");
        return httplib::Server::HandlerResponse::Unhandled;
      }));
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
  s.set_logger(LogRequest);
  // Only SO_REUSEADDR: the library's default also sets SO_REUSEPORT, which would
  // let a second instance bind the same port beside the first.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Engine::~Engine() { Stop(); }

void Engine::Handle(const std::string& method, const std::string& path, Handler handler) {
  routes_[method][path] = std::move(handler);
}

void Engine::Static(const std::string& prefix, const std::string& dir) {
  // The engine serves GET and HEAD below the folder, refuses paths that leave
  // it, and gives 404 for folders without an index page. A folder missing at
  // start means every such request answers 404.
  server_->set_mount_point(prefix, dir);
}

void Engine::RequireSecret(std::string secret) { secret_ = std::move(secret); }

std::string Engine::CookieName() const { return "zolanfs_key_" + std::to_string(port_); }

bool Engine::HasSecretValue(const std::string& value) const {
  return value.size() == secret_.size() && CRYPTO_memcmp(value.data(), secret_.data(), secret_.size()) == 0;
}

bool Engine::NeedsSecret(const httplib::Request& req) const {
  if (secret_.empty() || IsStatic(req)) return false;
  // The page itself holds nothing; what it shows comes from the API.
  return !((req.method == "GET" || req.method == "HEAD") && navigable_.count(req.path));
}

bool Engine::HasSecret(const httplib::Request& req) const {
  if (req.has_header(kSecretHeader) && HasSecretValue(req.get_header_value(kSecretHeader))) return true;
  const std::string name = CookieName() + "=";
  for (size_t i = 0, n = req.get_header_value_count("Cookie"); i < n; ++i) {
    std::string cookies = req.get_header_value("Cookie", i);
    for (size_t at = 0; at < cookies.size();) {
      size_t end = cookies.find(';', at);
      if (end == std::string::npos) end = cookies.size();
      std::string one = cookies.substr(at, end - at);
      one.erase(0, one.find_first_not_of(' '));
      if (one.rfind(name, 0) == 0 && HasSecretValue(one.substr(name.size()))) return true;
      at = end + 1;
    }
  }
  return false;
}

bool Engine::OwnHost(const httplib::Request& req) const {
  // DNS rebinding: a page on another site that resolves its own name to
  // 127.0.0.1 still sends its own Host.
  std::string host = req.get_header_value("Host");
  std::string port = std::to_string(port_);
  return host == "127.0.0.1:" + port || host == "localhost:" + port;
}

bool Engine::Allowed(const httplib::Request& req) const {
  // Cross-site requests: browsers mark them; same-origin pages may call the API.
  if (req.has_header("Origin") && !OwnOrigin(req.get_header_value("Origin"))) return false;
  if (req.get_header_value("Sec-Fetch-Site") == "cross-site") {
    // Coming back from the sign-in page is a cross-site navigation; it may
    // only open a page, never reach the API (some of it answers GET).
    return req.method == "GET" && req.get_header_value("Sec-Fetch-Mode") == "navigate" &&
           navigable_.count(req.path) > 0;
  }
  return true;
}

bool Engine::OwnOrigin(const std::string& origin) const {
  std::string port = std::to_string(port_);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

bool Engine::ChangesState(const httplib::Request& req) const {
  if (req.method == "HEAD") return false;
  return req.method != "GET" || changing_gets_.count(req.path) > 0;
}

// Any page on another 127.0.0.1 port is the same site as this one, and the
// browser lets it send GETs (an image) and form POSTs here without asking.
// Browsers say where a request comes from in the first of these headers they
// send; a program that is not a browser sends none and may go on.
// "" when the request may go on, else why not.
std::string Engine::NotFromPage(const httplib::Request& req) const {
  if (req.has_header("Sec-Fetch-Site")) {
    std::string site = req.get_header_value("Sec-Fetch-Site");
    if (site == "same-origin" || site == "none") return "";
    return base::Sprintf("Sec-Fetch-Site %q", site);
  }
  if (req.has_header("Origin")) {
    std::string origin = req.get_header_value("Origin");
    return OwnOrigin(origin) ? "" : base::Sprintf("Origin %q", origin);
  }
  if (req.has_header("Referer")) {
    std::string referer = req.get_header_value("Referer");
    std::string origin = OriginOf(referer);
    if (OwnOrigin(origin) && referer.compare(origin.size(), 1, "/") == 0) return "";
    return base::Sprintf("Referer from %q", origin);
  }
  return "";
}

void Engine::Dispatch(const httplib::Request& req, httplib::Response& res) {
  auto m = routes_.find(req.method);
  if (m != routes_.end()) {
    auto r = m->second.find(req.path);
    if (r != m->second.end()) {
      try {
        r->second(req, res);
      } catch (...) {
        // A failing handler answers 500 with an empty body; the server goes on.
        res = httplib::Response();
        SafetyHeaders(req, res);
        res.status = 500;
      }
      return;
    }
    // Only the trailing slash differs: send the client to the registered path.
    std::string other = req.path;
    if (other.size() > 1 && other.back() == '/') other.pop_back();
    else other += '/';
    if (other != req.path && m->second.count(other)) {
      std::string location = other;
      if (!req.params.empty()) {
        auto q = req.target.find('?');
        if (q != std::string::npos) location += req.target.substr(q);
      }
      res.status = req.method == "GET" ? 301 : 307;
      res.set_header("Location", location);
      return;
    }
  }
  res.status = 404;
  res.set_content(kNotFound, "text/plain");
}

bool Engine::Bind(std::string* error) {
  errno = 0;
  if (server_->bind_to_port("127.0.0.1", port_)) return true;
  int library_errno = errno;
  if (error) *error = base::Sprintf("listen tcp 127.0.0.1:%d: %s", port_, BindFailure(port_, library_errno));
  return false;
}

void Engine::Serve() { server_->listen_after_bind(); }

void Engine::Stop() {
  if (server_) server_->stop();
}

}  // namespace router
