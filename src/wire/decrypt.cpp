/*
 * Turns a reply's encoded text into plain JSON text by undoing the Base64 and then the AES-CBC,
 * stopping at the first step that fails. The header's templates call DecryptText, parse its result
 * and pass parse errors to ReportUnmarshalError.
 */
#include "wire/decrypt.h"

#include "base/log.h"
#include "wire/aes_crypt.h"
#include "wire/client_log.h"
#include "wire/envelope.h"
#include "platform/base64.h"

namespace zoapi {

std::string DataText(const model::Json& data) {
  return data.is_string() ? data.get<std::string>() : std::string();
}

base::Result<std::string> DecryptText(std::string_view text, std::string_view key) {
  auto sealed = platform::Base64Decode(text);
  if (!sealed.ok()) {
    base::Console(sealed.error().message());
    return sealed.error();
  }
  // GenParams encrypts with this same AesIv; only the key differs from call to call.
  aes::AesCrypt c{std::string(key), AesIv()};
  auto plain = c.Decrypt(*sealed);
  if (!plain.ok()) {
    base::Console("aesCrypt.Decrypt err: " + plain.error().message());
    return plain.error();
  }
  // Built only when the log's level lets it through: a listing can be megabytes.
  if constexpr (kClientLogLevel <= base::Level::kDebug)
    ClientLog().Debug(base::Sprintf("Decrypt data: %v", model::WithoutTokensText(*plain)));
  return plain;
}

void ReportUnmarshalError(const base::Error& err) { base::Console("aesCrypt.Unmarshal err: " + err.message()); }

}  // namespace zoapi
