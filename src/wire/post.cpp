#include "wire/post.h"

#include <algorithm>

#include "base/gofmt.h"
#include "platform/settings.h"
#include "wire/client_log.h"
#include "wire/http.h"
#include "wire/log_sender.h"

namespace zoapi {

namespace {

// Longer strings of a reply are cut in its log line: a big folder's listing
// would write tens of megabytes of cipher text to the log on every listing,
// and copying it there cost more than the listing itself.
constexpr size_t kShownString = 64 * 1024;
constexpr long kConnectLimitMs = 15000;  // connect and TLS handshake

struct Sink {
  CURL* handle;
  std::string body;
};

// Reads the body only of a 200 reply; any other status stops the transfer unread.
size_t OnBody(char* data, size_t size, size_t n, void* arg) {
  auto* sink = static_cast<Sink*>(arg);
  long status = 0;
  curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return 0;
  sink->body.append(data, size * n);
  return size * n;
}

struct Watch {
  const std::function<bool(std::chrono::milliseconds)>* keep_going;
  std::chrono::steady_clock::time_point start;
};

int OnProgress(void* arg, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(arg);
  const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - w->start);
  return (*w->keep_going)(ran) ? 0 : 1;
}

bool UrlParses(const std::string& url, std::string* why) {
  CURLU* u = curl_url();
  if (!u) return true;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return true;
  *why = curl_url_strerror(rc);
  return false;
}

}  // namespace

base::Status Post(const std::string& url, const HeaderMap& headers, const model::BaseInParams& in,
                  model::BaseResp& reply) {
  return PostWith(url, headers, in, reply, PostOptions{});
}

base::Status PostWith(const std::string& url, const HeaderMap& headers, const model::BaseInParams& in,
                      model::BaseResp& reply, const PostOptions& options) {
  reply = model::BaseResp{};
  const StartTime start = Now();
  const std::string data = model::Marshal(in);
  if (options.log_request) ClientLog().Info("post data  " + model::Marshal(ForLog(in)));

  // An empty address is not malformed here: it fails when sent, like any
  // address without a scheme.
  std::string why;
  if (!url.empty() && !UrlParses(url, &why)) return base::Error(base::Sprintf("make request error: %s", why));

  Request req(PoolKind::kService, options.timeout_ms);
  if (!req.ok()) return base::Error("make request error: cannot make a transfer handle");
  CURL* h = req.handle();

  // No Content-Type, Accept or Expect of curl's own: the given headers only.
  std::vector<std::string> lines = {"Content-Type:", "Accept:", "Expect:"};
  for (const auto& [name, value] : headers) lines.push_back(CanonicalHeaderKey(name) + ": " + value);
  req.SetHeaders(lines);

  Sink sink{h, {}};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  // A server that takes no connection is known to be gone well before the
  // whole exchange's limit.
  const long connect_ms = platform::LimitedMs(kConnectLimitMs);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.timeout_ms > 0 ? std::min(options.timeout_ms, connect_ms) : connect_ms);
  Watch watch{&options.keep_going, std::chrono::steady_clock::now()};
  if (options.keep_going) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
  }
  const Request::Outcome out = req.Perform();
  if (out.code == CURLE_ABORTED_BY_CALLBACK)
    return base::Error(base::ErrorKind::kUnreachable, "send request error: given up: the service is unreachable");
  const long status = out.status;

  if (status == 0)
    return base::Error(FailureKind(out), base::Sprintf("send request error: %s", out.error));
  if (options.log_request) ClientLog().Info(base::Sprintf("post status  %d", status));
  if (status != 200)
    return base::Error(base::ErrorKind::kHttpStatus, base::Sprintf("resp.StatusCode %v", status), static_cast<int>(status));
  if (out.code != CURLE_OK)
    return base::Error(base::ErrorKind::kTransport, base::Sprintf("read reply error: %s", out.error));

  // One parse serves both the log line and the reply.
  auto parsed = model::Parse(sink.body);
  const std::string shown = parsed.ok() ? model::Dump(model::WithoutTokens(*parsed, kShownString))
                                         : model::CutForLog(sink.body, kShownString);
  if (options.log_body) options.log_body(shown);
  else ClientLog().Info("post body  " + shown);

  if (!parsed.ok())
    return base::Error(base::ErrorKind::kBadReply, base::Sprintf("read reply error: %s", parsed.error().message()));
  if (auto st = model::FromJson(*parsed, reply); !st.ok())
    return base::Error(base::ErrorKind::kBadReply, base::Sprintf("read reply error: %s", st.error().message()));
  if (reply.Rsp.RspCode == model::kCodeOk) return base::Ok();
  if (options.report_refusal) SendLog("post data", CallReport{in.header.Key, status, reply.Rsp.RspCode, "", CostMs(start)});
  return base::Error(reply.Rsp.RspCode == model::kCodeInvalidToken ? base::ErrorKind::kRefusedToken : base::ErrorKind::kRefused,
                     model::RspMsg(reply.Rsp.RspCode), 0, reply.Rsp.RspCode);
}

}  // namespace zoapi
