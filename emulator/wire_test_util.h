// A minimal caller of the emulator for its own tests: builds request envelopes with
// the emulator-side cipher (itself checked against openssl vectors) and reads replies.
#pragma once

#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "cipher.h"
#include "platform/settings.h"
#include "support/emulator.h"

namespace emu::testing {

using json = nlohmann::json;

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Account operations differ in three ways: their dispatcher path, the client secret as cipher key
// in place of the token's start, and a clientId in the body.
inline bool IsAccountKey(const std::string& key) {
  return key == "AppQueryUserV2" || key == "AppRefreshToken" || key == "AppLogout";
}

// What is filled in shows how far a call got: status 0 means no HTTP reply came, and any status
// but 200 leaves the other fields empty.
struct Reply {
  int status = 0;
  json envelope;
  std::string code;
  json data;  // decrypted (or the plain refresh object)
};

class Wire {
 public:
  explicit Wire(testsupport::Emulator& emu) : emu_(emu) {}

  std::unique_ptr<httplib::SSLClient> Client() const {
    const auto& url = emu_.info().service;
    // Takes the port after the last colon of the service address; stoi stops at the first
    // character that is not a digit, so a path after it does no harm.
    auto c = std::make_unique<httplib::SSLClient>("127.0.0.1",
                                                  std::stoi(url.substr(url.rfind(':') + 1)));
    c->set_ca_cert_path(emu_.info().ca.c_str());
    c->enable_server_certificate_verification(true);
    return c;
  }

  // The envelope a correct client sends for `key`.
  json Envelope(const std::string& key, const json& params, const std::string& token) const {
    bool account = IsAccountKey(key);
    std::string channel = key == "AppLogout" ? "api-user" : "cloud_win";
    int64_t t = NowMs();
    std::string seq = std::to_string(t);
    // The signature covers key, time, sequence and channel joined without separators. As seq is
    // the time's text, its digits occur twice in the signed string.
    json header{{"key", key},    {"resTime", t},
                {"reqSeq", seq}, {"channel", channel},
                {"version", ""}, {"sign", Md5Hex(key + std::to_string(t) + seq + channel)}};
    std::string aes_key = account ? secret() : token.substr(0, 16);
    json body{{"param", *SealParams(params.dump(), aes_key, iv())}};
    if (account) body["clientId"] = "2455477614";
    return json{{"header", header}, {"body", body}};
  }

  // Takes the envelope apart from key and token, so a test can alter what Envelope built before
  // sending it. The key still picks the path and the reply's cipher key.
  Reply Post(const std::string& key, const json& envelope, const std::string& token) const {
    std::string path = IsAccountKey(key) ? "/api-user/dispatcher" : "/zohome/dispatcher";
    httplib::Headers h{{"Accesstoken", token}};
    auto r = Client()->Post(path, h, envelope.dump(), "");
    Reply out;
    if (!r) return out;
    out.status = r->status;
    if (r->status != 200) return out;
    out.envelope = json::parse(r->body);
    out.code = out.envelope["RSP"]["RSP_CODE"];
    const json& d = out.envelope["RSP"]["DATA"];
    // Text that is not empty is taken as sealed; objects and empty text pass through as they are.
    // If opening fails, data stays null while code is still set.
    if (d.is_string() && !d.get<std::string>().empty()) {
      std::string aes_key = IsAccountKey(key) ? secret() : token.substr(0, 16);
      auto plain = OpenParams(d.get<std::string>(), aes_key, iv());
      if (plain) out.data = json::parse(*plain);
    } else {
      out.data = d;
    }
    return out;
  }

  Reply Call(const std::string& key, const json& params, const std::string& token) const {
    return Post(key, Envelope(key, params, token), token);
  }

  static std::string secret() { return platform::GetSettings().client_secret; }
  static std::string iv() { return platform::GetSettings().aes_iv; }

 private:
  // Held by reference, so the emulator must outlive this object.
  testsupport::Emulator& emu_;
};

}  // namespace emu::testing
