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

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(scratch_.root());
    testsupport::WriteText("static/static/css/app.css", "body{}");
    testsupport::WriteText("static/static/docs/index.html", "<p>docs</p>");
    std::filesystem::create_directories("static/static/empty");
    testsupport::WriteText("secret.txt", "outside");

    port_ = testsupport::FreePort();
    engine_ = std::make_unique<Engine>(port_);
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
