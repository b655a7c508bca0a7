// The transport every request shares: downloads, uploads and the log
// collector speak https only, also where a reply redirects.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire/http.h"
#include "support/wire_helpers.h"

namespace {

// A TCP listener that never accepts: whether anyone connected shows in its queue.
class Listener {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one. The port exists
  // only after bind, hence getsockname reads it back last.
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { close(fd_); }
  int port() const { return port_; }
  // A connection made before now waits in the queue: the socket reads ready.
  bool Connected() const {
    // The kernel completes handshakes into the backlog without accept, and a waiting connection
    // raises POLLIN. The zero timeout makes poll return at once.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each case aims a restricted pool at a plain address, directly or through an https redirect, and
// expects the refusal before the plain listener sees a connection.
TEST(Transport, DownloadsUploadsAndTheCollectorSpeakHttpsOnly) {
  wiretest::LoggedHome home;
  Listener plain;
  const std::string at = "127.0.0.1:" + std::to_string(plain.port());
  wiretest::LocalServer tls(
      [&](httplib::Server& s) {
        // The first hop is https and allowed; it is the second, to the plain listener, that must
        // be refused.
        s.Get("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://" + at + "/x"); });
      },
      true);
  // Must be set before the requests, since the pool is picked by the CA file named at that moment.
  // Without it the redirect cases would fail on the certificate, with a different code.
  wiretest::SetEnv("ZOLANFS_CA_FILE", tls.ca());
  struct Case {
    zoapi::PoolKind kind;
    std::string url;
  } cases[] = {
      {zoapi::PoolKind::kDownload, "http://" + at + "/zofs/logout"},
      {zoapi::PoolKind::kDownload, "gopher://" + at + "/_anything"},
      {zoapi::PoolKind::kDownload, tls.url("/moved")},
      {zoapi::PoolKind::kUpload, "http://" + at + "/upload"},
      {zoapi::PoolKind::kUpload, tls.url("/moved")},
      {zoapi::PoolKind::kCollector, "http://" + at + "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    zoapi::Request req(c.kind, 5000);
    ASSERT_TRUE(req.ok());
    curl_easy_setopt(req.handle(), CURLOPT_URL, c.url.c_str());
    // libcurl follows no redirects by default; without this the /moved cases would end at the
    // redirect reply and never try the plain address.
    curl_easy_setopt(req.handle(), CURLOPT_FOLLOWLOCATION, 1L);
    zoapi::Request::Outcome out = req.Perform();
    EXPECT_EQ(out.code, CURLE_UNSUPPORTED_PROTOCOL) << out.error;
    // The listener is shared and never drained, so one stray connection would fail this check in
    // the later cases too.
    EXPECT_FALSE(plain.Connected());
  }
  std::string log = home.Log();
  // The two download lines run on into the scheme, which tells the http case from the gopher one.
  for (const char* line : {"download refused: only https addresses are taken (at http://",
                           "download refused: only https addresses are taken (at gopher://",
                           "upload refused: only https addresses are taken", "log collector refused: only https"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  wiretest::SetEnv("ZOLANFS_CA_FILE", "");
}

}  // namespace
