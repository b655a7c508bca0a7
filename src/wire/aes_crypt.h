// AES in CBC mode with PKCS #7 padding for 16-byte blocks, as the service's
// envelope uses it. A fresh AesCrypt is made for every use.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace aes {

struct AesCrypt {
  std::string Key;  // 16, 24 or 32 bytes
  std::string Iv;   // 16 bytes

  // Pads with pKCS5Padding and encrypts.
  base::Result<std::string> Encrypt(std::string_view plain) const;
  // Decrypts and removes the padding with pKCS5Trimming. Empty input, input that
  // is not whole 16-byte blocks, and a padding value longer than the text fail.
  base::Result<std::string> Decrypt(std::string_view cipher) const;
};

// Appends n bytes of value n, n = block - len % block (1..block bytes).
std::string pKCS5Padding(std::string_view data, size_t block_size);
// Drops as many bytes from the end as the last byte's value; a value larger
// than the length is an error. (A last byte of 0 drops nothing.)
base::Result<std::string> pKCS5Trimming(std::string_view data);

}  // namespace aes
