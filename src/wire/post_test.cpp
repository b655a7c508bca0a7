// Posting an envelope and decoding replies, against a local stand-in dispatcher
// that shows exactly what went over the wire.
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "wire/aes_crypt.h"
#include "wire/client.h"
#include "wire/decrypt.h"
#include "wire/log_sender.h"
#include "wire/post.h"
#include "support/wire_helpers.h"

namespace {

using model::Json;

// Runs real posts over local HTTP and compares what arrived, what came back and what was logged.
// The fixture's server picks its reply by the request path and keeps the latest headers and body,
// while a second server gathers the refusal reports. Both write into one record guarded by a
// mutex, which the tests read once the call has returned. A test flushes the log sender before it
// looks at the reports. The tests outside the fixture check envelope building, addresses and reply
// decryption directly, without a server.
std::string Reply(const std::string& code, const Json& data) {
  return model::Marshal(model::BaseResp{"200", "", "log-1", {code, "", data}});
}

// Take mu for each access: the handlers run on httplib's threads, not the test's. headers and body
// are overwritten by each post, so they describe the latest one only; collector grows, in order of
// arrival.
struct Seen {
  std::mutex mu;
  httplib::Headers headers;
  std::string body;
  std::vector<std::string> collector;
};

class PostTest : public ::testing::Test {
 protected:
  PostTest()
      : server_([this](httplib::Server& s) {
          // The path's single word selects the reply, so a test chooses an outcome by its URL
          // alone and the envelope's content plays no part. A word without a branch, such as
          // "garbage", gets a 200 reply that is not JSON.
          s.Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(seen_.mu);
            std::string what = req.matches[1];
            seen_.headers = req.headers;
            seen_.body = req.body;
            if (what == "ok")
              res.set_content(Reply("0000", {{"access_token", "tok-secret-1"}, {"expires_in", 7200}}), "application/json");
            else if (what == "refused") res.set_content(Reply("1001", ""), "application/json");
            else if (what == "unknown") res.set_content(Reply("8888", ""), "application/json");
            else if (what == "deep")
              res.set_content(R"({"RSP":{"RSP_CODE":"0000","DATA":)" + std::string(1000, '[') +
                                  std::string(1000, ']') + "}}",
                              "application/json");
            else if (what == "bad") {
              // The body is sent so that a test can show it stays unread. OnBody then returns 0
              // and the transfer itself fails, but PostWith looks at the status before the
              // transfer's code, so the caller sees "resp.StatusCode 502".
              res.status = 502;
              res.set_content("gateway body", "text/plain");
            } else res.set_content("<html>not json</html>", "text/html");
          });
        }),
        collector_([this](httplib::Server& s) {
          s.Post("/", [this](const httplib::Request& req, httplib::Response&) {
            std::lock_guard<std::mutex> lock(seen_.mu);
            seen_.collector.push_back(req.body);
          });
        }, true) {
    // Members are built before the constructor's body runs, so the collector can already give its
    // certificate file and address. client_ has been built by now as well, before either variable
    // is set.
    wiretest::SetEnv("ZOLANFS_CA_FILE", collector_.ca());
    wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", collector_.url("/"));
  }
  ~PostTest() override { wiretest::SetEnv("ZOLANFS_CA_FILE", ""); }

  // The parameters are not those of a listing, which does no harm because the server does not look
  // at them. EXPECT_TRUE is used because gtest's ASSERT macros return without a value and cannot
  // stand in a function that returns one.
  model::BaseInParams Envelope() {
    auto in = client_.GenParams("QueryAllFiles", model::CloudUsageInfoParams{"2455477614"}, kToken);
    EXPECT_TRUE(in.ok());
    return *in;
  }

  static constexpr const char* kToken = "3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83";
  wiretest::LoggedHome home_;
  // Must stay declared before the two servers: their handlers write to it, so it has to exist
  // before they start and be destroyed after them.
  Seen seen_;
  wiretest::LocalServer server_;
  wiretest::LocalServer collector_;
  zoapi::ZolanCore client_;
};

TEST_F(PostTest, SendsTheEnvelopeWithOnlyTheTokenHeaderAndLogsTheBodyWithoutTokens) {
  model::BaseInParams in = Envelope();
  model::BaseResp reply;
  ASSERT_TRUE(zoapi::Post(server_.url("/ok"), zoapi::GetPostHeader(kToken), in, reply).ok());
  EXPECT_EQ(reply.Rsp.Data["expires_in"], 7200);
  {
    std::lock_guard<std::mutex> lock(seen_.mu);
    EXPECT_EQ(seen_.body, model::Marshal(in));
    // httplib compares header names without regard to case, so this finds the name in whatever
    // spelling it was sent.
    auto token = seen_.headers.find("Accesstoken");
    ASSERT_NE(token, seen_.headers.end());
    EXPECT_EQ(token->second, kToken);
    // libcurl can add the first three to a POST by itself; PostWith removes them with lines that
    // hold a name and no value. It sends User-Agent only when one is set.
    for (const char* absent : {"Content-Type", "Accept", "Expect", "User-Agent"})
      EXPECT_EQ(seen_.headers.count(absent), 0u) << absent;
  }
  std::string log = home_.Log();
  // The log writes the message in quotes with inner quotes escaped, so the text looked for has a
  // backslash before each quote of the JSON.
  EXPECT_NE(log.find("msg=\"post data  {\\\"header\\\":{\\\"key\\\":\\\"QueryAllFiles\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"post status  200\""), std::string::npos) << log;
  EXPECT_NE(log.find("post body  {"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-secret-1"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST_F(PostTest, Failures) {
  // Nothing is expected to listen on a free port, so the connection fails and no status ever
  // arrives, which is the status == 0 branch of PostWith.
  std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "/x";
  struct Case {
    std::string url;
    std::string error_prefix;  // the error's text starts with this
    std::string code;          // RSP_CODE of the reply given back
  } cases[] = {
      {server_.url("/refused"), "无效的令牌", "1001"},
      {server_.url("/unknown"), "", "8888"},
      {server_.url("/bad"), "resp.StatusCode 502", ""},
      {server_.url("/garbage"), "read reply error: ", ""},
      {server_.url("/deep"), "read reply error: JSON nested too deeply", ""},
      {"", "send request error: ", ""},
      {dead, "send request error: ", ""},
      {"http://[::1", "make request error: ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    model::BaseResp reply;
    // Planted so that the check of reply.Msg below proves the reply is cleared even when the post
    // fails before sending.
    reply.Msg = "left over";
    auto st = zoapi::Post(c.url, zoapi::GetPostHeader(kToken), Envelope(), reply);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
    // An empty prefix matches any text, so the unknown code needs the whole message compared: it
    // must be exactly empty.
    if (c.error_prefix.empty() || c.code == "1001") EXPECT_EQ(st.error().message(), c.error_prefix);
    EXPECT_EQ(reply.Rsp.RspCode, c.code);
    EXPECT_EQ(reply.Msg, "");
  }
  std::string log = home_.Log();
  EXPECT_NE(log.find("post status  502"), std::string::npos);
  EXPECT_EQ(log.find("gateway body"), std::string::npos);  // a 502 body is never read

  // The two refused codes reported their operation key, status and code,
  // and nothing of the request: neither its parameters nor its header.
  zoapi::FlushLogSender();
  std::lock_guard<std::mutex> lock(seen_.mu);
  // Only "refused" and "unknown" get as far as the reply code check that reports; the other six
  // return earlier. The reports follow the order of the cases, so index 0 is code 1001.
  ASSERT_EQ(seen_.collector.size(), 2u);
  const std::string param = Envelope().body.Param;
  for (size_t i = 0; i < 2; ++i) {
    const std::string& form = seen_.collector[i];
    // Form encoding writes a space as +, { as %7B, a quote as %22, : as %3A and a comma as %2C, so
    // the data begins {"key":"QueryAllFiles","status":200,"code":"1001","costMs":. The comparison
    // stops there because the time taken varies.
    EXPECT_EQ(form.rfind(std::string("apiUrl=post+data&data=%7B%22key%22%3A%22QueryAllFiles%22%2C%22status%22%3A200%2C%22code%22%3A%22") +
                             (i == 0 ? "1001" : "8888") + "%22%2C%22costMs%22%3A",
                         0),
              0u)
        << form;
    for (const char* never : {"param", "header", "sign", "reqSeq"}) EXPECT_EQ(form.find(never), std::string::npos) << form;
  }
}

// The "post data" line keeps the envelope's layout, but its parameters,
// decrypted with the key the log's reader may hold, carry no token or secret;
// the request itself still carries them.
TEST_F(PostTest, PostDataLinesCarryNoTokenOrSecret) {
  const std::string refresh = "8d1f0e2c-5b3a-4c69-8e7d-1a2b3c4d5e6f";
  // Plays two parts: it is the key that decrypts the parameters of all three cases, and in the
  // renewal it is also a value the log must not show.
  const std::string secret = client_.ClientSecret;
  struct Case {
    const char* name;
    base::Result<model::BaseInParams> in;
    std::vector<std::string> values;  // what the request carries and the log must not
  } cases[] = {
      {"user info", client_.GenUserInfoParams("AppQueryUserV2", model::GetUserInfoParams{kToken}), {kToken}},
      {"renewal", client_.GenUserInfoParams("AppRefreshToken", model::RefreshTokenParams{secret, refresh}),
       {secret, refresh}},
      {"logout", client_.GenLogOutParams("AppLogout", model::LogOutParams{kToken}), {kToken}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.in.ok());
    model::BaseResp reply;
    ASSERT_TRUE(zoapi::Post(server_.url("/ok"), {}, *c.in, reply).ok());
    model::BaseInParams sent_in, logged_in;
    {
      std::lock_guard<std::mutex> lock(seen_.mu);
      ASSERT_TRUE(model::Unmarshal(seen_.body, sent_in).ok());
    }
    const auto* sent = &sent_in;
    auto sent_plain = zoapi::DecryptText(sent->body.Param, secret);
    ASSERT_TRUE(sent_plain.ok());
    // Without this the later search of the log would prove nothing: a value missing from the
    // request would be missing from the log too.
    for (const auto& v : c.values) EXPECT_NE(sent_plain->find(v), std::string::npos) << "the request carries " << v;

    // The last "post data" line, its message unescaped.
    auto lines = home_.LogLines();
    std::string msg;
    // All cases share one log, so msg is started afresh at each match and ends up holding this
    // case's line. The 16 skipped characters are msg="post data and its two spaces. A backslash is
    // dropped and the character after it kept, turning \" into ", and the loop stops short of the
    // closing quote.
    for (const auto& l : lines) {
      auto at = l.find("msg=\"post data  ");
      if (at == std::string::npos) continue;
      msg.clear();
      for (size_t i = at + 16; i + 1 < l.size(); ++i) msg += l[i] == '\\' ? l[++i] : l[i];
    }
    ASSERT_TRUE(model::Unmarshal(msg, logged_in).ok()) << msg;
    const auto* logged = &logged_in;
    EXPECT_EQ(logged->header.Key, sent->header.Key);
    EXPECT_EQ(logged->body.ClientId, sent->body.ClientId);
    auto plain = zoapi::DecryptText(logged->body.Param, secret);
    ASSERT_TRUE(plain.ok());
    auto shown = model::Parse(*plain), real = model::Parse(*sent_plain);
    ASSERT_TRUE(shown.ok() && real.ok());
    ASSERT_EQ(shown->size(), real->size());  // the same members
    // ForLog blanks values and keeps the members. Each member of these three records is a secret,
    // so all of them must be empty.
    for (auto it = real->begin(); it != real->end(); ++it) EXPECT_EQ((*shown)[it.key()], "") << it.key();
    for (const auto& v : c.values) EXPECT_EQ(home_.Log().find(v), std::string::npos);
  }
}

TEST_F(PostTest, TheUploadEnginesFormLogsOnlyTheBodyAndReportsNothing) {
  std::vector<std::string> bodies;
  // In the order of PostOptions: a 10 second limit, no request lines, no refusal report, and a
  // taker for the body. keep_going is left empty, so no progress callback is installed.
  zoapi::PostOptions quiet{10000, false, false, [&](const std::string& b) { bodies.push_back(b); }};
  model::BaseResp reply;
  EXPECT_TRUE(zoapi::PostWith(server_.url("/ok"), {}, Envelope(), reply, quiet).ok());
  EXPECT_EQ(zoapi::PostWith(server_.url("/refused"), {}, Envelope(), reply, quiet).error().message(), "无效的令牌");
  // The refused reply counts too, because PostWith hands over the body before it looks at the
  // reply code.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"STATUS":"200","MSG":"","LOGID":"log-1","RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"expires_in":7200}}})");
  EXPECT_EQ(home_.Log().find("post "), std::string::npos);
  zoapi::FlushLogSender();
  std::lock_guard<std::mutex> lock(seen_.mu);
  // Read after the flush, so an empty list does not merely mean that a report was still waiting.
  EXPECT_TRUE(seen_.collector.empty());
}

TEST(Envelope, BuildersKeysAndBodies) {
  zoapi::ZolanCore client;
  const std::string token = "3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83";
  auto ordinary = client.GenParams("QueryCloudUsageInfo", model::CloudUsageInfoParams{"2455477614"}, token);
  auto account = client.GenUserInfoParams("AppQueryUserV2", model::GetUserInfoParams{token});
  auto logout = client.GenLogOutParams("AppLogout", model::LogOutParams{token});
  ASSERT_TRUE(ordinary.ok() && account.ok() && logout.ok());

  // in is a reference, so the three results above must outlive the table. An ordinary call is
  // encrypted with the token's first 16 characters and leaves the body's ClientId empty; the
  // account calls use the client secret and fill it.
  struct Case {
    const model::BaseInParams& in;
    std::string channel, key, body_client_id, plain;
  } cases[] = {
      {*ordinary, "cloud_win", token.substr(0, 16), "", R"({"clientId":"2455477614"})"},
      {*account, "cloud_win", client.ClientSecret, "2455477614", R"({"accessToken":")" + token + "\"}"},
      {*logout, "api-user", client.ClientSecret, "2455477614", R"({"accessToken":")" + token + "\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.header.Key);
    EXPECT_EQ(c.in.header.Channel, c.channel);
    // GenSign is given a header whose Sign is already filled in and must still return that same
    // value.
    EXPECT_EQ(c.in.header.Sign, zoapi::GenSign(c.in.header));
    EXPECT_EQ(c.in.body.ClientId, c.body_client_id);
    auto plain = zoapi::DecryptText(c.in.body.Param, c.key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, c.plain);
  }
}

TEST(Envelope, AShortTokenFailsBeforeAnythingIsBuilt) {
  zoapi::ZolanCore client;
  auto in = client.GenParams("QueryAllFiles", model::ReadDirParams{}, "short-token");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(), "genparams error: access token has 11 characters, at least 16 are needed");
}

TEST(Envelope, Endpoints) {
  wiretest::SetEnv("ZOLANFS_SERVICE_URL", "https://svc.example");
  zoapi::SetUploadUrl("https://up.example/openapi/client/upload2C");
  // Keys are matched by exact case, so "queryallfiles" gets the same empty address as an unknown
  // key.
  struct Case {
    const char* key;
    const char* url;
  } cases[] = {
      {"AppQueryUserV2", "https://svc.example/api-user/dispatcher"},
      {"AppLogout", "https://svc.example/api-user/dispatcher"},
      {"QueryAllFiles", "https://svc.example/zohome/dispatcher"},
      {"GetZoneInfo", "https://svc.example/zohome/dispatcher"},
      {"UploadUrl", "https://up.example/openapi/client/upload2C"},
      {"queryallfiles", ""},
      {"Nope", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(zoapi::GetApiUrl(c.key), c.url) << c.key;
  // The upload address and the variable belong to the whole process, so both are put back for
  // later tests. The reload comes after unsetenv so that it runs with the variable gone.
  zoapi::SetUploadUrl("");
  unsetenv("ZOLANFS_SERVICE_URL");
  platform::ReloadSettings();
  EXPECT_EQ(zoapi::GetAESKey("3c9e51a0-7b24-4d8f"), "3c9e51a0-7b24-4d");
  EXPECT_EQ(zoapi::GetPostHeader("t"), (zoapi::HeaderMap{{"accesstoken", "t"}}));
}

TEST(Decrypt, ReplyData) {
  const std::string key = "3c9e51a0-7b24-4d";
  aes::AesCrypt c{key, zoapi::AesIv()};
  std::string good = platform::Base64Encode(*c.Encrypt(R"({"url":"https://up"})"));
  std::string not_json = platform::Base64Encode(*c.Encrypt("plain words"));
  // Valid Base64, but 20 bytes is not a multiple of the 16-byte AES block.
  std::string twenty = platform::Base64Encode(std::string(20, 'x'));
  std::string deep = platform::Base64Encode(*c.Encrypt(std::string(1000, '[') + std::string(1000, ']')));

  model::UploadUrlResp out;
  ASSERT_TRUE(zoapi::Decrypt(zoapi::DataText(Json(good)), key, out).ok());
  EXPECT_EQ(out.Url, "https://up");
  // Each entry fails at a different point: no text, DATA that is an object, a broken block length,
  // text that is not Base64, decrypted text that is not JSON, and JSON nested too deeply.
  for (const std::string& bad : {zoapi::DataText(Json("")), zoapi::DataText(Json::object()), twenty,
                                 std::string("%%%"), not_json, deep})
    EXPECT_FALSE(zoapi::Decrypt(bad, key, out).ok()) << bad;
}

}  // namespace
