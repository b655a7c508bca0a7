#include "shell/engine.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/gofmt.h"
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

// One line per refused request, naming the header that decided; never a body.
void LogRefusal(const httplib::Request& req, const std::string& why) {
  base::Console(base::Sprintf("[HTTP] refused %s %q: not from the page (%s)", req.method, req.path, why));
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

}  // namespace

Engine::Engine(int port, ServerLimits limits) : port_(port), server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;
  s.new_task_queue = [threads = limits.threads] { return new httplib::ThreadPool(threads); };
  s.set_keep_alive_timeout(limits.keep_alive_seconds);
  // An answer goes out as two writes (head, body): with Nagle's algorithm the
  // body waited for the browser's delayed ACK, 40 ms on every request over a
  // kept-alive connection.
  s.set_tcp_nodelay(true);
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    auto forbidden = [&res] {
      res.status = 403;
      res.set_content("403 forbidden", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    };
    if (!OwnHost(req)) return forbidden();
    if (std::string why = ChangesState(req) ? NotFromPage(req) : ""; !why.empty()) {
      LogRefusal(req, why);
      if (refuse_change_) refuse_change_(req, res);
      else res.set_content("403 forbidden", "text/plain");
      res.status = 403;
      return httplib::Server::HandlerResponse::Handled;
    }
    return Allowed(req) ? httplib::Server::HandlerResponse::Unhandled : forbidden();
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
