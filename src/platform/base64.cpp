/*
 * Converts between bytes and padded Base64 text with OpenSSL's block functions, adding its own
 * input check and trimming of padding when decoding.
 */
#include "platform/base64.h"

#include <openssl/evp.h>

namespace platform {

std::string Base64Encode(std::string_view bytes) {
  // Every started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock is lenient about blanks; check the form ourselves first.
  if (text.size() % 4 != 0) return base::Error("illegal base64 data at input byte " + std::to_string(text.size() - text.size() % 4));
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=' && i >= text.size() - 2) {
      ++pad;
      continue;
    }
    // Once a "=" is seen only another may follow, so "TQ=A" fails at byte 3.
    if (!alpha || pad > 0) return base::Error("illegal base64 data at input byte " + std::to_string(i));
  }
  std::string out(3 * text.size() / 4, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return base::Error("illegal base64 data at input byte 0");
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" yields n = 3 with pad = 2, leaving one
  // real byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace platform
