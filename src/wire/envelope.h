// The request envelope's steps: header and signature, parameter encryption,
// endpoints and the request header map. Stateless; the client record that
// holds the token is in client.h.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "wire/model.h"

namespace zoapi {

inline constexpr const char* kChannel = "cloud_win";
inline constexpr const char* kLogOutChannel = "api-user";
inline constexpr const char* kClientId = "2455477614";
inline constexpr const char* kPlatForm = "3";
inline constexpr size_t kAesKeyLen = 16;

using HeaderMap = std::map<std::string, std::string>;

// MD5 of the text as 32 lower-case hexadecimal digits.
std::string GenMd5(std::string_view text);
// MD5 of Key, ResTime in decimal, ReqSeq, Channel and Version, concatenated.
std::string GenSign(const model::Header& h);
// A signed header for the operation key with the given channel.
model::Header MakeHeader(const std::string& key, const std::string& channel);
// A signed header with channel "cloud_win" / "api-user".
model::Header GetHeader(const std::string& key);
model::Header GetLogOutHeader(const std::string& key);

// The parameters' JSON, AES-CBC encrypted with `key` and Base64 encoded. A key
// the cipher cannot take prints the error on standard output and gives "".
std::string GenParams(std::string_view param_json, std::string_view key);

// The parameters' JSON with the value of every member whose name holds
// "token" or "secret" (any case, at any depth) made "": the form logs show.
std::string WithoutSecretValues(std::string_view param_json);

// The envelope as a log line shows it: body.Param replaced by LoggedParam
// when the envelope has one.
model::BaseInParams ForLog(const model::BaseInParams& in);

// The initialisation vector, made afresh for every use from its two halves.
std::string AesIv();

// The dispatcher for an operation key; "" for a key it does not know.
std::string GetApiUrl(const std::string& key);
// The first 16 characters of the access token (the whole token when shorter).
std::string GetAESKey(const std::string& access_token);
// The one request header of every call: "accesstoken".
HeaderMap GetPostHeader(const std::string& access_token);

// The current upload address ("" until the first upload-zone request).
std::string UploadUrl();
void SetUploadUrl(std::string url);

}  // namespace zoapi
