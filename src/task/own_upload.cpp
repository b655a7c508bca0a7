// Recognising an upload whose reply was lost: the file now at its name is
// downloaded in parts through the client's download path and its SHA-256
// compared with our cached file's.
#include "task/own_upload.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/gofmt.h"
#include "buf/zobuf.h"
#include "task/placement.h"
#include "task/upload_log.h"
#include "zoapi/zolan.h"

namespace task {

using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

using Digest = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null when the context cannot be allocated or SHA-256 cannot start, so both hashing functions
// test the result before feeding it.
Digest NewDigest() {
  Digest d(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (d && EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr) != 1) d.reset();
  return d;
}

// Gives the raw digest bytes, not hex: fit for comparing, not for a log line. It ends the digest,
// so it is called once, after the last update.
std::string Final(const Digest& d) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(d.get(), out, &n) != 1) return "";
  return std::string(reinterpret_cast<char*>(out), n);
}

// The SHA-256 of the `size` bytes of the open file `fd`.
base::Result<std::string> LocalHash(int fd, int64_t size) {
  Digest d = NewDigest();
  if (!d) return Error(ErrorKind::kLocalIo, "sha256 cannot start");
  std::vector<char> buf(1 << 20);
  for (int64_t at = 0; at < size;) {
    // pread takes its own offset and leaves the descriptor's position alone. The min stops at
    // `size` even if the file is longer: 2.5 MiB is asked for as 1, 1 and 0.5 MiB. A short read
    // only advances `at` by what came.
    const ssize_t r = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(buf.size(), size - at)), at);
    if (r < 0 && errno == EINTR) continue;
    // A zero return means the file is shorter than `size`; that is an error, since a hash of fewer
    // bytes would answer a different question.
    if (r <= 0) return Error(ErrorKind::kLocalIo, Sprintf("read the cached file: %s", r < 0 ? std::strerror(errno) : "it ends early"));
    EVP_DigestUpdate(d.get(), buf.data(), static_cast<size_t>(r));
    at += r;
  }
  return Final(d);
}

// The SHA-256 of the service's content `fid` (`size` bytes), downloaded a
// part at a time.
base::Result<std::string> ServiceHash(const std::string& path, const std::string& fid, int64_t size) {
  Digest d = NewDigest();
  if (!d) return Error(ErrorKind::kLocalIo, "sha256 cannot start");
  zoapi::BzAttr attr;  // keeps the download address between the parts
  for (int64_t at = 0; at < size; at += kPartSize) {
    // Both ends of the range are inclusive, hence the -1 here and the +1 in the buffer's size.
    // With a part size of 4 and a size of 10 the ranges are 0-3, 4-7 and 8-9.
    const int64_t last = std::min(size, at + kPartSize) - 1;
    buf::Zobuf part(0, static_cast<size_t>(last - at + 1));
    base::Status st = zoapi::Drive.Download(path, fid, at, last, part, attr);
    part.Finish(st);
    if (!st.ok()) return st.error();
    const std::string_view bytes = part.Bytes();
    EVP_DigestUpdate(d.get(), bytes.data(), bytes.size());
  }
  return Final(d);
}

}  // namespace

// CheckPartReply gives kBadReply for a 200 reply that is no JSON object, has no string code, or
// ends the upload without a fid, so these count as lost too. A refusal that was read, or a
// cancellation, does not.
bool ReplyLost(const base::Status& st) {
  if (st.ok()) return false;
  const ErrorKind k = st.error().kind();
  return k == ErrorKind::kTransport || k == ErrorKind::kTimedOut || k == ErrorKind::kBadReply;
}

base::Result<std::string> OwnUpload(const Env& env, const std::string& channel, const std::string& dir_id,
                                    const std::string& name, const std::string& before, int fd, int64_t size) {
  // With an empty fid getFileId matches by name alone.
  auto found = getFileId(env, channel, dir_id, "", name);
  if (!found.ok()) return found.error().kind() == ErrorKind::kNotFound ? base::Result<std::string>(std::string())
                                                                        : base::Result<std::string>(found.error());
  // These tests need only the listing, so a mismatch costs neither a hash nor a download.
  if (found->Name != name || found->Size != size || found->Fid.empty() || found->Fid == before) return std::string();
  auto ours = LocalHash(fd, size);
  if (!ours.ok()) return ours.error();
  auto theirs = ServiceHash(name, found->Fid, size);
  if (!theirs.ok()) return theirs.error();
  if (*ours != *theirs) return std::string();
  UploadLog()->Info(Sprintf("%s: the reply to its last part was lost, but the service made the file (fid %s): "
                            "it is this upload",
                            name, found->Fid));
  return found->Fid;
}

}  // namespace task
