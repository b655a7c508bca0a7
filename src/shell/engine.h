// The HTTP engine of the local web server: exact routes by method and path,
// the static route, trailing-slash redirects, 404/500 answers, request log lines,
// and the loopback-only guard against foreign Host, cross-site requests and
// state changes asked for by other pages.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "controller/route.h"

namespace router {

// The controller's route type, served as it comes.
using controller::Handler;
using controller::Route;

// How many requests are served at once, and how long an idle keep-alive
// connection may keep its worker. The page polls several endpoints while some
// handlers wait on the service, and a browser keeps several connections open;
// every open connection holds a worker until it is closed.
//
// A request body larger than `max_body` is answered 413 unread, and one of
// unknown length (chunked) 411. A request head
// (request line and headers) must arrive whole within `head_seconds` of the
// moment the connection was ready for it, or the connection is closed; and
// one client (the local user that owns the other end, or the address when
// that cannot be told) holds at most `per_client` connections at once, so
// slow or idle connections of one user cannot take every worker.
struct ServerLimits {
  size_t threads = 32;
  time_t keep_alive_seconds = 1;
  size_t max_body = 64 * 1024;
  time_t head_seconds = 10;
  size_t per_client = 24;
};

class GuardedServer;

class Engine {
 public:
  // `port` is the port the server will listen on; the guard accepts only
  // Host 127.0.0.1:port or localhost:port.
  explicit Engine(int port, ServerLimits limits = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Registers a route; a later one for the same method and path replaces it.
  // Not thread-safe: register before serving.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  void Handle(Route route) { Handle(route.method, route.path, std::move(route.handler)); }

  // Serves, for GET and HEAD, the files below `dir` (relative to the working
  // directory at request time) under the URL `prefix`. No folder listings.
  void Static(const std::string& prefix, const std::string& dir);

  // Lets a top-level GET navigation from another site reach `path` (the page
  // the sign-in service sends the browser back to). Such navigations to any
  // other path, and every other cross-site request, are refused.
  void AllowNavigation(const std::string& path) { navigable_.insert(path); }

  // Every request but GET and HEAD changes state, and so does a GET of a path
  // given here. Such a request must come from the page itself, or from a
  // program that is not a browser; any other is answered 403 before it
  // reaches a handler, with the body `refuse` gives (default: plain text).
  void StateChangingGet(const std::string& path) { changing_gets_.insert(path); }
  void RefuseChangesWith(Handler refuse) { refuse_change_ = std::move(refuse); }

  // Every request but a page (the navigable paths) and the static files must
  // carry `secret`: in the cookie the page is given, or in the header
  // kSecretHeader (for the user's own scripts, which read it from the
  // secret's file). Anything else is answered 401. A GET of a navigable path
  // with ?k=<secret> (the address the program opens or prints for its user)
  // sets the cookie (HttpOnly, SameSite=Strict) and sends the browser on to
  // the same path without the secret in the address bar.
  void RequireSecret(std::string secret);
  static constexpr const char* kSecretHeader = "X-Zolanfs-Key";
  // The cookie's name; one per port, so two instances never overwrite each other's.
  std::string CookieName() const;

  // Binds 127.0.0.1:port. False with `error` set, in the form
  // "listen tcp 127.0.0.1:<port>: bind: <reason>", when the port cannot be bound.
  bool Bind(std::string* error);
  // Serves until Stop(); returns after the active requests have finished.
  void Serve();
  // Stops accepting and ends Serve(). Safe from any thread.
  void Stop();

  int port() const { return port_; }

 private:
  bool OwnHost(const httplib::Request& req) const;
  bool HasSecret(const httplib::Request& req) const;
  bool HasSecretValue(const std::string& value) const;
  bool NeedsSecret(const httplib::Request& req) const;
  bool Allowed(const httplib::Request& req) const;
  bool ChangesState(const httplib::Request& req) const;
  std::string NotFromPage(const httplib::Request& req) const;
  bool OwnOrigin(const std::string& origin) const;
  void Dispatch(const httplib::Request& req, httplib::Response& res);

  int port_;
  ServerLimits limits_;
  std::unique_ptr<GuardedServer> server_;
  // method -> path -> handler; fixed before serving, read-only afterwards.
  std::map<std::string, std::map<std::string, Handler>> routes_;
  std::set<std::string> navigable_;  // fixed before serving
  std::set<std::string> changing_gets_;  // fixed before serving
  Handler refuse_change_;
  std::string secret_;  // fixed before serving; empty: none asked for
};

}  // namespace router
