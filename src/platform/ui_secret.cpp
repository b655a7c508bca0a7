/*
 * Keeps a random per-user secret in a file and hands it out as text. A load first tries the
 * existing file; if that gives nothing usable, a new secret is written under a temporary name, put
 * in place and read back. One mutex is held through the whole sequence, so threads of this process
 * take turns.
 */
#include "platform/ui_secret.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/log.h"
#include "platform/paths.h"

namespace platform {

namespace {

constexpr size_t kSecretBytes = 32;
constexpr char kHex[] = "0123456789abcdef";

std::mutex secret_mu;

bool IsSecret(const std::string& s) {
  if (s.size() != 2 * kSecretBytes) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The file's secret, or "" when it is missing or not one the user alone holds.
std::string ReadSecret(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Only ENOENT counts as missing: a symbolic link fails under O_NOFOLLOW with ELOOP, so the
  // caller replaces it.
  if (fd < 0) {
    *missing = errno == ENOENT;
    return "";
  }
  struct stat st {};
  // The extra byte takes the final newline, or a 65th digit, which makes IsSecret refuse the text.
  std::string text(2 * kSecretBytes + 1, '\0');
  ssize_t n = -1;
  // Checked on the open descriptor, so the answers concern the very file being read. Mode 0644 &
  // 077 leaves 044 and is refused; 0600 leaves 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0)
    n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return "";
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return IsSecret(text) ? text : "";
}

base::Status WriteSecret(const std::string& path, bool replace) {
  unsigned char raw[kSecretBytes], r[8];
  if (RAND_bytes(raw, sizeof raw) != 1 || RAND_bytes(r, sizeof r) != 1) return base::Error("no random source");
  std::string text;
  for (unsigned char c : raw) {
    text += kHex[c >> 4];
    text += kHex[c & 15];
  }
  text += '\n';
  std::string tmp = path + ".new-";
  for (unsigned char c : r) tmp += kHex[c & 15];
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Error("cannot create " + path);
  // Synced before the final name is given, so that name never refers to a partly written secret.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  // Two programs starting at once keep the secret that came first.
  if (ok && replace) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
  else if (ok) ok = ::link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST;
  ::unlink(tmp.c_str());
  if (!ok) return base::Error("cannot write " + path);
  return base::Ok();
}

}  // namespace

std::string UiSecretPath() {
  std::string dir = ConfigDir();
  return dir.empty() ? std::string() : dir + "/zolanfs/ui-secret";
}

base::Result<std::string> LoadUiSecret() {
  std::lock_guard<std::mutex> lock(secret_mu);
  const std::string path = UiSecretPath();
  if (path.empty()) return base::Error("no per-user folder for the UI secret");
  bool missing = false;
  if (std::string s = ReadSecret(path, &missing); !s.empty()) return s;
  if (!missing) base::Diag("the UI secret file " + path + " was not the user's own secret; a new one is made");
  MakeDirs(path.substr(0, path.find_last_of('/')), 0700);
  if (auto st = WriteSecret(path, !missing); !st.ok()) return st.error();
  // After EEXIST the file holds another program's secret, so the result comes from the file, not
  // from what was generated here.
  std::string s = ReadSecret(path, &missing);
  if (s.empty()) return base::Error("cannot read " + path);
  return s;
}

}  // namespace platform
