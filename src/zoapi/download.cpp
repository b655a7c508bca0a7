// Ranged downloads of file contents into a slice buffer. The file's address is
// asked of the service once and kept on its record; the bytes go into the
// buffer as they arrive, so a reader can be served before the range is whole.
//
// Only the file's own bytes ever reach the buffer: a reply that is neither 206
// (whose Content-Range must start at the first byte asked for) nor 200 is a
// failure and leaves no bytes behind. A 200 carries the whole file; the range
// is cut out of it and the transfer stopped once the range is in.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "zoapi/service_call.h"
#include "wire/client_log.h"
#include "wire/http.h"
#include "zoapi/zolan.h"

namespace zoapi {

using internal::PostCall;

namespace {

constexpr long kNoTimeLimit = 0;
constexpr long kBodyBufferSize = 256 * 1024;
constexpr long kConnectLimitMs = 15000;  // connect and TLS handshake
constexpr long kStallLimitS = 30;        // no byte at all for this long

// The first byte of a "bytes A-B/N" Content-Range; -1 when it has none.
int64_t ContentRangeStart(CURL* h) {
  curl_header* hdr = nullptr;
  if (curl_easy_header(h, "Content-Range", 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || !hdr || !hdr->value)
    return -1;
  std::string_view v = hdr->value;
  constexpr std::string_view kUnit = "bytes ";
  if (v.substr(0, kUnit.size()) != kUnit) return -1;
  v.remove_prefix(kUnit.size());
  int64_t start = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), start);
  if (ec != std::errc() || end == v.data() + v.size() || *end != '-') return -1;
  return start;
}

// One transfer: where its bytes go and what became of the reply.
struct Transfer {
  CURL* h = nullptr;
  buf::Zobuf* out = nullptr;
  int64_t first = 0;
  int64_t want = 0;   // the range's length
  int64_t skip = 0;   // bytes of a whole-file reply before the range
  int64_t taken = 0;  // bytes appended to the buffer
  bool checked = false;
  std::string refusal;     // why the body is not the range's bytes
  long refused_status = 0; // the reply's status, when that was the reason
  bool abandoned = false;  // the reader finished the buffer
  bool stopped = false;    // the range is in; the rest of the body is not wanted
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  // Decides, on the first bytes of the final reply, whether its body is ours.
  void Check() {
    checked = true;
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code == 206) {
      int64_t start = ContentRangeStart(h);
      if (start != first) refusal = base::Sprintf("partial reply starts at byte %d, not %d", start, first);
    } else if (code == 200) {
      skip = first;
    } else {
      refusal = base::Sprintf("resp.StatusCode %v", code);
      refused_status = code;
    }
  }

  base::Error Refusal() const {
    if (refused_status != 0) return base::Error(base::ErrorKind::kHttpStatus, refusal, static_cast<int>(refused_status));
    return base::Error(base::ErrorKind::kBadReply, refusal);
  }

  size_t Body(const char* data, size_t len) {
    if (!checked) Check();
    if (!refusal.empty()) return 0;
    std::string_view bytes(data, len);
    const size_t skipped = static_cast<size_t>(std::min<int64_t>(skip, static_cast<int64_t>(bytes.size())));
    bytes.remove_prefix(skipped);
    skip -= static_cast<int64_t>(skipped);
    const size_t take = static_cast<size_t>(std::min<int64_t>(want - taken, static_cast<int64_t>(bytes.size())));
    if (take > 0) {
      if (out->Write(bytes.substr(0, take)) != take) {
        abandoned = true;
        return 0;
      }
      taken += static_cast<int64_t>(take);
    }
    if (take < bytes.size()) {  // past the range's last byte
      stopped = true;
      return 0;
    }
    return len;
  }
};

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->Body(data, size * n);
}

// Ends a transfer whose reader has given up on its buffer, also when no byte
// is moving.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A reader that took every byte may give the buffer up before the
  // transfer ends: the range is in all the same.
  if (t->out->Finished() && t->taken < t->want) {
    t->abandoned = true;
    return 1;
  }
  // Offline (another call found the service gone): a download that has no
  // byte yet stops rather than wait on a connection that may never answer;
  // one that waits long has the network checked.
  if (t->taken == 0 && !Link().MayCall()) return 1;
  if (t->taken == 0 && std::chrono::steady_clock::now() - t->start >= Reach::kSuspectAfter) Link().Suspect();
  return 0;
}

// Fetches the range with the one download client: no overall time limit.
base::Status Fetch(const std::string& url, const std::string& range, Transfer& t) {
  Request req(PoolKind::kDownload, kNoTimeLimit);
  if (!req.ok()) return base::Error(base::Sprintf("%s, %s", url, "cannot make a request"));
  CURL* h = req.handle();
  t.h = h;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBodyBufferSize);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  // No overall limit, but a server that takes no connection, or sends nothing
  // for long, is not waited on for ever.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectLimitMs);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kStallLimitS);
  const Request::Outcome out = req.Perform();
  CURLcode rc = out.code;

  if (t.abandoned) return base::Error(base::ErrorKind::kCancelled, "download abandoned by its reader");
  if (rc == CURLE_ABORTED_BY_CALLBACK && !Link().MayCall())
    return base::Error(base::ErrorKind::kUnreachable, "download given up: the service is unreachable");
  if (!t.refusal.empty()) return t.Refusal();
  if (rc == CURLE_WRITE_ERROR && t.stopped) rc = CURLE_OK;
  if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
    return base::Error(base::ErrorKind::kTransport, base::Sprintf("%s, %s", url, out.error));
  if (rc != CURLE_OK) {
    const bool unreached = t.taken == 0 && IsUnreachable(out);
    return base::Error(unreached ? base::ErrorKind::kUnreachable : base::ErrorKind::kTransport, out.error);
  }
  if (!t.checked) t.Check();  // a reply without a body
  if (!t.refusal.empty()) return t.Refusal();
  if (t.taken != t.want)
    return base::Error(base::ErrorKind::kTransport,
                       base::Sprintf("reply ended after %d of %d bytes of the range", t.taken, t.want));
  return base::Ok();
}

}  // namespace

base::Status Zolan::Download(const std::string& path, const std::string& fid, int64_t first, int64_t last,
                             buf::Zobuf& out, BzAttr& attr) {
  const StartTime start = Now();
  const std::string range = base::Sprintf("bytes=%v-%v", first, last);
  logit("down...  (%s, fid:%s, range:%s)", path, fid, range);

  bool abandoned = false;
  // An address kept from an earlier open may have expired: refused so, it is
  // asked for anew once within this call.
  bool reused = false;
  auto attempt = [&]() -> base::Status {
    if (last < first) return base::Error(base::Sprintf("bad range %s", range));
    if (!Link().MayCall()) return Link().Refusal();
    std::string url = attr.GetDownLoadUrl();
    reused = !url.empty();
    if (url.empty()) {
      // Several slices of the file may start at once: one asks, the others
      // wait for its answer.
      base::MutexLock asking(&attr.address_lock);
      url = attr.GetDownLoadUrl();
      if (url.empty()) {
        attr.SetDownloadStatus(DownloadStatus::kBusy);
        const std::string token = Token();
        const std::string key = "GetDownloadUrl";
        model::DownloadParams params;
        params.ClientId = ClientId;
        params.FidList = {fid};
        auto reply = PostCall(key, "Download", GenParams(key, params, token), params, token);
        if (!reply.ok()) return reply.error();
        std::vector<model::DownloadResp> list;
        if (auto st = Decrypt(DataText(reply->Rsp.Data), GetAESKey(token), list); !st.ok())
          return internal::DecryptFailure(st.error());
        if (list.empty() || list.front().DownloadUrl.empty())
          return base::Error(base::ErrorKind::kNotFound, base::Sprintf("no download address for fid %s", fid));
        url = list.front().DownloadUrl;
        attr.SetDownLoadUrl(url);
      }
    }
    Transfer t;
    t.out = &out;
    t.first = first;
    t.want = last - first + 1;
    base::Status st = Fetch(url, range.substr(6), t);  // CURLOPT_RANGE takes "A-B"
    abandoned = t.abandoned;
    if (!abandoned) Link().Note(st);
    // Addresses expire, and a file replaced on the service has a new one: an
    // address refused so is forgotten, and the next attempt asks anew.
    if (!st.ok() && st.error().kind() == base::ErrorKind::kHttpStatus &&
        (st.error().status() == 403 || st.error().status() == 404 || st.error().status() == 410))
      attr.SetDownLoadUrl("");
    return st;
  };
  base::Status result = attempt();
  if (!result.ok() && reused && !abandoned && out.Len() == 0 && attr.GetDownLoadUrl().empty() &&
      result.error().kind() == base::ErrorKind::kHttpStatus) {
    logit("down  (%s, fid:%s, range:%s) kept address refused; asking for a new one", path, fid, range);
    result = attempt();
  }
  // A reader that finished the buffer has already settled the outcome (and may
  // have started a retry); its status is not ours to change.
  if (!result.ok() && !abandoned) attr.SetDownloadStatus(DownloadStatus::kFailed);
  logit("down  (%s, fid:%s, range:%s, %s)  %0.2f", path, fid, range, strerr(result), cost(start));
  return result;
}

}  // namespace zoapi
