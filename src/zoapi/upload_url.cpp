// The upload address: asked of the upload zone whenever the drive is mounted,
// with the built-in default whenever that fails.
#include "platform/settings.h"
#include "zoapi/service_call.h"
#include "wire/client_log.h"
#include "zoapi/zolan.h"

namespace zoapi {

namespace {
constexpr const char* kUploadPath = "/openapi/client/upload2C";
constexpr const char* kAppId = "10000001";
}  // namespace

std::string DefaultUploadUrl() { return platform::GetSettings().upload_url; }

void Zolan::GetUploadUrl() {
  const std::string token = Token();
  const std::string key = "GetZoneInfo";
  const model::UploadUrlParams params{ClientId, kAppId};
  auto in = GenParams(key, params, token);
  // The default first, so that every failure below leaves a usable address.
  SetUploadUrl(DefaultUploadUrl());
  if (!in.ok()) {
    ClientLog().Error("Fail to generate GetZoneInfo request " + in.error().message());
    return;
  }
  model::BaseResp reply;
  if (auto st = Post(GetApiUrl(key), GetPostHeader(token), *in, reply); !st.ok()) {
    ClientLog().Error("fail to http post GetZoneInfo request " + st.error().message());
    return;
  }
  model::UploadUrlResp zone;
  if (auto st = Decrypt(DataText(reply.Rsp.Data), GetAESKey(token), zone); !st.ok()) {
    ClientLog().Error(base::Sprintf("%s ,err: %v", model::RspMsg(model::kCodeDecryptFailed), st.error()));
    return;
  }
  const std::string url = zone.Url + kUploadPath;
  SetUploadUrl(url);
  ClientLog().Info(base::Sprintf("初始化上传地址成功,url=%s", url));
}

}  // namespace zoapi
