// The service side of the wire cipher: AES-128-CBC with PKCS#7 padding, standard
// Base64 and MD5 hex digests. Written against OpenSSL's EVP interface on its own,
// so that the client and the emulator are checked against each other and against
// known answers made by the openssl tool, never against a shared implementation.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace emu {

// 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);
std::string Sha256Hex(std::string_view bytes);
// HMAC-SHA256 as lower-case hex.
std::string HmacSha256Hex(std::string_view key, std::string_view bytes);
// Random bytes from the system's cryptographic source, as lower-case hex.
std::string RandomHex(size_t bytes);
// A random UUID (version 4) in its 36-character form.
std::string RandomUuid();

// RFC 4648 section 4 with "=" padding, no line breaks.
std::string Base64Encode(std::string_view bytes);
// Strict: only the standard alphabet, padding only at the end, length a multiple of 4.
base::Result<std::string> Base64Decode(std::string_view text);

// AES-CBC with PKCS#7 padding; the key must be 16 bytes, the IV 16 bytes.
base::Result<std::string> AesCbcEncrypt(std::string_view plain, std::string_view key,
                                        std::string_view iv);
// Fails on cipher text that is empty, not whole blocks, or badly padded.
base::Result<std::string> AesCbcDecrypt(std::string_view cipher, std::string_view key,
                                        std::string_view iv);

// The request parameters' form: Base64(AES-CBC(plain)).
base::Result<std::string> SealParams(std::string_view plain, std::string_view key,
                                     std::string_view iv);
base::Result<std::string> OpenParams(std::string_view sealed, std::string_view key,
                                     std::string_view iv);

}  // namespace emu
