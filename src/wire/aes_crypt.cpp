/*
 * Encrypts and decrypts whole strings with AES-CBC through OpenSSL's EVP interface. Encrypt pads
 * the text and hands it to Run; Decrypt checks the length first, calls Run the other way and trims
 * what comes out. Run makes its own context for each call, so calls share no state here. Failures
 * come back as error results.
 */
#include "wire/aes_crypt.h"

#include <openssl/evp.h>

#include <memory>

#include "base/gofmt.h"

namespace aes {

namespace {

constexpr size_t kBlock = 16;

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

base::Result<const EVP_CIPHER*> CipherFor(const AesCrypt& c) {
  switch (c.Key.size()) {
    case 16: return EVP_aes_128_cbc();
    case 24: return EVP_aes_192_cbc();
    case 32: return EVP_aes_256_cbc();
    default: return base::Error(base::Sprintf("crypto/aes: invalid key size %d", c.Key.size()));
  }
}

// Runs the raw CBC transform over whole blocks; padding is ours, not OpenSSL's.
base::Result<std::string> Run(const AesCrypt& c, std::string_view in, bool encrypt) {
  auto cipher = CipherFor(c);
  if (!cipher.ok()) return cipher.error();
  // OpenSSL gets the IV as a bare pointer and reads 16 bytes from it, so a shorter string would be
  // read past its end.
  if (c.Iv.size() != kBlock) return base::Error("cipher: IV length must equal block size");
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return base::Error("cipher: out of memory");
  const auto* key = reinterpret_cast<const unsigned char*>(c.Key.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(c.Iv.data());
  if (EVP_CipherInit_ex(ctx.get(), *cipher, nullptr, key, iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return base::Error("cipher: set-up failed");
  // EVP_CipherUpdate may in general write up to a block more than it is given. With whole blocks
  // and padding off, n ends equal to in.size() and tail is 0, so the resize below cuts the spare
  // block off again.
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), dst, &n, reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dst + n, &tail) != 1)
    return base::Error("cipher: transform failed");
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

std::string pKCS5Padding(std::string_view data, size_t block_size) {
  // 20 bytes with a block of 16 give n = 16 - 4 = 12, 32 bytes in all. A text that already fills
  // its blocks gets a whole block more, so the last byte is a count in either case. block_size
  // must not be 0.
  size_t n = block_size - data.size() % block_size;
  std::string out(data);
  out.append(n, static_cast<char>(n));
  return out;
}

base::Result<std::string> pKCS5Trimming(std::string_view data) {
  if (data.empty()) return base::Error("pkcs5: empty input");
  // The cast makes a last byte of 0x80 or more read as 128 to 255; a negative char would turn into
  // a huge size_t.
  size_t n = static_cast<unsigned char>(data.back());
  if (n > data.size()) return base::Error(base::Sprintf("pkcs5: padding %d exceeds length %d", n, data.size()));
  return std::string(data.substr(0, data.size() - n));
}

base::Result<std::string> AesCrypt::Encrypt(std::string_view plain) const {
  return Run(*this, pKCS5Padding(plain, kBlock), true);
}

base::Result<std::string> AesCrypt::Decrypt(std::string_view cipher) const {
  if (cipher.empty()) return base::Error("crypto/cipher: empty input");
  if (cipher.size() % kBlock != 0) return base::Error("crypto/cipher: input not full blocks");
  auto plain = Run(*this, cipher, false);
  if (!plain.ok()) return plain.error();
  return pKCS5Trimming(*plain);
}

}  // namespace aes
