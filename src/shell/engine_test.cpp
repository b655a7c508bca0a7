#include "shell/engine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <filesystem>
#include <thread>
#include <vector>

#include "support/scratch.h"

namespace router {
namespace {

using testsupport::ScratchHome;

// An engine on a free port, served from a thread of its own, in a scratch
// folder made the working folder for the test (the UI's files are found
// relative to it).
class ServedEngine : public ::testing::Test {
 protected:
  // Makes the engine; the fixture then adds its routes and calls Serve.
  void Make(ServerLimits limits = {}) {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.root());
    port_ = testsupport::FreePort();
    engine_ = std::make_unique<Engine>(port_, limits);
  }
  void Serve() {
    std::string error;
    ASSERT_TRUE(engine_->Bind(&error)) << error;
    serving_ = std::thread([this] { engine_->Serve(); });
  }
  void TearDown() override {
    engine_->Stop();
    serving_.join();
    std::filesystem::current_path(old_cwd_);
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", port_);
    c.set_follow_location(false);
    return c;
  }

  ScratchHome scratch_;
  std::filesystem::path old_cwd_;
  int port_ = 0;
  std::unique_ptr<Engine> engine_;
  std::thread serving_;
};

class EngineTest : public ServedEngine {
 protected:
  void SetUp() override {
    Make();
    testsupport::WriteText("static/static/css/app.css", "body{}");
    testsupport::WriteText("static/static/docs/index.html", "<p>docs</p>");
    std::filesystem::create_directories("static/static/empty");
    testsupport::WriteText("secret.txt", "outside");

    engine_->Static("/static", "./static/static");
    engine_->Handle("GET", "/api/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":1}", "application/json");
    });
    engine_->Handle("POST", "/api/mount", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("mounted " + req.get_param_value("letter"), "text/plain");
    });
    engine_->Handle("GET", "/boom", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("partial", "text/plain");
      throw std::runtime_error("handler failed");
    });
    Serve();
  }
};

TEST_F(EngineTest, RoutesStaticFilesAndNotFound) {
  auto c = Client();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/static/css/app.css", 200, "body{}"},
      {"HEAD", "/static/css/app.css", 200, ""},
      {"GET", "/static/docs/", 200, "<p>docs</p>"},
      {"GET", "/static/empty/", 404, "404 page not found"},   // no listings
      {"GET", "/static/", 404, "404 page not found"},
      {"GET", "/static/missing.js", 404, "404 page not found"},
      {"GET", "/static/../secret.txt", 404, "404 page not found"},
      {"GET", "/static/%2e%2e/secret.txt", 404, "404 page not found"},
      {"POST", "/static/css/app.css", 404, "404 page not found"},
      {"GET", "/api/info", 200, "{\"ok\":1}"},
      {"POST", "/api/info", 404, "404 page not found"},       // other method: 404, not 405
      {"HEAD", "/api/info", 404, ""},
      {"GET", "/api/mount", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
      {"GET", "/boom", 500, ""},                               // failing handler, server goes on
      {"GET", "/api/info", 200, "{\"ok\":1}"},
  };
  for (const auto& k : cases) {
    httplib::Result r = k.method == "GET"    ? c.Get(k.path.c_str())
                        : k.method == "HEAD" ? c.Head(k.path.c_str())
                                             : c.Post(k.path.c_str(), "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.path;
    EXPECT_EQ(r->body, k.body) << k.method << " " << k.path;
  }
}

TEST_F(EngineTest, TrailingSlashRedirects) {
  auto c = Client();
  auto get = c.Get("/api/info/?x=1");
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 301);
  EXPECT_EQ(get->get_header_value("Location"), "/api/info?x=1");
  auto post = c.Post("/api/mount/", "letter=X", "application/x-www-form-urlencoded");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 307);
  EXPECT_EQ(post->get_header_value("Location"), "/api/mount");
  // 307 keeps the method and body: following it reaches the handler.
  httplib::Client follow("127.0.0.1", port_);
  follow.set_follow_location(true);
  auto followed = follow.Post("/api/mount/", "letter=X", "application/x-www-form-urlencoded");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->body, "mounted X");
}

TEST_F(EngineTest, RefusesForeignHostsAndCrossSiteRequests) {
  auto c = Client();
  std::string p = std::to_string(port_);
  struct Case {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{{"Host", "localhost:" + p}}, 200},
      {{{"Host", "evil.example:" + p}}, 403},           // DNS rebinding
      {{{"Host", "127.0.0.1:1"}}, 403},
      {{{"Origin", "http://127.0.0.1:" + p}}, 200},
      {{{"Origin", "http://evil.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}}, 403},
      {{{"Sec-Fetch-Site", "same-origin"}}, 200},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},  // not a page
  };
  for (const auto& k : cases) {
    auto api = c.Get("/api/info", k.headers);
    ASSERT_TRUE(api);
    EXPECT_EQ(api->status, k.status) << k.headers.begin()->first << ": " << k.headers.begin()->second;
    auto file = c.Get("/static/css/app.css", k.headers);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, k.status) << "static, " << k.headers.begin()->second;
  }
}

TEST_F(EngineTest, CrossSiteNavigationReachesOnlyThePage) {
  engine_->AllowNavigation("/api/info");  // stands for the page in this fixture
  auto c = Client();
  httplib::Headers nav{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}};
  EXPECT_EQ(c.Get("/api/info", nav)->status, 200);
  EXPECT_EQ(c.Get("/api/info", {{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "cors"}})->status, 403);
  EXPECT_EQ(c.Post("/api/mount", nav, "letter=X", "application/x-www-form-urlencoded")->status, 403);
  EXPECT_EQ(c.Get("/static/css/app.css", nav)->status, 403);
}

TEST(EngineBind, TheErrorSaysWhyThePortCannotBeBound) {
  int port = testsupport::FreePort();
  Engine a(port), b(port);
  std::string error;
  ASSERT_TRUE(a.Bind(&error));
  EXPECT_FALSE(b.Bind(&error));
  EXPECT_EQ(error, "listen tcp 127.0.0.1:" + std::to_string(port) + ": bind: address already in use");

  // Out of file descriptors: no socket can be made at all.
  Engine c(testsupport::FreePort());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 256);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  bool bound = c.Bind(&error);
  for (int fd : filler) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_FALSE(bound);
  EXPECT_EQ(error, "listen tcp 127.0.0.1:" + std::to_string(c.port()) + ": socket: too many open files");
}

// Sends one keep-alive request on a new connection, reads the whole answer and
// leaves the connection open and idle.
int IdleKeepAliveConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  std::string req = "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  if (send(fd, req.data(), req.size(), 0) != static_cast<ssize_t>(req.size())) return -1;
  std::string got;
  char buf[1024];
  while (got.find("{\"ok\":1}") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return -1;
    got.append(buf, static_cast<size_t>(n));
  }
  return fd;
}

// Every open connection holds a worker; a browser's idle ones must not keep the
// page's next request waiting. The idle connections are kept open for the whole
// test here, so the request can only be answered by a free worker.
TEST(EngineLimits, IdleKeepAliveConnectionsLeaveWorkersForNewRequests) {
  int port = testsupport::FreePort();
  ServerLimits limits;
  limits.keep_alive_seconds = 600;
  Engine engine(port, limits);
  engine.Handle("GET", "/api/info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":1}", "application/json");
  });
  std::string error;
  ASSERT_TRUE(engine.Bind(&error)) << error;
  std::thread serving([&] { engine.Serve(); });

  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    idle.push_back(IdleKeepAliveConnection(port));
    ASSERT_GE(idle.back(), 0);
  }
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(10, 0);  // a request that found no worker fails here instead of hanging
  auto r = c.Get("/api/info");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "{\"ok\":1}");
  char b;
  for (int fd : idle) {
    EXPECT_EQ(recv(fd, &b, 1, MSG_DONTWAIT), -1);  // still open: nobody was closed to make room
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
  }
  engine.Stop();
  serving.join();
}

}  // namespace
}  // namespace router

namespace router {
namespace {

constexpr char kSecret[] = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// An engine that asks for the secret, with a page, an API route and a static file.
class SecretTest : public ServedEngine {
 protected:
  void SetUp() override {
    Make(limits_);
    testsupport::WriteText("static/static/app.css", "body{}");
    engine_->Static("/static", "./static/static");
    engine_->AllowNavigation("/");
    engine_->RequireSecret(kSecret);
    engine_->Handle("GET", "/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<p>page</p>", "text/html");
    });
    engine_->Handle("GET", "/api/info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{\"ok\":1}", "application/json");
    });
    engine_->Handle("POST", "/api/mount", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content("mounted " + std::to_string(req.body.size()), "text/plain");
    });
    Serve();
  }
  std::string Cookie(const std::string& value) { return "zolanfs_key_" + std::to_string(port_) + "=" + value; }
  // A connection that has sent `head` and nothing more.
  int Connect(const std::string& head) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};  // a connection the server never ends fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    if (!head.empty()) send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    return fd;
  }
  // Everything the server sends until it closes the connection.
  static std::string ReadToEnd(int fd) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    return got;
  }
  std::string Host() const { return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n"; }

  ServerLimits limits_;
};

// The API answers only requests that carry the secret (the cookie or the
// header); the page and its static files need none.
TEST_F(SecretTest, TheApiAnswersOnlyWithTheSecret) {
  auto c = Client();
  const std::string other = std::string(kSecret).replace(0, 1, "f");
  struct Case {
    const char* name;
    std::string method, path;
    httplib::Headers headers;
    int status;
  } cases[] = {
      {"no secret", "GET", "/api/info", {}, 401},
      {"no secret, a change", "POST", "/api/mount", {}, 401},
      {"header", "GET", "/api/info", {{"X-Zolanfs-Key", kSecret}}, 200},
      {"header, a change", "POST", "/api/mount", {{"X-Zolanfs-Key", kSecret}}, 200},
      {"wrong header", "GET", "/api/info", {{"X-Zolanfs-Key", other}}, 401},
      {"short header", "GET", "/api/info", {{"X-Zolanfs-Key", "0123"}}, 401},
      {"cookie", "GET", "/api/info", {{"Cookie", "a=b; " + Cookie(kSecret)}}, 200},
      {"wrong cookie", "POST", "/api/mount", {{"Cookie", Cookie(other)}}, 401},
      {"another port's cookie", "GET", "/api/info", {{"Cookie", std::string("zolanfs_key_1=") + kSecret}}, 401},
      {"an unknown path", "GET", "/nothing", {}, 401},
      {"the page", "GET", "/", {}, 200},
      {"a static file", "GET", "/static/app.css", {}, 200},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = k.method == "GET" ? c.Get(k.path.c_str(), k.headers)
                               : c.Post(k.path.c_str(), k.headers, "x=1", "application/x-www-form-urlencoded");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    if (k.status == 401) {
      EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
      EXPECT_NE(r->body.find("401 unauthorized"), std::string::npos);
    }
  }
}

// The address with ?k= gives the browser the cookie and takes the secret out
// of the address bar; a wrong one gives nothing.
TEST_F(SecretTest, TheAddressWithTheSecretSetsTheCookieAndLeavesTheAddressBar) {
  auto c = Client();
  auto right = c.Get((std::string("/?k=") + kSecret).c_str());
  ASSERT_TRUE(right);
  EXPECT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/");
  EXPECT_EQ(right->get_header_value("Set-Cookie"), Cookie(kSecret) + "; Path=/; HttpOnly; SameSite=Strict");
  auto wrong = c.Get("/?k=0123");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 303);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
}

// Every answer forbids framing, sniffing and foreign scripts; the API's are
// never cached; a request to show the UI in a frame is refused.
TEST_F(SecretTest, AnswersForbidFramingAndFramesAreRefused) {
  auto c = Client();
  httplib::Headers key{{"X-Zolanfs-Key", kSecret}};
  for (const char* path : {"/", "/api/info", "/static/app.css"}) {
    SCOPED_TRACE(path);
    auto r = c.Get(path, key);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    std::string csp = r->get_header_value("Content-Security-Policy");
    for (const char* part : {"frame-ancestors 'none'", "script-src 'self'", "style-src 'self'"})
      EXPECT_NE(csp.find(part), std::string::npos) << csp;
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    if (std::string(path) != "/static/app.css") EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
  }
  for (const char* dest : {"iframe", "frame", "embed", "object", "document"}) {
    SCOPED_TRACE(dest);
    auto r = c.Get("/", {{"Sec-Fetch-Dest", dest}, {"Sec-Fetch-Site", "same-origin"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, std::string(dest) == "document" ? 200 : 403);
  }
}

// A body beyond 64 KiB is answered 413 before it is read, and one of unknown
// length (chunks, which could go on without end) is not taken either.
TEST_F(SecretTest, BodiesBeyondTheLimitAreRefusedUnread) {
  const std::string key = std::string("X-Zolanfs-Key: ") + kSecret + "\r\n";
  int announced = Connect("POST /api/mount HTTP/1.1\r\n" + Host() + key + "Content-Length: 1073741824\r\n\r\n");
  ASSERT_GE(announced, 0);
  EXPECT_EQ(ReadToEnd(announced).rfind("HTTP/1.1 413", 0), 0u);
  close(announced);

  std::string chunk(16 * 1024, 'x'), chunks;
  for (int i = 0; i < 5; ++i) chunks += "4000\r\n" + chunk + "\r\n";
  int chunked = Connect("POST /api/mount HTTP/1.1\r\n" + Host() + key + "Transfer-Encoding: chunked\r\n\r\n" + chunks);
  ASSERT_GE(chunked, 0);
  EXPECT_EQ(ReadToEnd(chunked).rfind("HTTP/1.1 411", 0), 0u);
  close(chunked);

  auto r = Client().Post("/api/mount", {{"X-Zolanfs-Key", kSecret}}, std::string(64 * 1024, 'x'), "text/plain");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "mounted 65536");  // the limit itself still passes
}

class SlowHeadTest : public SecretTest {
 protected:
  void SetUp() override {
    limits_.head_seconds = 1;
    SecretTest::SetUp();
  }
};

class PerClientTest : public SecretTest {
 protected:
  void SetUp() override {
    limits_.threads = 8;
    limits_.per_client = 3;
    limits_.keep_alive_seconds = 600;
    limits_.head_seconds = 600;
    SecretTest::SetUp();
  }
};

// A client that sends its head a line at a time is cut off at the deadline
// for the whole head, however often it sends.
TEST_F(SlowHeadTest, ARequestHeadHasADeadlineAsAWhole) {
  int fd = Connect("GET /api/info HTTP/1.1\r\n" + Host());
  ASSERT_GE(fd, 0);
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // 20 s of header lines, twenty times the deadline
    std::string line = "X-Slow-" + std::to_string(i) + ": 1\r\n";
    cut = send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0;
    char b;
    if (!cut) cut = recv(fd, &b, 1, MSG_DONTWAIT) == 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(cut);
  close(fd);
}

// One client holds at most its share of the workers: a connection beyond it
// is closed at once, and one is let in again when another has ended.
TEST_F(PerClientTest, OneClientHoldsAtMostItsShareOfConnections) {
  std::vector<int> held;
  for (int i = 0; i < 3; ++i) held.push_back(Connect(""));
  // The held connections are taken by workers before the next one is made:
  // each answers a request first and then stays open, idle.
  const std::string get = "GET /static/app.css HTTP/1.1\r\n" + Host() + "\r\n";
  for (int fd : held) {
    ASSERT_GE(fd, 0);
    send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    char buf[512];
    ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0);
  }
  int beyond = Connect(get);
  ASSERT_GE(beyond, 0);
  EXPECT_EQ(ReadToEnd(beyond), "");  // closed without an answer
  close(beyond);
  close(held.back());
  held.pop_back();
  bool answered = false;
  const std::string get_and_close = "GET /static/app.css HTTP/1.1\r\n" + Host() + "Connection: close\r\n\r\n";
  for (int i = 0; i < 50 && !answered; ++i) {  // until the worker has seen the close
    int again = Connect(get_and_close);
    answered = ReadToEnd(again).rfind("HTTP/1.1 200", 0) == 0;
    close(again);
  }
  EXPECT_TRUE(answered);
  for (int fd : held) close(fd);
}

}  // namespace
}  // namespace router
