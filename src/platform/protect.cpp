#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/paths.h"

namespace platform {

namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

std::mutex key_mu;

bool ReadAll(int fd, unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Loads the key, making the key file on first use. Serialised so two threads
// never race to create two different keys.
base::Result<std::string> LoadKey() {
  std::lock_guard<std::mutex> lock(key_mu);
  std::string path = ProtectKeyPath();
  if (path.empty()) return base::Error("no per-user folder for the protection key");
  unsigned char key[kKeyLen];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    bool ok = ReadAll(fd, key, kKeyLen);
    ::close(fd);
    if (!ok) return base::Error("protection key file is damaged: " + path);
    return std::string(reinterpret_cast<char*>(key), kKeyLen);
  }
  MakeDirs(path.substr(0, path.find_last_of('/')), 0700);
  if (RAND_bytes(key, kKeyLen) != 1) return base::Error("no random source for the protection key");
  std::string tmp = path + ".tmp";
  fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("cannot create protection key file: " + path);
  bool ok = ::write(fd, key, kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  ::close(fd);
  // link() fails if another process made the key meanwhile; then use theirs.
  if (!ok || (::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST)) {
    ::unlink(tmp.c_str());
    return base::Error("cannot write protection key file: " + path);
  }
  ::unlink(tmp.c_str());
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !ReadAll(fd, key, kKeyLen)) {
    if (fd >= 0) ::close(fd);
    return base::Error("cannot read protection key file: " + path);
  }
  ::close(fd);
  return std::string(reinterpret_cast<char*>(key), kKeyLen);
}

using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

std::string ProtectKeyPath() {
  std::string dir = ConfigDir();
  return dir.empty() ? std::string() : dir + "/zolanfs/protect.key";
}

base::Result<std::string> Protect(std::string_view plain) {
  auto key = LoadKey();
  if (!key) return key.error();
  std::string out(kNonceLen + plain.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(o, kNonceLen) != 1) return base::Error("no random source");
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), o) != 1 ||
      EVP_EncryptUpdate(ctx.get(), o + kNonceLen, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), o + kNonceLen + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + plain.size()) != 1) {
    return base::Error("protect failed");
  }
  return out;
}

base::Result<std::string> Unprotect(std::string_view blob) {
  if (blob.size() < kNonceLen + kTagLen) return base::Error("not a protected blob");
  auto key = LoadKey();
  if (!key) return key.error();
  const auto* b = reinterpret_cast<const unsigned char*>(blob.data());
  size_t n = blob.size() - kNonceLen - kTagLen;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  CtxPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  std::string tag(blob.substr(kNonceLen + n));
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key->data()), b) != 1 ||
      EVP_DecryptUpdate(ctx.get(), o, &len, b + kNonceLen, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + len, &fin) != 1) {
    return base::Error("the data is not protected for this user");
  }
  return out;
}

}  // namespace platform
