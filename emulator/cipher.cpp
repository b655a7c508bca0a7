/*
 * Wraps OpenSSL for hex digests, random identifiers, strict Base64 and AES-128-CBC with padding.
 * SealParams encrypts and then encodes as Base64; OpenParams decodes and then decrypts, so the two
 * undo each other given the same key and IV. Both directions of the cipher run through Crypt.
 * Unusable keys, IVs or input come back as base::Error, while a failure in Digest or in the random
 * generator throws std::runtime_error.
 */
#include "cipher.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace emu {

namespace {

std::string Hex(const unsigned char* p, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 0xf];
  }
  return out;
}

std::string Digest(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return Hex(out, len);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key and IV lengths are checked first because OpenSSL receives bare pointers and reads 16 bytes
// from each. The context is freed on every return path by its unique_ptr.
base::Result<std::string> Crypt(bool encrypt, std::string_view in, std::string_view key,
                                std::string_view iv) {
  if (key.size() != 16)
    return base::Error("crypto/aes: invalid key size " + std::to_string(key.size()));
  if (iv.size() != 16) return base::Error("cipher: IV length must equal block size");
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return base::Error("cipher: out of memory");
  auto k = reinterpret_cast<const unsigned char*>(key.data());
  auto v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) {
    return base::Error("cipher: set-up failed");
  }
  // Empty input is refused only for decryption: padding always adds at least one byte, so even an
  // empty plaintext encrypts to a full block of 16.
  if (!encrypt && (in.empty() || in.size() % 16 != 0)) {
    return base::Error("cipher: input not full blocks");
  }
  // One spare block holds the padding: 16 bytes in give 32 out, and 20 in also give 32, within a
  // buffer of 36.
  std::string out(in.size() + 16, '\0');
  int n1 = 0;
  int n2 = 0;
  auto o = reinterpret_cast<unsigned char*>(out.data());
  // The final step writes after the n1 bytes already produced. When decrypting it also checks and
  // removes the padding, so the output is not valid until it succeeds.
  if (EVP_CipherUpdate(ctx.get(), o, &n1, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n1, &n2) != 1) {
    return base::Error(encrypt ? "cipher: encryption failed" : "cipher: bad padding");
  }
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

}  // namespace

std::string Md5Hex(std::string_view bytes) { return Digest(EVP_md5(), bytes); }
std::string Sha256Hex(std::string_view bytes) { return Digest(EVP_sha256(), bytes); }

std::string HmacSha256Hex(std::string_view key, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out, &len);
  return Hex(out, len);
}

// The argument counts random bytes, not characters: 16 gives a string of 32.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    throw std::runtime_error("RAND_bytes failed");
  }
  return Hex(reinterpret_cast<const unsigned char*>(raw.data()), bytes);
}

std::string RandomUuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("RAND_bytes failed");
  // Sets the UUID version to 4 and keeps the low four random bits: 0xab becomes 0x4b.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // Sets the variant bits to binary 10, so the fourth group starts with 8, 9, a or b: 0xff becomes
  // 0xbf.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  std::string h = Hex(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte. Four bytes need 4 * 2 + 1 =
  // 9, and the resize below drops the NUL to leave 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

base::Result<std::string> Base64Decode(std::string_view text) {
  // EVP_DecodeBlock skips white space and does not check where padding stands,
  // so the form is checked here first.
  if (text.size() % 4 != 0) return base::Error("illegal base64 data: length not a multiple of 4");
  size_t pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '+' || c == '/';
    if (c == '=') {
      // Padding may stand only in the last two places, and the next branch refuses a letter after
      // it. "QQ==" passes with pad 2, "Q===" fails at byte 1 and "QQ=A" at byte 3.
      if (i + 2 < text.size())
        return base::Error("illegal base64 data at input byte " + std::to_string(i));
      ++pad;
    } else if (!alpha || pad > 0) {
      return base::Error("illegal base64 data at input byte " + std::to_string(i));
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return base::Error("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes: "QQ==" yields n = 3, and taking off pad
  // 2 leaves the single byte "A".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

base::Result<std::string> AesCbcEncrypt(std::string_view plain, std::string_view key,
                                        std::string_view iv) {
  return Crypt(true, plain, key, iv);
}

base::Result<std::string> AesCbcDecrypt(std::string_view cipher, std::string_view key,
                                        std::string_view iv) {
  return Crypt(false, cipher, key, iv);
}

base::Result<std::string> SealParams(std::string_view plain, std::string_view key,
                                     std::string_view iv) {
  auto c = AesCbcEncrypt(plain, key, iv);
  if (!c) return c.error();
  return Base64Encode(*c);
}

// Empty text passes the Base64 step as zero bytes and is then refused by the cipher, so it gives
// an error rather than an empty result.
base::Result<std::string> OpenParams(std::string_view sealed, std::string_view key,
                                     std::string_view iv) {
  auto raw = Base64Decode(sealed);
  if (!raw) return raw.error();
  return AesCbcDecrypt(*raw, key, iv);
}

}  // namespace emu
