// The client log's lines and the remote log sender's form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "wire/log_sender.h"
#include "wire/model.h"
#include "support/wire_helpers.h"

namespace {

// Writes through the log's entry points and reads the file back. The prefix is matched by pattern
// since time and zone vary; the rest must match exactly. The cases show that logit adds "[ZOAPI] "
// while Info and Error write their text as given.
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
  // Written in table order, so lines[i] below belongs to cases[i].
  for (const auto& c : cases) c.write();
  // A debug line must leave no trace; if it were written, the size check below would find six
  // lines instead of five.
  zoapi::ClientLog().Debug("Decrypt data: never written");

  auto lines = home.LogLines();
  // ASSERT and not EXPECT, because the loop and lines[4] index by this count.
  ASSERT_EQ(lines.size(), std::size(cases));
  const std::regex time_level(R"re(^time="\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)" level=(info|error) msg=)re");
  for (size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(lines[i], m, time_level)) << lines[i];
    // The pattern is anchored at the start of the line, so the match length is the offset just
    // past "msg=".
    EXPECT_EQ(lines[i].substr(m.length()), cases[i].msg);
  }
  // The pattern accepts either level, so the case written through Error() is checked by itself.
  EXPECT_NE(lines[4].find("level=error"), std::string::npos);
}

// A failure with empty text still reads "error: ", which keeps it distinct from "OK". Elapsed time
// varies from run to run, so only its sign is checked.
TEST(ClientLog, OutcomeAndCost) {
  EXPECT_EQ(zoapi::strerr(base::Ok()), "OK");
  EXPECT_EQ(zoapi::strerr(base::Status(base::Error(""))), "error: ");
  EXPECT_EQ(zoapi::strerr(base::Result<int>(base::Error("x"))), "error: x");
  EXPECT_GE(zoapi::cost(zoapi::Now()), 0.0);
}

// The fields go in unsorted and come out by name: apiUrl, data, phoneNum, userName. A space turns
// into "+", a real "+" into %2B, and the two UTF-8 bytes of é into %C3%A9. An empty value keeps
// its name and "=".
TEST(LogSender, FormEncoding) {
  EXPECT_EQ(zoapi::EncodeForm({{"phoneNum", ""}, {"userName", "Li Lei"}, {"data", R"({"a":"b+c&d=é"})"},
                               {"apiUrl", "post data"}}),
            "apiUrl=post+data&data=%7B%22a%22%3A%22b%2Bc%26d%3D%C3%A9%22%7D&phoneNum=&userName=Li+Lei");
}

struct Received {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> forms;  // content type, body
};

// A collector on a local https server the settings make trusted.
struct TlsCollector {
  // Declared before the server: members are destroyed in reverse order, so the server goes before
  // the store its handler writes to.
  Received got;
  wiretest::LocalServer server{[this](httplib::Server& s) {
                                 s.Post("/", [this](const httplib::Request& req, httplib::Response& res) {
                                   std::lock_guard<std::mutex> lock(got.mu);
                                   got.forms.emplace_back(req.get_header_value("Content-Type"), req.body);
                                   res.set_content("ok", "text/plain");
                                 });
                               },
                               true};
  // The constructor body runs after the members are built, so the server already exists when its
  // certificate file is asked for.
  TlsCollector() { wiretest::SetEnv("ZOLANFS_CA_FILE", server.ca()); }
  ~TlsCollector() { wiretest::SetEnv("ZOLANFS_CA_FILE", ""); }
  // A snapshot under the lock. It is a final count only after FlushLogSender(), because sending
  // happens on another thread.
  size_t Count() {
    std::lock_guard<std::mutex> lock(got.mu);
    return got.forms.size();
  }
};

TEST(LogSender, PostsTheAccountAndTheValue) {
  wiretest::LoggedHome home;
  TlsCollector collector;
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", collector.server.url("/"));

  zoapi::SendLog("GetUserInfo", zoapi::CallReport{"AppQueryUserV2", 200, "1001", "", 12});  // no configuration file
  // This flush keeps the two halves apart: PostRecord reads the account when it sends, so without
  // it the first record could already carry the name written on the next line.
  zoapi::FlushLogSender();
  home.WriteConfig("13800000000", "Li Lei");
  zoapi::SendLog("post data", std::string("text"));
  zoapi::FlushLogSender();

  std::lock_guard<std::mutex> lock(collector.got.mu);
  const auto& forms = collector.got.forms;
  // One thread sends in queue order, so forms[0] is surely the GetUserInfo record.
  ASSERT_EQ(forms.size(), 2u);
  EXPECT_EQ(forms[0].first, "application/x-www-form-urlencoded; param=value");
  // The empty Error has kOmitEmpty, so "code" is followed directly by "costMs". With no account to
  // read, both names are sent empty but their keys remain.
  EXPECT_EQ(forms[0].second,
            "apiUrl=GetUserInfo&data=%7B%22key%22%3A%22AppQueryUserV2%22%2C%22status%22%3A200%2C%22code%22%3A%221001%22%2C"
            "%22costMs%22%3A12%7D&phoneNum=&userName=");
  // Text goes as one JSON string.
  EXPECT_EQ(forms[1].second, "apiUrl=post+data&data=%22text%22&phoneNum=13800000000&userName=Li+Lei");
}

// The user's switch is read at each send: off, the next failure sends
// nothing (also one queued before it was turned off); on again, it sends.
TEST(LogSender, ErrorReportsOffSendNothing) {
  wiretest::LoggedHome home;
  TlsCollector collector;
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", collector.server.url("/"));
  const std::string file = home.scratch().config() + "/zolanfs/web.json";
  testsupport::WriteText(file, R"({"port":8080,"phonenum":"139","errorreports":false})");
  // SendLogJson reads the switch before queuing, so this record never enters the queue and the
  // flush has nothing to wait for.
  zoapi::SendLog("post data", std::string("off"));
  zoapi::FlushLogSender();
  EXPECT_EQ(collector.Count(), 0u);
  testsupport::WriteText(file, R"({"port":8080,"phonenum":"139","errorreports":true})");
  zoapi::SendLog("post data", std::string("on"));
  zoapi::FlushLogSender();
  // Exactly one also shows that the record refused earlier was not kept and delivered late.
  EXPECT_EQ(collector.Count(), 1u);
}

// Records name the user: an address that is not https gets none, and the
// client log says so once for each such address.
TEST(LogSender, SendsToHttpsAddressesOnly) {
  wiretest::LoggedHome home;
  TlsCollector collector;
  Received plain;
  wiretest::LocalServer http([&](httplib::Server& s) {
    s.Post("/", [&](const httplib::Request& req, httplib::Response&) {
      std::lock_guard<std::mutex> lock(plain.mu);
      plain.forms.emplace_back("", req.body);
    });
  });
  const std::string https_port = collector.server.url("/").substr(std::string("https://127.0.0.1").size());
  for (const std::string& url : {http.url("/"), "HTTP://127.0.0.1" + https_port, "ftp://127.0.0.1" + https_port}) {
    SCOPED_TRACE(url);
    wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", url);
    // Sent twice because PostRecord remembers the last address it refused; the second record must
    // add no line.
    for (int i = 0; i < 2; ++i) zoapi::SendLog("GetUserInfo", zoapi::CallReport{"AppQueryUserV2", 0, "", "x", 1});
    zoapi::FlushLogSender();
  }
  EXPECT_EQ(collector.Count(), 0u);
  {
    std::lock_guard<std::mutex> lock(plain.mu);
    EXPECT_TRUE(plain.forms.empty());
  }
  std::string log = home.Log();
  size_t lines = 0;
  for (size_t at = log.find("is not an https address; no record is sent"); at != std::string::npos;
       at = log.find("is not an https address; no record is sent", at + 1))
    ++lines;
  // Six records were refused, but there are three addresses with one line each.
  EXPECT_EQ(lines, 3u) << log;
}

// A collector that takes the connection and never answers holds no caller:
// the sends have returned while the first request still waits for its answer.
TEST(LogSender, ASilentCollectorHoldsNoCaller) {
  wiretest::LoggedHome home;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind() picks a free one; getsockname() then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/");
  // At most one of these is in flight and the others wait in the queue. The loop ends before
  // accept() is called, so no send can have been answered by then.
  for (int i = 0; i < 3; ++i) zoapi::SendLog("GetUserInfo", std::string("x"));

  int conn = accept(fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  char buf[4096];
  // The sender's first bytes (its TLS hello), and then it waits for an answer.
  ASSERT_GT(recv(conn, buf, sizeof buf, 0), 0);
  // The sender still waits for the answer: its connection is open.
  EXPECT_EQ(recv(conn, buf, sizeof buf, MSG_DONTWAIT), -1);
  // EAGAIN means open but silent; a connection closed by the sender would have given 0 from
  // recv().
  EXPECT_EQ(errno, EAGAIN);
  close(conn);
  // The listener is closed before the flush, so the remaining connections fail at once instead of
  // each running to the 5000 ms timeout.
  close(fd);
  zoapi::FlushLogSender();  // the rest find nobody listening and are lost
}

// A fake send that holds each record until the test lets it go.
class HeldSends {
 public:
  // Runs on the sender's thread. The label is stored before the wait, so AwaitStarted() sees a
  // record that is in flight and not yet finished.
  void operator()(const zoapi::CollectorRecord& r) {
    std::unique_lock<std::mutex> lock(mu_);
    started_.push_back(r.label);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
  }
  void AwaitStarted(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return started_.size() >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    // Never reset, so sends that begin after the release pass straight through.
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Started() {
    std::lock_guard<std::mutex> lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> started_;
  bool released_ = false;
};

TEST(LogSender, AFullQueueDropsAndCountsRecords) {
  wiretest::LoggedHome home;
  HeldSends held;
  // Captured by reference, since a mutex cannot be copied into the std::function. held is declared
  // first and so outlives the sender's thread.
  zoapi::LogSender sender([&](const zoapi::CollectorRecord& r) { held(r); }, 2);
  auto rec = [](const char* label) { return zoapi::CollectorRecord{"http://x/", label, "{}"}; };

  ASSERT_TRUE(sender.Enqueue(rec("a")));
  // A record in flight has left the queue, so "b" and "c" fill its two places and "d" and "e" are
  // dropped. Without this wait "a" might still take up a place and "c" would be refused.
  held.AwaitStarted(1);  // "a" is in flight and held
  EXPECT_TRUE(sender.Enqueue(rec("b")));
  EXPECT_TRUE(sender.Enqueue(rec("c")));
  EXPECT_FALSE(sender.Enqueue(rec("d")));
  EXPECT_FALSE(sender.Enqueue(rec("e")));
  // Drops are only counted for now; the next accepted record reports them.
  EXPECT_EQ(home.Log().find("dropped"), std::string::npos);

  held.Release();
  held.AwaitStarted(3);
  sender.Flush();
  // This accepted record takes the count of 2 back to zero and writes the log line checked below.
  EXPECT_TRUE(sender.Enqueue(rec("f")));
  sender.Flush();
  EXPECT_EQ(held.Started(), (std::vector<std::string>{"a", "b", "c", "f"}));
  EXPECT_NE(home.Log().find(R"(msg="log collector: 2 records dropped")"), std::string::npos) << home.Log();
  sender.Stop();
}

TEST(LogSender, StopEndsTheThreadAndALaterRecordStartsItAgain) {
  std::vector<std::string> sent;
  std::mutex mu;
  zoapi::LogSender sender(
      [&](const zoapi::CollectorRecord& r) {
        std::lock_guard<std::mutex> lock(mu);
        sent.push_back(r.label);
      },
      4);
  ASSERT_TRUE(sender.Enqueue({"u", "a", "{}"}));
  // Stop() drops what is still queued, so "a" must be sent before it is called.
  sender.Flush();
  sender.Stop();
  // Stop() has moved the thread out and cleared stopping_, so Enqueue finds no joinable thread and
  // starts a new one.
  ASSERT_TRUE(sender.Enqueue({"u", "b", "{}"}));
  sender.Flush();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
