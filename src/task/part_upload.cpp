// One part of an upload: the multipart body with a fresh boundary, the form
// fields of an attempt (the current session's token and the upload's FileInfo
// encrypted with it), the POST through the shared request helper, and the
// judgement of the reply.
//
// The part's bytes go from the cached file to libcurl's send buffer as it asks
// for them: an 8 MiB part copied into a body of its own first cost a fresh
// allocation, its page faults and a copy per part, a large share of a
// worker's time.
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/gofmt.h"
#include "base/log.h"
#include "task/send_rate.h"
#include "task/upload.h"
#include "task/upload_log.h"
#include "wire/client.h"
#include "wire/decrypt.h"
#include "wire/envelope.h"
#include "wire/http.h"
#include "wire/json_record.h"
#include "zoapi/reach.h"

namespace task {

using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

constexpr const char* kUploadLine = "upload  (%s,slice:%s, index: %s, num: %s): %s";
constexpr const char* kCancelledText = "context canceled";

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// How often a part on its way updates its task's progress and speed: the
// row moves every second on a slow link without taking the task-list lock
// for every buffer libcurl sends.
constexpr auto kProgressEvery = std::chrono::milliseconds(250);

// libcurl's progress callback of one attempt: gives the request up when the
// worker's context says so, and reports the part's bytes sent so far.
struct Watch {
  const Env& env;
  Task& t;
  const Context& ctx;
  bool last;
  int64_t head;  // body bytes before the part's own
  int64_t size;  // the part's bytes
  SendRate rate;
  SendRate::Clock::time_point next{};

  // Records `ulnow` body bytes sent; `force`: whatever the time since the last.
  void Report(int64_t ulnow, bool force) {
    const auto now = SendRate::Clock::now();
    if (!force && now < next) return;
    next = now + kProgressEvery;
    const int64_t sent = std::clamp<int64_t>(ulnow - head, 0, size);
    rate.Add(now, sent);
    env.queue->PartProgress(t, sent, rate.PerSecond());
  }

  // The last part, once on its way, is not cut by a cancellation: the service
  // makes the file when it has the part, whatever becomes of the reply, and a
  // reply cut off left that file there unknown to us (a file deleted or
  // renamed meanwhile came back at its old path). Let finish, it gives the
  // fid, and the worker places or deletes what it made as recorded. Stopping
  // still cuts it.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
    auto* w = static_cast<Watch*>(self);
    if (w->last ? w->ctx.Stopping() : w->ctx.Done()) return 1;
    w->Report(static_cast<int64_t>(ulnow), false);
    return 0;
  }
};

// The body of one attempt: the head, the part's bytes read from the cached
// file, the tail. libcurl reads it front to back and may rewind it (a reused
// connection found closed is tried again on a new one).
class PartBody {
 public:
  PartBody(std::string head, const PartSource& part, std::string tail)
      : head_(std::move(head)), tail_(std::move(tail)), part_(part) {}

  int64_t size() const { return Head() + part_.size + static_cast<int64_t>(tail_.size()); }
  // The body's bytes before the part's own.
  int64_t head_size() const { return Head(); }
  const std::string& error() const { return error_; }

  static size_t Read(char* buf, size_t size, size_t n, void* self) {
    return static_cast<PartBody*>(self)->Fill(buf, size * n);
  }
  static int Seek(void* self, curl_off_t offset, int origin) {
    auto* b = static_cast<PartBody*>(self);
    if (origin != SEEK_SET || offset < 0 || offset > b->size()) return CURL_SEEKFUNC_CANTSEEK;
    b->pos_ = offset;
    return CURL_SEEKFUNC_OK;
  }

 private:
  int64_t Head() const { return static_cast<int64_t>(head_.size()); }

  size_t Fill(char* buf, size_t room) {
    size_t done = 0;
    while (done < room && pos_ < size()) {
      const int64_t left = static_cast<int64_t>(room - done);
      int64_t n;
      if (pos_ < Head()) {
        n = std::min(left, Head() - pos_);
        std::memcpy(buf + done, head_.data() + pos_, static_cast<size_t>(n));
      } else if (pos_ < Head() + part_.size) {
        const int64_t at = pos_ - Head();
        const ssize_t r = ::pread(part_.fd, buf + done, static_cast<size_t>(std::min(left, part_.size - at)),
                                  static_cast<off_t>(part_.offset + at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
          error_ = r < 0 ? Sprintf("read %s: %s", part_.path, std::strerror(errno))
                         : Sprintf("read %s: the file ends before its recorded bytes", part_.path);
          return CURL_READFUNC_ABORT;
        }
        n = r;
      } else {
        const int64_t at = pos_ - Head() - part_.size;
        n = std::min(left, static_cast<int64_t>(tail_.size()) - at);
        std::memcpy(buf + done, tail_.data() + at, static_cast<size_t>(n));
      }
      done += static_cast<size_t>(n);
      pos_ += n;
    }
    return done;
  }

  const std::string head_, tail_;
  const PartSource part_;
  int64_t pos_ = 0;
  std::string error_;
};

// libcurl's send buffer: larger than its 64 KiB default, so an 8 MiB part
// takes fewer reads and fewer, fuller TLS records.
constexpr long kSendBuffer = 512 * 1024;

// The bare attempt of _postFile, without its log lines and failure count.
base::Status PostPart(const Env& env, Task& t, const std::map<std::string, std::string>& fields,
                      const std::string& url, const PartSource& part, Context& ctx, model::UploadResp& reply,
                      bool last) {
  if (ctx.Done()) return Error(ErrorKind::kCancelled, kCancelledText);
  if (!zoapi::Link().MayCall()) return zoapi::Link().Refusal();
  const std::string boundary = NewBoundary();
  if (boundary.empty()) return Error("random source failed");
  PartBody body(MultipartHead(boundary, FieldOf(fields, "fileName")), part, MultipartTail(boundary, fields));

  zoapi::Request req(zoapi::PoolKind::kUpload, kPartTimeoutMs);
  if (!req.ok()) return Error(ErrorKind::kTransport, "cannot make an HTTP request");
  CURL* h = req.handle();
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return Error(ErrorKind::kTransport, Sprintf("bad upload address %s", url));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &PartBody::Read);
  curl_easy_setopt(h, CURLOPT_READDATA, &body);
  curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &PartBody::Seek);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, &body);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kSendBuffer);
  // "Expect:" only keeps curl from waiting for a 100 Continue before the body.
  req.SetHeaders({"Content-Type: multipart/form-data; boundary=" + boundary, "Expect:"});
  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  Watch watch{env, t, ctx, last, body.head_size(), part.size, SendRate()};
  watch.Report(0, true);  // the clock of its speed starts now
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Watch::OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);

  zoapi::Request::Outcome out = req.Perform();
  if (!body.error().empty()) return Error(ErrorKind::kLocalIo, body.error());
  if (out.code == CURLE_ABORTED_BY_CALLBACK) return Error(ErrorKind::kCancelled, kCancelledText);
  if (out.code != CURLE_OK) {
    Error e(zoapi::FailureKind(out), out.error);
    zoapi::Link().Note(e);
    return e;
  }

  watch.Report(body.size(), true);
  if (out.status == 200) base::Console(answer);
  return CheckPartReply(out.status, answer, last, reply);
}

}  // namespace
std::map<std::string, std::string> AttemptFields(const std::map<std::string, std::string>& task_fields,
                                                 int64_t part_index, int64_t part_size,
                                                 const std::string& file_info, const std::string& token) {
  auto fields = task_fields;
  fields["partSize"] = std::to_string(part_size);
  fields["partIndex"] = std::to_string(part_index);
  fields["accessToken"] = token;
  fields["fileInfo"] = zoapi::GenParams(file_info, zoapi::GetAESKey(token));
  return fields;
}

base::Result<std::string> TaskFileInfo(const Task& t) {
  auto plain = zoapi::DecryptText(FieldOf(t.FormField, "fileInfo"), zoapi::GetAESKey(FieldOf(t.FormField, "accessToken")));
  // The stored task, not the service, is what does not read.
  if (!plain.ok()) return Error(ErrorKind::kLocalIo, "fileInfo does not decrypt: " + plain.error().message());
  return plain;
}

std::string MultipartHead(const std::string& boundary, const std::string& file_name) {
  std::string quoted;
  for (char c : file_name) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  return "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted +
         "\"\r\n" + "Content-Type: application/octet-stream\r\n\r\n";
}

std::string MultipartTail(const std::string& boundary, const std::map<std::string, std::string>& fields) {
  std::string body = "\r\n";
  for (const auto& [key, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string NewBoundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  unsigned char raw[30];
  if (RAND_bytes(raw, sizeof raw) != 1) return "";
  std::string b;
  for (unsigned char c : raw) {
    b += kHex[c >> 4];
    b += kHex[c & 0xf];
  }
  return b;
}

base::Status CheckPartReply(long status, const std::string& body, bool last, model::UploadResp& reply) {
  if (status == 401)
    return Error(ErrorKind::kRefusedToken, Sprintf("resp status: %d ", int64_t{status}), static_cast<int>(status));
  auto j = model::Parse(body);
  if (status != 200) {
    // A refusal's body may carry the service's code: kept for the caller to judge by.
    std::string code;
    if (j.ok() && j->is_object() && j->contains("code") && (*j)["code"].is_string()) code = (*j)["code"];
    return Error(ErrorKind::kHttpStatus, Sprintf("resp status: %d ", int64_t{status}), static_cast<int>(status),
                 code);
  }
  if (!j.ok() || !j->is_object()) return Error(ErrorKind::kBadReply, "upload reply is not a JSON object");
  // Judged on this reply alone: the shared record keeps members of earlier ones.
  model::UploadResp fresh;
  (void)model::FromJson(*j, fresh);
  if (!j->contains("code") || !(*j)["code"].is_string())
    return Error(ErrorKind::kBadReply, "upload reply without a code");
  if (fresh.Code == model::kCodeInvalidToken)
    return Error(ErrorKind::kRefusedToken, Sprintf("upload refused: code %s %s", fresh.Code, fresh.Msg), 0, fresh.Code);
  if (fresh.Code != model::kCodeOk)
    return Error(ErrorKind::kRefused, Sprintf("upload refused: code %s %s", fresh.Code, fresh.Msg), 0, fresh.Code);
  if (last && fresh.Data.Fid.empty()) return Error(ErrorKind::kBadReply, "upload finished without a fid");
  (void)model::FromJson(*j, reply);
  return base::Ok();
}

base::Status _postFile(const Env& env, Task& t, const std::map<std::string, std::string>& fields,
                       const std::string& url, const PartSource& part, int64_t& failures, Context& ctx,
                       model::UploadResp& reply, bool last) {
  const std::string name = FieldOf(fields, "fileName"), total = FieldOf(fields, "totalPart"),
                    index = FieldOf(fields, "partIndex"), size = FieldOf(fields, "partSize");
  UploadLog()->Info(Sprintf(kUploadLine, name, total, index, size, "..."));
  base::Status st = PostPart(env, t, fields, url, part, ctx, reply, last);
  // What the failed attempt sent does not count.
  if (!st.ok()) env.queue->PartProgress(t, 0, 0);
  // Neither a refused session nor a stopping program is a failed try.
  if (!st.ok() && st.error().kind() != ErrorKind::kRefusedToken && st.error().kind() != ErrorKind::kUnreachable &&
      !ctx.Stopping())
    ++failures;
  UploadLog()->Info(Sprintf(kUploadLine, name, total, index, size, st.ok() ? std::string("OK") : st.error().message()));
  return st;
}

}  // namespace task
