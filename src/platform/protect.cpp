#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "base/log.h"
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

// Writes a fresh random key to a new file beside `path` and puts it in place:
// linked when `path` must not exist yet (two processes starting at once keep
// whichever key came first), renamed over a damaged one otherwise.
base::Status WriteNewKey(const std::string& path, bool replace) {
  unsigned char key[kKeyLen], r[8];
  if (RAND_bytes(key, kKeyLen) != 1 || RAND_bytes(r, sizeof r) != 1)
    return base::Error("no random source for the protection key");
  std::string tmp = path + ".new-";
  for (unsigned char c : r) tmp += "0123456789abcdef"[c & 15];
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("cannot create protection key file: " + path);
  bool ok = ::write(fd, key, kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  ::close(fd);
  if (ok && replace) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  else if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  if (!ok) return base::Error("cannot write protection key file: " + path);
  return base::Ok();
}

// Reads the key file's 32 bytes into `key`. A file that is there but holds no
// key (another size, not a regular file, a link, unreadable) is damaged.
enum class KeyFile { kMissing, kDamaged, kGood };
KeyFile ReadKeyFile(const std::string& path, unsigned char* key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? KeyFile::kMissing : KeyFile::kDamaged;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == static_cast<off_t>(kKeyLen) &&
            ReadAll(fd, key, kKeyLen);
  ::close(fd);
  return ok ? KeyFile::kGood : KeyFile::kDamaged;
}

// Loads the key, making the key file on first use. Serialised so two threads
// never race to create two different keys. A damaged key file is replaced by a
// fresh key, with a line on standard error: what it protected cannot be opened
// any more (the user signs in again), and nothing is ever kept unprotected.
base::Result<std::string> LoadKey() {
  std::lock_guard<std::mutex> lock(key_mu);
  std::string path = ProtectKeyPath();
  if (path.empty()) return base::Error("no per-user folder for the protection key");
  unsigned char key[kKeyLen];
  KeyFile found = ReadKeyFile(path, key);
  if (found == KeyFile::kGood) return std::string(reinterpret_cast<char*>(key), kKeyLen);
  if (found == KeyFile::kDamaged)
    base::Diag("protection key file " + path + " is damaged; a new key is made, and stored sessions need a new sign-in");
  MakeDirs(path.substr(0, path.find_last_of('/')), 0700);
  if (auto st = WriteNewKey(path, found == KeyFile::kDamaged); !st.ok()) return st.error();
  if (ReadKeyFile(path, key) != KeyFile::kGood) return base::Error("cannot read protection key file: " + path);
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
