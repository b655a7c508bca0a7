#include "task/upload.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>

#include "base/gofmt.h"
#include "platform/settings.h"
#include "task/src_queue.h"
#include "task/upload_log.h"
#include "wire/client.h"
#include "wire/decrypt.h"
#include "wire/envelope.h"
#include "wire/http.h"
#include "wire/json_record.h"

namespace task {

namespace fs = std::filesystem;
using base::Error;
using base::ErrorKind;
using base::Sprintf;

namespace {

constexpr const char* kUploadLine = "upload  (%s,slice:%s, index: %s, num: %s): %s";
constexpr const char* kCancelledText = "context canceled";

struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string FieldOf(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// The task's cached file, opened for reading: only a regular file inside the
// .zofs folder, never through a link, and exactly as long as recorded (a
// shorter or longer file would be uploaded as another file than announced).
base::Status OpenCacheFile(const std::string& path, int64_t size, Fd& out) {
  fs::path p = CacheFileInside(path);
  if (p.empty()) return Error(ErrorKind::kLocalIo, Sprintf("open %s: not a cache file of the drive", path));
  out.fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (out.fd < 0) return Error(ErrorKind::kLocalIo, Sprintf("open %s: %s", path, std::strerror(errno)));
  struct stat st {};
  if (::fstat(out.fd, &st) != 0) return Error(ErrorKind::kLocalIo, Sprintf("stat %s: %s", path, std::strerror(errno)));
  if (!S_ISREG(st.st_mode)) return Error(ErrorKind::kLocalIo, Sprintf("open %s: not a regular file", path));
  if (st.st_size != size)
    return Error(ErrorKind::kLocalIo,
                 Sprintf("read %s: the file has %d bytes, not the %d recorded", path, int64_t{st.st_size}, size));
  return base::Ok();
}

// Reads up to `n` bytes at `offset`, stopping early only at the end of the file.
base::Result<int64_t> ReadAt(int fd, char* buf, int64_t n, int64_t offset, const std::string& path) {
  int64_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, buf + done, static_cast<size_t>(n - done), static_cast<off_t>(offset + done));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Error(ErrorKind::kLocalIo, Sprintf("read %s: %s", path, std::strerror(errno)));
    if (r == 0) break;
    done += r;
  }
  return done;
}

// Removes the task's cached file, never anything outside the .zofs folder.
void RemoveCache(const std::string& path) {
  fs::path p = CacheFileInside(path);
  if (p.empty()) {
    UploadLog()->Error(Sprintf("can't delete cache file:%s,cause:%s", path, "not a cache file of the drive"));
    return;
  }
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) {
    UploadLog()->Error(Sprintf("can't delete cache file:%s,cause:%s", path, ec.message()));
    return;
  }
  UploadLog()->Info(Sprintf("file:%s remove OK!", path));
}

// Ends the run of `t` with `status` and drops the cached file of a task that
// ended done or cancelled.
int64_t End(const Env& env, Task& t, int64_t status) {
  int64_t final_status;
  {
    base::MutexLock lock(&env.queue->mu);
    final_status = env.queue->EndUpload(t, status);
  }
  if (final_status == kTaskDone || final_status == kTaskCancelled) RemoveCache(t.FilePath);
  return final_status;
}

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

int Progress(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Done() ? 1 : 0;
}

// The bare attempt of _postFile, without its log lines and failure count.
base::Status PostPart(const Env& env, Task& t, const std::map<std::string, std::string>& fields,
                      const std::string& url, std::string_view bytes, Context& ctx, model::UploadResp& reply,
                      bool last) {
  if (ctx.Done()) return Error(ErrorKind::kCancelled, kCancelledText);
  const std::string boundary = NewBoundary(bytes);
  if (boundary.empty()) return Error("random source failed");
  const std::string body = MultipartBody(boundary, FieldOf(fields, "fileName"), bytes, fields);

  zoapi::Request req(zoapi::PoolKind::kUpload, kPartTimeoutMs);
  if (!req.ok()) return Error(ErrorKind::kTransport, "cannot make an HTTP request");
  CURL* h = req.handle();
  if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK)
    return Error(ErrorKind::kTransport, Sprintf("bad upload address %s", url));
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  // "Expect:" only keeps curl from waiting for a 100 Continue before the body.
  req.SetHeaders({"Content-Type: multipart/form-data; boundary=" + boundary, "Expect:"});
  std::string answer;
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);

  const int64_t start = env.now();
  zoapi::Request::Outcome out = req.Perform();
  if (out.code == CURLE_ABORTED_BY_CALLBACK) return Error(ErrorKind::kCancelled, kCancelledText);
  if (out.code != CURLE_OK) return Error(ErrorKind::kTransport, out.error);

  // A part sent within one whole second counts as taking one.
  const int64_t seconds = std::max<int64_t>(1, env.now() - start);
  {
    base::MutexLock lock(&env.queue->mu);
    env.queue->SetSpeed(t, formatFileSize(static_cast<int64_t>(bytes.size()) / seconds));
  }
  if (out.status == 200) std::cout << answer << std::endl;
  return CheckPartReply(out.status, answer, last, reply);
}

}  // namespace

std::string formatFileSize(int64_t v) {
  const double d = static_cast<double>(v);
  if (v < 1024) return Sprintf("%.2fB", d);
  if (v < (int64_t{1} << 20)) return Sprintf("%.2fKB", d / 1024);
  if (v < (int64_t{1} << 30)) return Sprintf("%.2fMB", d / (1 << 20));
  if (v < (int64_t{1} << 40)) return Sprintf("%.2fGB", d / (1 << 30));
  if (v < (int64_t{1} << 50)) return Sprintf("%.2fTB", d / static_cast<double>(int64_t{1} << 40));
  return Sprintf("%.2fEB", d / static_cast<double>(int64_t{1} << 50));
}

Env Env::Completed() const {
  Env e = *this;
  if (!e.queue) e.queue = &Queue();
  if (!e.token) e.token = [] { return std::string(); };
  if (!e.sleep) e.sleep = [](int64_t s) { std::this_thread::sleep_for(std::chrono::seconds(s)); };
  if (!e.now) e.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  return e;
}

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
  if (!plain.ok()) return Error(ErrorKind::kBadReply, "fileInfo does not decrypt: " + plain.error().message());
  return plain;
}

std::string MultipartBody(const std::string& boundary, const std::string& file_name, std::string_view bytes,
                          const std::map<std::string, std::string>& fields) {
  std::string quoted;
  for (char c : file_name) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  std::string body;
  body.reserve(bytes.size() + 2048);
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + quoted + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body.append(bytes);
  body += "\r\n";
  for (const auto& [key, value] : fields) {
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + key + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return body;
}

std::string NewBoundary(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    unsigned char raw[30];
    if (RAND_bytes(raw, sizeof raw) != 1) return "";
    std::string b;
    for (unsigned char c : raw) {
      b += kHex[c >> 4];
      b += kHex[c & 0xf];
    }
    if (bytes.find(b) == std::string_view::npos) return b;
  }
}

base::Status CheckPartReply(long status, const std::string& body, bool last, model::UploadResp& reply) {
  if (status == 401)
    return Error(ErrorKind::kRefusedToken, Sprintf("resp status: %d ", int64_t{status}), static_cast<int>(status));
  if (status != 200)
    return Error(ErrorKind::kHttpStatus, Sprintf("resp status: %d ", int64_t{status}), static_cast<int>(status));
  auto j = model::Parse(body);
  if (!j.ok() || !j->is_object()) return Error(ErrorKind::kBadReply, "upload reply is not a JSON object");
  // Judged on this reply alone: the shared record keeps members of earlier ones.
  model::UploadResp fresh;
  (void)model::FromJson(*j, fresh);
  if (!j->contains("code") || !(*j)["code"].is_string())
    return Error(ErrorKind::kBadReply, "upload reply without a code");
  if (fresh.Code == model::kCodeInvalidToken)
    return Error(ErrorKind::kRefusedToken, Sprintf("upload refused: code %s %s", fresh.Code, fresh.Msg));
  if (fresh.Code != model::kCodeOk)
    return Error(ErrorKind::kRefused, Sprintf("upload refused: code %s %s", fresh.Code, fresh.Msg));
  if (last && fresh.Data.Fid.empty()) return Error(ErrorKind::kBadReply, "upload finished without a fid");
  (void)model::FromJson(*j, reply);
  return base::Ok();
}

base::Status _postFile(const Env& env, Task& t, const std::map<std::string, std::string>& fields,
                       const std::string& url, std::string_view bytes, int64_t& failures, Context& ctx,
                       model::UploadResp& reply, bool last) {
  const std::string name = FieldOf(fields, "fileName"), total = FieldOf(fields, "totalPart"),
                    index = FieldOf(fields, "partIndex"), size = FieldOf(fields, "partSize");
  UploadLog()->Info(Sprintf(kUploadLine, name, total, index, size, "..."));
  base::Status st = PostPart(env, t, fields, url, bytes, ctx, reply, last);
  // Neither a refused session nor a stopping program is a failed try.
  if (!st.ok() && st.error().kind() != ErrorKind::kRefusedToken && !ctx.Stopping()) ++failures;
  UploadLog()->Info(Sprintf(kUploadLine, name, total, index, size, st.ok() ? std::string("OK") : st.error().message()));
  return st;
}

base::Status work(const Env& env, const TaskPtr& tp, Context& ctx) {
  Task& t = *tp;
  Fd file;
  if (auto st = OpenCacheFile(t.FilePath, t.FileSize, file); !st.ok()) {
    End(env, t, kTaskFailed);
    return st;
  }
  const int64_t total = (t.FileSize + kPartSize - 1) / kPartSize;
  if (t.FileSize <= 0 || FieldOf(t.FormField, "totalPart") != std::to_string(total)) {
    End(env, t, kTaskFailed);
    return Error(Sprintf("task %s: totalPart %s does not fit its %d bytes", t.Path, FieldOf(t.FormField, "totalPart"),
                         t.FileSize));
  }
  auto info = TaskFileInfo(t);
  if (!info.ok()) {
    End(env, t, kTaskFailed);
    return info.error();
  }
  const std::string url = t.ApiUrl.empty() ? platform::GetSettings().upload_url : t.ApiUrl;

  model::UploadResp reply;
  int64_t failures = 0;
  std::string part;
  for (int64_t i = 1; i <= total; ++i) {
    const int64_t offset = (i - 1) * kPartSize;
    const int64_t n = std::min(kPartSize, t.FileSize - offset);
    part.assign(static_cast<size_t>(n), '\0');
    auto got = ReadAt(file.fd, part.data(), n, offset, t.FilePath);
    if (got.ok() && *got != n)
      got = Error(ErrorKind::kLocalIo, Sprintf("read %s: the file ends before its recorded %d bytes", t.FilePath,
                                               t.FileSize));
    if (got.ok() && i == total) {
      char extra;
      auto more = ReadAt(file.fd, &extra, 1, t.FileSize, t.FilePath);
      if (!more.ok() || *more != 0)
        got = Error(ErrorKind::kLocalIo, Sprintf("read %s: the file is longer than its recorded %d bytes",
                                                 t.FilePath, t.FileSize));
    }
    if (!got.ok()) {
      End(env, t, kTaskFailed);
      return got.error();
    }

    base::Status st;
    for (;;) {
      // Every attempt goes with the session as it is now.
      const std::string token = env.token();
      if (auto key = zoapi::CheckTokenKey(token); !key.ok()) {
        st = Error(ErrorKind::kRefusedToken, "no usable access token: " + key.error().message());
      } else {
        st = _postFile(env, t, AttemptFields(t.FormField, i, n, *info, token), url, part, failures, ctx, reply,
                       i == total);
      }
      if (st.ok()) break;
      if (st.error().kind() == ErrorKind::kRefusedToken || ctx.Stopping()) {
        // Not the task's fault: it waits for a worker (and a session) again.
        End(env, t, kTaskWaiting);
        return st;
      }
      if (ctx.Cancelled() || failures >= kMaxFailures) break;
      env.sleep(failures * 5);
      if (ctx.Stopping()) {
        End(env, t, kTaskWaiting);
        return st;
      }
    }
    if (!st.ok()) {
      End(env, t, kTaskFailed);
      return st;
    }
    base::MutexLock lock(&env.queue->mu);
    env.queue->AddProgress(t, n);
  }
  file.Close();

  if (t.Attr) t.Attr->SetUploadedFid(reply.Data.Fid);
  placeAfterUpload(env, tp);
  End(env, t, kTaskDone);
  return base::Ok();
}

void placeAfterUpload(const Env&, const TaskPtr&) {}

namespace {

// The start line's record: every field by name, the shared records by address.
std::string StartLine(const Task& copy, const void* cancel) {
  std::string out = "{";
  bool first = true;
  base::ForEachField<Task>([&](const auto& f) {
    if (!first) out += " ";
    first = false;
    out += std::string(f.name) + ":";
    const auto& v = copy.*(f.member);
    using V = std::remove_cvref_t<decltype(v)>;
    if constexpr (base::IsSharedPtr<V>::value) {
      out += v ? Sprintf("0x%x", reinterpret_cast<uintptr_t>(v.get())) : std::string("<nil>");
    } else {
      out += base::GoRender(v, base::Verb::kPlusV);
    }
  });
  return out + " Cancel:" + (cancel ? Sprintf("0x%x", reinterpret_cast<uintptr_t>(cancel)) : "<nil>") + "}";
}

}  // namespace

void run(const Env& env, std::shared_ptr<Context> ctx) {
  ItemQueue& q = *env.queue;
  TaskPtr t;
  Task copy;
  {
    base::MutexLock lock(&q.mu);
    t = q.Dequeue();
    if (!t) return;
    // The task holds the operation, not the context: the worker owns that.
    std::weak_ptr<Context> weak = ctx;
    q.MarkUploading(*t, [weak] {
      if (auto c = weak.lock()) c->Cancel();
    });
    copy = q.LogCopy(*t);
  }
  UploadLog()->Info(Sprintf("[work] Start task: %s,", StartLine(copy, ctx.get())));
  const int64_t start = env.now();
  base::Status st = work(env, t, *ctx);
  if (!st.ok()) UploadLog()->Error(st.error().message());
  UploadLog()->Info(Sprintf("[work] End task fileName: %s, 上传大小: %dbyte, 耗时: %vs", t->FileName, t->FileSize,
                            env.now() - start));
}

Scheduler::Scheduler(Env env, std::chrono::milliseconds tick) : tick_(tick) {
  if (!env.sleep) {
    // Retry waits end early when the scheduler stops.
    env.sleep = [this](int64_t s) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(s), [this] { return stopping_.load(); });
    };
  }
  env.stopping = &stopping_;
  env_ = env.Completed();
}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (ticker_.joinable() || stopping_) return;
  ticker_ = std::thread([this] { RunTask(); });
}

void Scheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (ticker_.joinable()) ticker_.join();
  Reap(true);
}

void Scheduler::RunTask() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (cv_.wait_for(lock, tick_, [this] { return stopping_.load(); })) break;
    lock.unlock();
    Tick();
    lock.lock();
  }
}

void Scheduler::Tick() {
  Reap(false);
  int64_t ticks;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    ticks_ = ticks_ == INT64_MAX ? 0 : ticks_ + 1;
    ticks = ticks_;
  }
  bool start = false, busy = false;
  {
    base::MutexLock lock(&env_.queue->mu);
    busy = !env_.queue->IsRun(kWorkerLimit);
    start = !busy && env_.queue->Dequeue() != nullptr;
  }
  if (busy) {
    if (ticks % 10 == 0) UploadLog()->Warning(Sprintf("All [%d] go routine is busy.....", kWorkerLimit));
    return;
  }
  if (!start) return;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto ctx = std::make_shared<Context>(&stopping_);
  std::lock_guard<std::mutex> lock(mu_);
  workers_.push_back(Worker{std::thread([env = env_, ctx, finished] {
                              run(env, ctx);
                              finished->store(true);
                            }),
                            finished});
}

void Scheduler::WaitIdle() {
  for (;;) {
    Reap(false);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (workers_.empty()) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Scheduler::Reap(bool all) {
  std::vector<Worker> done;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (all || it->finished->load()) {
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& w : done) w.thread.join();
}

}  // namespace task
