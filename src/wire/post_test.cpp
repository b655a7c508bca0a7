// Posting an envelope and decoding replies, against a local stand-in dispatcher
// that shows exactly what went over the wire.
#include <gtest/gtest.h>

#include "platform/base64.h"
#include "wire/aes_crypt.h"
#include "wire/client.h"
#include "wire/decrypt.h"
#include "wire/log_sender.h"
#include "wire/post.h"
#include "wire/test_util.h"

namespace {

using model::Json;

std::string Reply(const std::string& code, const Json& data) {
  return model::Marshal(model::BaseResp{"200", "", "log-1", {code, "", data}});
}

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
          s.Post(R"(/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard<std::mutex> lock(seen_.mu);
            std::string what = req.matches[1];
            if (what == "collector") {
              seen_.collector.push_back(req.body);
              return;
            }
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
              res.status = 502;
              res.set_content("gateway body", "text/plain");
            } else res.set_content("<html>not json</html>", "text/html");
          });
        }) {
    wiretest::SetEnv("ZOLANFS_LOG_COLLECTOR_URL", server_.url("/collector"));
  }

  model::BaseInParams Envelope() {
    auto in = client_.GenParams("QueryAllFiles", model::CloudUsageInfoParams{"2455477614"}, kToken);
    EXPECT_TRUE(in.ok());
    return *in;
  }

  static constexpr const char* kToken = "3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83";
  wiretest::LoggedHome home_;
  Seen seen_;
  wiretest::LocalServer server_;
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
    auto token = seen_.headers.find("Accesstoken");
    ASSERT_NE(token, seen_.headers.end());
    EXPECT_EQ(token->second, kToken);
    for (const char* absent : {"Content-Type", "Accept", "Expect", "User-Agent"})
      EXPECT_EQ(seen_.headers.count(absent), 0u) << absent;
  }
  std::string log = home_.Log();
  EXPECT_NE(log.find("msg=\"post data  {\\\"header\\\":{\\\"key\\\":\\\"QueryAllFiles\\\""), std::string::npos) << log;
  EXPECT_NE(log.find("msg=\"post status  200\""), std::string::npos) << log;
  EXPECT_NE(log.find("post body  {"), std::string::npos) << log;
  EXPECT_EQ(log.find("tok-secret-1"), std::string::npos) << log;
  EXPECT_EQ(log.find(kToken), std::string::npos) << log;
}

TEST_F(PostTest, Failures) {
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
    reply.Msg = "left over";
    auto st = zoapi::Post(c.url, zoapi::GetPostHeader(kToken), Envelope(), reply);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.error_prefix, 0), 0u) << st.error().message();
    if (c.error_prefix.empty() || c.code == "1001") EXPECT_EQ(st.error().message(), c.error_prefix);
    EXPECT_EQ(reply.Rsp.RspCode, c.code);
    EXPECT_EQ(reply.Msg, "");
  }
  std::string log = home_.Log();
  EXPECT_NE(log.find("post status  502"), std::string::npos);
  EXPECT_EQ(log.find("gateway body"), std::string::npos);  // a 502 body is never read

  // The two refused codes reported the request they refused, as a JSON string.
  zoapi::FlushLogSender();
  std::lock_guard<std::mutex> lock(seen_.mu);
  ASSERT_EQ(seen_.collector.size(), 2u);
  for (const auto& form : seen_.collector) {
    EXPECT_EQ(form.rfind("apiUrl=post+data&data=%22%7B%5C%22header%5C%22", 0), 0u) << form;
  }
}

TEST_F(PostTest, TheUploadEnginesFormLogsOnlyTheBodyAndReportsNothing) {
  std::vector<std::string> bodies;
  zoapi::PostOptions quiet{10000, false, false, [&](const std::string& b) { bodies.push_back(b); }};
  model::BaseResp reply;
  EXPECT_TRUE(zoapi::PostWith(server_.url("/ok"), {}, Envelope(), reply, quiet).ok());
  EXPECT_EQ(zoapi::PostWith(server_.url("/refused"), {}, Envelope(), reply, quiet).error().message(), "无效的令牌");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], R"({"STATUS":"200","MSG":"","LOGID":"log-1","RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"expires_in":7200}}})");
  EXPECT_EQ(home_.Log().find("post "), std::string::npos);
  zoapi::FlushLogSender();
  std::lock_guard<std::mutex> lock(seen_.mu);
  EXPECT_TRUE(seen_.collector.empty());
}

TEST(Envelope, BuildersKeysAndBodies) {
  zoapi::ZolanCore client;
  const std::string token = "3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83";
  auto ordinary = client.GenParams("QueryCloudUsageInfo", model::CloudUsageInfoParams{"2455477614"}, token);
  auto account = client.GenUserInfoParams("AppQueryUserV2", model::GetUserInfoParams{token});
  auto logout = client.GenLogOutParams("AppLogout", model::LogOutParams{token});
  ASSERT_TRUE(ordinary.ok() && account.ok() && logout.ok());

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
    EXPECT_EQ(c.in.header.Sign, zoapi::GenSign(c.in.header));
    EXPECT_EQ(c.in.body.ClientId, c.body_client_id);
    auto plain = zoapi::DecryptText(c.in.body.Param, c.key);
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(*plain, c.plain);
  }
  base::MutexLock lock(&client.mu);
  EXPECT_EQ(model::Marshal(client.InParams), model::Marshal(*logout));  // the last one built
}

TEST(Envelope, AShortTokenFailsBeforeAnythingIsBuilt) {
  zoapi::ZolanCore client;
  auto in = client.GenParams("QueryAllFiles", model::ReadDirParams{}, "short-token");
  ASSERT_FALSE(in.ok());
  EXPECT_EQ(in.error().message(), "genparams error: access token has 11 characters, at least 16 are needed");
  base::MutexLock lock(&client.mu);
  EXPECT_EQ(client.InParams.header.Key, "");
}

TEST(Envelope, Endpoints) {
  wiretest::SetEnv("ZOLANFS_SERVICE_URL", "https://svc.example");
  zoapi::SetUploadUrl("https://up.example/openapi/client/upload2C");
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
  std::string twenty = platform::Base64Encode(std::string(20, 'x'));
  std::string deep = platform::Base64Encode(*c.Encrypt(std::string(1000, '[') + std::string(1000, ']')));

  model::UploadUrlResp out;
  ASSERT_TRUE(zoapi::Decrypt(zoapi::DataText(Json(good)), key, out).ok());
  EXPECT_EQ(out.Url, "https://up");
  for (const std::string& bad : {zoapi::DataText(Json("")), zoapi::DataText(Json::object()), twenty,
                                 std::string("%%%"), not_json, deep})
    EXPECT_FALSE(zoapi::Decrypt(bad, key, out).ok()) << bad;
}

}  // namespace
