// The service client's state and its three envelope builders. `Zolan` (the
// account, file and download operations) derives from it; a request made for
// a token and channel of its own (the file operations' per-call form) uses
// GenEnvelope. No builder keeps what it built: each envelope is the caller's
// own, so any number of threads may build and post at once.
//
// Lock: `mu` guards AccessToken only. It is taken last, alone, and is never
// held while a request is in flight.
#pragma once

#include <exception>
#include <string>

#include "base/gofmt.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "wire/envelope.h"
#include "wire/model.h"

namespace zoapi {

// The parameter record's JSON.
template <class P>
base::Result<std::string> ParamJson(const P& params) {
  try {
    return model::Marshal(params);
  } catch (const std::exception& e) {
    return base::Error(e.what());
  }
}

// The error of an ordinary operation whose token cannot give a 16-byte key.
base::Status CheckTokenKey(const std::string& token);

// Header and body of an envelope: `json` encrypted with `key`, `client_id`
// in the body when not empty.
model::BaseInParams SealEnvelope(model::Header header, const std::string& json, const std::string& key,
                                 const std::string& client_id);

// An ordinary envelope for a token and channel of the caller's: "genparams
// error: %s" on failure.
template <class P>
base::Result<model::BaseInParams> GenEnvelope(const std::string& key, const P& params, const std::string& token,
                                              const std::string& channel) {
  if (auto st = CheckTokenKey(token); !st.ok()) return st.error();
  auto json = ParamJson(params);
  if (!json.ok()) return base::Error(base::Sprintf("genparams error: %s", json.error().message()));
  return SealEnvelope(MakeHeader(key, channel), *json, GetAESKey(token), "");
}

class ZolanCore {
 public:
  ZolanCore();  // the initial token and the client secret come from the settings
  ZolanCore(const ZolanCore&) = delete;
  ZolanCore& operator=(const ZolanCore&) = delete;

  mutable base::Mutex mu;
  std::string AccessToken GUARDED_BY(mu);

  const std::string Channel = kChannel;
  const std::string ClientId = kClientId;
  const std::string ClientSecret;
  const std::string PlatForm = kPlatForm;

  // Sets AccessToken and gives the value back: an operation uses that one
  // value for its key, its header and any task it changes.
  std::string SetAccessToken(std::string token) EXCLUDES(mu);
  // AccessToken as it is now.
  std::string Token() const EXCLUDES(mu);

  // The envelope of an ordinary operation: header from GetHeader, parameters
  // encrypted with the first 16 characters of `token`.
  template <class P>
  base::Result<model::BaseInParams> GenParams(const std::string& key, const P& params,
                                              const std::string& token) const {
    return GenEnvelope(key, params, token, Channel);
  }

  // The envelopes of the account requests: encrypted with the client secret,
  // the client identifier in the body; logout with channel "api-user".
  template <class P>
  base::Result<model::BaseInParams> GenUserInfoParams(const std::string& key, const P& params) const {
    return SecretEnvelope(GetHeader(key), params);
  }
  template <class P>
  base::Result<model::BaseInParams> GenLogOutParams(const std::string& key, const P& params) const {
    return SecretEnvelope(GetLogOutHeader(key), params);
  }

 private:
  template <class P>
  base::Result<model::BaseInParams> SecretEnvelope(model::Header header, const P& params) const {
    auto json = ParamJson(params);
    if (!json.ok()) return json.error();
    return SealEnvelope(std::move(header), *json, ClientSecret, ClientId);
  }
};

}  // namespace zoapi
