/*
 * Builds signed, expiring addresses for stored content and answers the GETs that use them, whole
 * or by byte range. The address itself carries the user, the expiry and a keyed hash over both and
 * the content id, so a request is checked by computing the hash again. A request passes the fault
 * check, signature, expiry, store lookup and range clamping in that order, and only then is the
 * file streamed. The open file and the pacing counters live in a Stream shared with the content
 * provider.
 */
#include "downloads.h"

#include <fcntl.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>

#include "cipher.h"

namespace emu {

namespace {

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Signature(const Context& ctx, const std::string& user, const std::string& fid,
                      const std::string& exp) {
  return HmacSha256Hex(ctx.store->url_key(), fid + "|" + user + "|" + exp);
}

// Held by shared_ptr because the provider runs after HandleDownload has returned. The file closes
// with the last owner, also when a check after open refuses the request.
struct Stream {
  int fd = -1;
  int64_t sent = 0;
  int64_t start_ns = 0;
  std::string buf;
  ~Stream() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string DownloadUrl(const Context& ctx, const std::string& user, const std::string& fid) {
  std::string exp = std::to_string(UnixNow() + ctx.url_ttl);
  return ctx.origin + "/download/" + fid + "?u=" + user + "&e=" + exp +
         "&s=" + Signature(ctx, user, fid, exp);
}

void HandleDownload(Context& ctx, const httplib::Request& req, httplib::Response& res) {
  auto fault = ctx.faults->Take("download");
  if (AnswerBeforeHandling(fault, res)) return;
  // httplib applies req.ranges to the reply as they stand; they are checked and
  // clamped here first (the request object is the server's own, not const).
  auto& ranges = const_cast<httplib::Request&>(req).ranges;
  auto refuse = [&](int status, const char* why) {
    // Left in place, the ranges would be applied to the short error text.
    ranges.clear();
    res.status = status;
    res.set_content(why, "text/plain");
  };

  std::string fid = req.matches[1];
  std::string user = req.get_param_value("u");
  std::string exp = req.get_param_value("e");
  std::string sig = req.get_param_value("s");
  if (user.empty() || exp.empty() || sig != Signature(ctx, user, fid, exp))
    return refuse(403, "bad address\n");
  // Parsed only once the signature matches, so a made-up, non-numeric expiry ends in 403 above and
  // does not make stoll throw.
  if (std::stoll(exp) < UnixNow()) return refuse(403, "address expired\n");
  auto entry = ctx.store->FindByFid(user, fid);
  if (!entry) return refuse(404, "no such content\n");

  auto s = std::make_shared<Stream>();
  s->fd = ::open(ctx.store->ContentPath(fid).c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (s->fd < 0 || fstat(s->fd, &st) != 0) return refuse(404, "no such content\n");
  auto size = static_cast<ssize_t>(st.st_size);

  for (auto& r : ranges) {
    // With 300000 bytes, "bytes=-7" arrives as -1 and 7 and becomes 299993 to 299999.
    if (r.first == -1) {  // the last r.second bytes
      if (r.second <= 0) return refuse(416, "unsatisfiable range\n");
      r.first = std::max<ssize_t>(0, size - r.second);
      r.second = size - 1;
    }
    if (r.second == -1 || r.second >= size) r.second = size - 1;
    if (r.first >= size || r.first > r.second) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return refuse(416, "unsatisfiable range\n");
    }
  }
  res.set_header("Accept-Ranges", "bytes");
  res.set_header("ETag", "\"" + fid + "\"");
  // Only a request without ranges gets here with an empty file: the loop answers any range on it
  // with 416.
  if (size == 0) {
    ranges.clear();
    res.set_content("", "application/octet-stream");
    return;
  }
  res.status = ranges.empty() ? 200 : 206;

  // -1 stands for no cut, since 0 is a real value: close before the first byte.
  int64_t cut = fault && fault->kind == Fault::Kind::kCut ? fault->number : -1;
  int64_t rate = fault && fault->kind == Fault::Kind::kThrottle ? fault->number : 0;
  res.set_content_provider(
      static_cast<size_t>(size), "application/octet-stream",
      [s, cut, rate](size_t offset, size_t length, httplib::DataSink& sink) {
        if (s->start_ns == 0) s->start_ns = MonotonicNs();
        size_t n = std::min<size_t>(length, 256 * 1024);
        // About a tenth of a second's worth per call: a rate of 100000 gives chunks of 10000
        // bytes.
        if (rate > 0) n = std::min<size_t>(n, static_cast<size_t>(std::max<int64_t>(1, rate / 10)));
        if (cut >= 0) {
          // Returning false makes httplib drop the connection although the headers promised more
          // bytes.
          if (s->sent >= cut) return false;
          n = std::min(n, static_cast<size_t>(cut - s->sent));
        }
        s->buf.resize(n);
        ssize_t got = ::pread(s->fd, s->buf.data(), n, static_cast<off_t>(offset));
        if (got <= 0) return false;
        if (rate > 0) Pace(rate, s->sent + got, s->start_ns);
        s->sent += got;
        return sink.write(s->buf.data(), static_cast<size_t>(got));
      });
}

}  // namespace emu
