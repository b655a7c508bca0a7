/*
 * Makes the pieces of a signed, encrypted request: MakeHeader stamps and signs the header,
 * GenParams seals the parameters, and GetApiUrl picks the address. WithoutSecretValues and ForLog
 * prepare the form that logs may show. The upload address is the one value kept here between
 * calls, under its own mutex; the service address and the IV are taken from the settings at each
 * use.
 */
#include "wire/envelope.h"

#include <cctype>

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>

#include "base/gofmt.h"
#include "base/log.h"
#include "base/thread_annotations.h"
#include "platform/base64.h"
#include "platform/settings.h"
#include "wire/aes_crypt.h"

namespace zoapi {

namespace {

struct UploadUrlCell {
  base::Mutex mu;
  std::string url GUARDED_BY(mu);
};

UploadUrlCell& Upload() {
  static auto* cell = new UploadUrlCell;
  return *cell;
}

}  // namespace

std::string GenMd5(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    // High four bits first, so a byte of 0x3f becomes "3f".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

std::string GenSign(const model::Header& h) {
  // The fields are joined without separators, so their order and exact text decide the digest:
  // "QueryAllFiles", "1683456400123", "1683456400124" and "cloud_win" run together, and an empty
  // Version adds nothing.
  return GenMd5(h.Key + std::to_string(h.ResTime) + h.ReqSeq + h.Channel + h.Version);
}

model::Header MakeHeader(const std::string& key, const std::string& channel) {
  model::Header h;
  h.ResTime = model::UnixMillis();
  h.ReqSeq = std::to_string(model::UnixMillis());
  h.Key = key;
  h.Channel = channel;
  // Signing comes last because GenSign reads the fields set above; changing one of them afterwards
  // leaves Sign out of step.
  h.Sign = GenSign(h);
  return h;
}

model::Header GetHeader(const std::string& key) { return MakeHeader(key, kChannel); }
model::Header GetLogOutHeader(const std::string& key) { return MakeHeader(key, kLogOutChannel); }

std::string AesIv() {
  const std::string& iv = platform::GetSettings().aes_iv;
  std::string first = iv.substr(0, 8);
  // substr throws when the start lies beyond the end, so a setting of 8 bytes or fewer gives an
  // empty second half. The length is judged later, when the cipher rejects an IV that is not 16
  // bytes.
  std::string second = iv.size() > 8 ? iv.substr(8) : std::string();
  return first + second;
}

std::string GenParams(std::string_view param_json, std::string_view key) {
  aes::AesCrypt c{std::string(key), AesIv()};
  auto sealed = c.Encrypt(param_json);
  if (!sealed.ok()) {
    base::Console(sealed.error().message());
    return "";
  }
  return platform::Base64Encode(*sealed);
}

namespace {

bool NamesSecret(const std::string& name) {
  std::string lower;
  // Through unsigned char, because std::tolower is undefined for negative values other than EOF.
  // "accessToken" becomes "accesstoken" and matches "token".
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("token") != std::string::npos || lower.find("secret") != std::string::npos;
}

void BlankSecrets(model::Json& j) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // Numbers, booleans and null become "" as well, so the value's kind is not kept. Objects and
      // arrays are walked into instead.
      if (NamesSecret(it.key()) && !it->is_object() && !it->is_array()) *it = "";
      else BlankSecrets(*it);
    }
  } else if (j.is_array()) {
    for (auto& e : j) BlankSecrets(e);
  }
}

}  // namespace

std::string WithoutSecretValues(std::string_view param_json) {
  auto j = model::Parse(param_json);
  // What does not parse is not logged at all: it might be anything.
  if (!j.ok()) return "{}";
  BlankSecrets(*j);
  return model::Dump(*j);
}

model::BaseInParams ForLog(const model::BaseInParams& in) {
  // The change is made on a copy; the caller's envelope keeps the Param that is to be sent.
  model::BaseInParams out = in;
  if (!in.LoggedParam.empty()) out.body.Param = in.LoggedParam;
  out.LoggedParam.clear();
  return out;
}

std::string GetApiUrl(const std::string& key) {
  const std::string& base = platform::GetSettings().service_url;
  if (key == "AppQueryUserV2" || key == "AppRefreshToken" || key == "AppLogout")
    return base::Sprintf("%s/api-user/dispatcher", base);
  if (key == "QueryAllFiles" || key == "CreateDirectory" || key == "RenameFileOrDirectory" || key == "MoveFile" ||
      key == "DeleteFile" || key == "GetDownloadUrl" || key == "QueryCloudUsageInfo" || key == "GetZoneInfo")
    return base::Sprintf("%s/zohome/dispatcher", base);
  // Unlike the other keys, this address is not built from the settings: it is whatever
  // SetUploadUrl stored last.
  if (key == "UploadUrl") return UploadUrl();
  return "";
}

// A token of 20 characters gives its first 16, an AES-128 key. GenEnvelope runs CheckTokenKey
// first, so shorter tokens do not get here from it.
std::string GetAESKey(const std::string& access_token) { return access_token.substr(0, kAesKeyLen); }

HeaderMap GetPostHeader(const std::string& access_token) { return {{"accesstoken", access_token}}; }

std::string UploadUrl() {
  auto& cell = Upload();
  base::MutexLock lock(&cell.mu);
  // Returned by value: the copy is made while the lock is still held, so a later SetUploadUrl
  // cannot change it under the caller.
  return cell.url;
}

void SetUploadUrl(std::string url) {
  auto& cell = Upload();
  base::MutexLock lock(&cell.mu);
  cell.url = std::move(url);
}

}  // namespace zoapi
