// The local API's request bodies: URL-encoded forms and query strings read
// straight from a request, and multipart bodies sent over loopback to a real
// server, which splits the parts before the handler reads its fields.
//
// Input: first byte picks the kind; for multipart the text up to the first
// newline is the boundary and the rest the body.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "common.h"
#include "controller/form.h"
#include "tools/session.h"

namespace {

const char* const kFields[] = {"operation", "driveLetter", "isClear", "id", "accessToken", "refreshToken", "expires"};

// Reads every field the handlers read, as they read them.
void ReadFields(const httplib::Request& req) {
  for (const char* name : kFields) {
    const std::string v = controller::PostForm(req, name);
    const int64_t n = controller::ParseFormInt(v);
    (void)tools::ClampLifetime(n);
    // A value read as a number reads back from its decimal form.
    if (n != 0) fuzz::Check(controller::ParseFormInt(std::to_string(n)) == n, "a form number reads back");
  }
  (void)controller::ParseFormInt(controller::Query(req, "page"));
}

struct Loopback {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::unique_ptr<httplib::Client> client;
  Loopback() {
    server.Post("/form", [](const httplib::Request& req, httplib::Response& res) {
      ReadFields(req);
      res.set_content("ok", "text/plain");
    });
    // Without it every request waits out the peer's delayed acknowledgement.
    server.set_tcp_nodelay(true);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) fuzz::Broken("no loopback port");
    thread = std::thread([this] { server.listen_after_bind(); });
    // The socket listens from the bind on: a request sent before the loop
    // starts waits in the backlog.
    client = std::make_unique<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    httplib::Request req;
    req.set_header("Content-Type", "application/x-www-form-urlencoded");
    req.body = rest;
    req.target = "/api/list?" + rest;
    ReadFields(req);
    return 0;
  }
  // Never destroyed: the server thread runs until the process ends.
  static Loopback* loop = new Loopback;
  const size_t nl = rest.find('\n');
  const std::string boundary = nl == std::string::npos ? "b" : rest.substr(0, nl);
  const std::string body = nl == std::string::npos ? rest : rest.substr(nl + 1);
  (void)loop->client->Post("/form", body, "multipart/form-data; boundary=" + boundary);
  return 0;
}
