// Reply DATA as text: the Base64 and cipher steps on whatever arrives, and
// (sealed with the operation's key first, so the cipher passes) the plain
// text's reading into the records the operations decode.
#include <cstddef>
#include <cstdint>

#include "common.h"
#include "wire/aes_crypt.h"
#include "wire/decrypt.h"
#include "wire/envelope.h"
#include "platform/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string key = "3c9e51a0-7b24-4d";
  static const std::string& home = fuzz::ScratchHome();
  (void)home;
  const std::string text(reinterpret_cast<const char*>(data), size);

  // As it came: almost always refused by Base64 or the padding check.
  (void)zoapi::DecryptText(text, key);

  aes::AesCrypt c{key, zoapi::AesIv()};
  auto sealed = c.Encrypt(text);
  fuzz::Check(sealed.ok(), "any text seals");
  const std::string wire = platform::Base64Encode(*sealed);
  auto plain = zoapi::DecryptText(wire, key);
  fuzz::Check(plain.ok() && *plain == text, "sealed text opens to itself");

  model::ReadDirResp listing;
  (void)zoapi::Decrypt(wire, key, listing);
  model::GetUserInfoResp user;
  (void)zoapi::Decrypt(wire, key, user);
  model::Json any;
  (void)zoapi::Decrypt(wire, key, any);
  return 0;
}
