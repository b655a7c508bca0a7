// The account operations: user information, token refresh, logout, usage and
// the volume statistics made from it.
#include <charconv>
#include <cstdio>

#include "base/log.h"
#include "zoapi/service_call.h"
#include "wire/client_log.h"
#include "wire/decrypt.h"
#include "wire/log_sender.h"
#include "wire/post.h"
#include "zoapi/zolan.h"

namespace zoapi {

namespace {

// DATA decoded with `key` into R, then put back in its place as a record.
template <class R>
base::Result<model::BaseResp> DecodeData(model::BaseResp reply, const std::string& key) {
  R record;
  // Only Data is replaced on success, so the reply's code and other fields reach the caller as
  // they came. On failure the whole reply is dropped for the error.
  if (auto st = Decrypt(DataText(reply.Rsp.Data), key, record); !st.ok())
    return internal::DecryptFailure(st.error());
  reply.Rsp.Data = model::ToJson(record);
  return reply;
}

}  // namespace

base::Result<model::BaseResp> Zolan::GetUserInfo(const std::string& access_token) {
  // The returned token is used for the rest of the call, rather than the client's held one, which
  // a concurrent call may change.
  const std::string token = SetAccessToken(access_token);
  const std::string key = "AppQueryUserV2";
  auto reply = internal::PostCall(key, "GetUserInfo",
                                  GenUserInfoParams(key, model::GetUserInfoParams{token}),
                                  model::GetUserInfoParams{""}, token);
  if (!reply.ok()) return reply;
  // This reply is decrypted with ClientSecret, while the usage replies need the key made from the
  // token.
  return DecodeData<model::GetUserInfoResp>(std::move(reply).value(), ClientSecret);
}

base::Result<model::BaseResp> Zolan::RefreshToken(const std::string& refresh_token,
                                                  const std::string& access_token) {
  const std::string token = SetAccessToken(access_token);
  const std::string key = "AppRefreshToken";
  // The reply's Data is not decoded here, and the client keeps the access token passed in;
  // installing the new one is left to the caller.
  return internal::PostCall(
      key, "RefreshToken",
      GenUserInfoParams(key, model::RefreshTokenParams{ClientSecret, refresh_token}),
      model::RefreshTokenParams{"", ""}, token);
}

base::Result<model::BaseResp> Zolan::LogOut(const std::string& access_token) {
  const std::string token = SetAccessToken(access_token);
  const std::string key = "AppLogout";
  auto in = GenLogOutParams(key, model::LogOutParams{token});
  // Printed before the post, so the envelope appears even when the call fails. ForLog gives the
  // form to print, while the original is what gets posted.
  if (in.ok()) base::Console(model::Marshal(ForLog(*in)));
  auto reply = internal::PostCall(key, "LogOut", in, model::LogOutParams{""}, token);
  if (reply.ok()) base::Console("logout " + model::Dump(model::WithoutTokens(model::ToJson(*reply))));
  return reply;
}

base::Result<model::BaseResp> Zolan::CloudUsageInfo(const std::string& access_token) {
  const std::string token = SetAccessToken(access_token);
  const std::string key = "QueryCloudUsageInfo";
  const model::CloudUsageInfoParams params{ClientId};
  auto reply =
      internal::PostCall(key, "CloudUsageInfo", GenParams(key, params, token), params, token);
  if (!reply.ok()) return reply;
  // Runs before DecodeData, so the printed line carries Data still encrypted.
  base::Console(model::Marshal(*reply));
  return DecodeData<model::CloudUsageInfoResp>(std::move(reply).value(), GetAESKey(token));
}

// Turns sizes in KiB into bytes. The total comes as text and must be a decimal number to its last
// character: "1048576" gives 1073741824, but "12 " gives 0, as does a number too large for 64
// bits. A negative used size counts as 0.
void UsageBytes(const model::UsageInfo& usage, uint64_t* total, uint64_t* used) {
  uint64_t kib = 0;
  const std::string& t = usage.TotalSize;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), kib);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty()) kib = 0;
  *total = kib * 1024;
  *used = usage.UsedSize < 0 ? 0 : static_cast<uint64_t>(usage.UsedSize) * 1024;
}

// Works with the token the client already holds. The outputs are written only on success, yet the
// log line reads them either way, so the caller must initialise both.
base::Status Zolan::StatFS(uint64_t* total, uint64_t* used) {
  const StartTime start = Now();
  const std::string token = Token();
  const std::string key = "QueryCloudUsageInfo";
  const model::CloudUsageInfoParams params{ClientId};

  // The lambda gathers the early returns into one result, so the log line below runs once whatever
  // the outcome.
  base::Status result = [&]() -> base::Status {
    auto reply = internal::PostCall(key, "StatFS", GenParams(key, params, token), params, token);
    if (!reply.ok()) return reply.error();
    model::CloudUsageInfoResp usage;
    if (auto st = Decrypt(DataText(reply->Rsp.Data), GetAESKey(token), usage); !st.ok())
      return internal::DecryptFailure(st.error());
    UsageBytes(usage.Usage, total, used);
    return base::Ok();
  }();
  logit("statfs (%d,%d): %s. <<%.2f>>", *total, *used, strerr(result), cost(start));
  return result;
}

}  // namespace zoapi
