// The client log's lines and the remote log sender's form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>

#include "wire/log_sender.h"
#include "wire/model.h"
#include "wire/test_util.h"

namespace {

TEST(ClientLog, Lines) {
  wiretest::LoggedHome home;
  struct Case {
    std::function<void()> write;
    const char* msg;  // as it must appear after msg=
  } cases[] = {
      {[] { zoapi::logit("rename (id:%s,name:%s,isDir:%d): %s. <<%.2f>>", "42", "a.txt", 1,
                         zoapi::strerr(base::Status(base::Error("无效的令牌"))), 1.5); },
       R"("[ZOAPI] rename (id:42,name:a.txt,isDir:1): error: 无效的令牌. <<1.50>>")"},
      {[] { zoapi::logit("delete (%s): %s. <<%.2f>>", "/a b", zoapi::strerr(base::Ok()), 0.004); },
       R"("[ZOAPI] delete (/a b): OK. <<0.00>>")"},
      {[] { zoapi::logit("%s", "say \"hi\" \\ there\nnext\tcol"); },
       R"("[ZOAPI] say \"hi\" \\ there\nnext\tcol")"},
      {[] { zoapi::ClientLog().Info(base::Sprintf("初始化上传地址成功,url=%s", "https://u/x")); },
       R"("初始化上传地址成功,url=https://u/x")"},
      {[] { zoapi::ClientLog().Error("fail to http post GetZoneInfo request resp.StatusCode 502"); },
       R"("fail to http post GetZoneInfo request resp.StatusCode 502")"},
  };
  for (const auto& c : cases) c.write();
  zoapi::ClientLog().Debug("Decrypt data: never written");

  auto lines = home.LogLines();
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex time_level(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(info|error) msg=)re");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, time_level)) << lines[i];
    EXPECT_EQ(lines[i].substr(m.length()), cases[i].msg);
  }
  EXPECT_NE(lines[4].find("level=error"), std::string::npos);
}

TEST(ClientLog, OutcomeAndCost) {
  EXPECT_EQ(zoapi::strerr(base::Ok()), "OK");
  EXPECT_EQ(zoapi::strerr(base::Status(base::Error(""))), "error: ");
  EXPECT_EQ(zoapi::strerr(base::Result<int>(base::Error("x"))), "error: x");
  EXPECT_GE(zoapi::cost(zoapi::Now()), 0.0);
}

TEST(LogSender, FormEncoding) {
  EXPECT_EQ(zoapi::EncodeForm({{"phoneNum", ""}, {"userName", "Li Lei"}, {"data", R"({"a":"b+c&d=é"})"},
                               {"apiUrl", "post data"}}),
            "apiUrl=post+data&data=%7B%22a%22%3A%22b%2Bc%26d%3D%C3%A9%22%7D&phoneNum=&userName=Li+Lei");
}

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> forms;  // content type, body
};

TEST(LogSender, PostsTheAccountAndTheValue) {
  wiretest::LoggedHome home;
  Received got;
  wiretest::LocalServer collector([&](httplib::Server& s) {
    s.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(got.mu);
      got.forms.emplace_back(req.get_header_value("Content-Type"), req.body);
      res.set_content("ok", "text/plain");
    });
  });
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", collector.url("/"));

  zoapi::SendLog("param", model::GetUserInfoParams{""});  // no configuration file: empty names
  home.WriteConfig("13800000000", "Li Lei");
  zoapi::SendPostLog("post data", R"({"header":{}})");

  std::lock_guard<std::mutex> lock(got.mu);
  ASSERT_EQ(got.forms.size(), 2u);
  EXPECT_EQ(got.forms[0].first, "application/x-www-form-urlencoded; param=value");
  EXPECT_EQ(got.forms[0].second, "apiUrl=param&data=%7B%22accessToken%22%3A%22%22%7D&phoneNum=&userName=");
  // Text goes as one JSON string.
  EXPECT_EQ(got.forms[1].second,
            "apiUrl=post+data&data=%22%7B%5C%22header%5C%22%3A%7B%7D%7D%22&phoneNum=13800000000&userName=Li+Lei");
}

TEST(LogSender, ADeadOrSilentCollectorLosesTheRecord) {
  wiretest::LoggedHome home;
  // Nothing listens on a port that was just released.
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/");
  zoapi::SendLog("param", std::string("x"));

  // A collector that takes the connection and never answers: the sender gives up by itself.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  zoapi::SendLog("param", std::string("x"));
  close(fd);
}

}  // namespace
