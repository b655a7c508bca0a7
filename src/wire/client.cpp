#include "wire/client.h"

#include "platform/settings.h"

namespace zoapi {

base::Status CheckTokenKey(const std::string& token) {
  if (token.size() < kAesKeyLen)
    return base::Error(base::Sprintf("genparams error: access token has %d characters, at least %d are needed",
                                     token.size(), kAesKeyLen));
  return base::Ok();
}

model::BaseInParams SealEnvelope(model::Header header, const std::string& json, const std::string& key,
                                 const std::string& client_id) {
  model::BaseInParams in;
  in.header = std::move(header);
  in.body.Param = GenParams(json, key);
  in.body.ClientId = client_id;
  // The logs get the same layout without the token and secret values, which
  // anyone holding the built-in key (or the token's first characters) could
  // otherwise read back from the encrypted form.
  if (std::string shown = WithoutSecretValues(json); shown != json) in.LoggedParam = GenParams(shown, key);
  return in;
}

ZolanCore::ZolanCore()
    : AccessToken(platform::GetSettings().initial_token), ClientSecret(platform::GetSettings().client_secret) {}

std::string ZolanCore::SetAccessToken(std::string token) {
  base::MutexLock lock(&mu);
  AccessToken = std::move(token);
  return AccessToken;
}

std::string ZolanCore::Token() const {
  base::MutexLock lock(&mu);
  return AccessToken;
}

}  // namespace zoapi
