// The upload workers: a scheduler that starts a worker as soon as a task waits
// and fewer uploads run than the worker setting allows (three by default), and
// looks again once a second; a worker takes the first waiting task, sends its
// cached file in 8 MiB parts, each one multipart POST to the task's upload
// address, and then takes the next waiting task, until none is left.
//
// A part counts only when the upload host said so (HTTP 200, code "0000", a
// fid for the last part). A task whose tries run out, or whose file cannot be
// read, ends failed (6) with its file and document kept, so it can be listed
// again; only done (4) and cancelled (5) tasks lose them. A failure that may
// go away is tried again by itself after a growing wait (task/retry.h), which
// holds no worker: the scheduler's rounds put it back to waiting when due. A
// refused token puts the task back to waiting without counting a try.
//
// The task-list lock (ItemQueue::mu) is taken only inside the queue's methods
// that read or change the task's fields, and is never held while a part is
// sent or a retry waits.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"
#include "task/item_queue.h"
#include "task/records.h"
#include "wire/model.h"

namespace task {

inline constexpr int64_t kPartSize = 8388608;
inline constexpr int64_t kMaxFailures = 3;
inline constexpr long kPartTimeoutMs = 120 * 1000;

// A byte count as text: "1023.00B", "1.50KB", … "1.00EB" (2^50 is labelled EB).
std::string formatFileSize(int64_t v);

// A worker's cancellable context. Cancel is the task's cancel operation
// (Forget and Supersede call it under the task-list lock, so it only sets a flag);
// `stopping` is the scheduler's stop flag.
class Context {
 public:
  explicit Context(const std::atomic<bool>* stopping = nullptr, const std::atomic<bool>* draining = nullptr)
      : stopping_(stopping), draining_(draining) {}
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }
  bool Stopping() const { return stopping_ && stopping_->load(); }
  // The scheduler is about to stop: no new part starts (the task waits
  // again), while a part on its way and the placement after the last one
  // may still finish.
  bool Draining() const { return draining_ && draining_->load(); }
  // Every later request gives up, and so does the one in flight, except a
  // file's last part when cancelled (not stopping): the service may already
  // have made the file, and only the reply tells which.
  bool Done() const { return Cancelled() || Stopping(); }

 private:
  std::atomic<bool> cancelled_{false};
  const std::atomic<bool>* stopping_;
  const std::atomic<bool>* draining_;
};

// What the workers take from the rest of the program.
struct Env {
  ItemQueue* queue = nullptr;                // the process's queue when null
  std::function<std::string()> token;        // the service client's current access token
  std::function<void(int64_t)> sleep;        // a retry wait of this many seconds
  std::function<int64_t()> now;              // whole seconds since 1970
  const std::atomic<bool>* stopping = nullptr;
  int64_t workers = 0;                       // uploads at once; 0: the setting

  // Fills what is left empty with the real thing (token: none).
  Env Completed() const;
};

// A form field's value; empty when the task has no such field.
inline std::string FieldOf(const std::map<std::string, std::string>& fields, const char* key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

// The nine form fields of one attempt: the task's fields with this part's
// "partSize" and "partIndex", and "accessToken"/"fileInfo" for `token`.
// `file_info` is the upload's FileInfo JSON in the clear.
std::map<std::string, std::string> AttemptFields(const std::map<std::string, std::string>& task_fields,
                                                 int64_t part_index, int64_t part_size,
                                                 const std::string& file_info, const std::string& token);

// The FileInfo JSON of a task: its "fileInfo" field decrypted with the key of
// the token it was made with (its "accessToken" field).
base::Result<std::string> TaskFileInfo(const Task& t);

// The multipart body of one part, sent as MultipartHead, the part's bytes and
// MultipartTail: the "file" part (named by `file_name`, backslash and double
// quote escaped) first, then one part per field, then the closing boundary.
std::string MultipartHead(const std::string& boundary, const std::string& file_name);
std::string MultipartTail(const std::string& boundary, const std::map<std::string, std::string>& fields);
// 60 random lower-case hexadecimal digits; empty when the random source fails.
// 240 random bits do not occur in a part's bytes but by a chance too small to
// weigh, so the bytes are not searched for them.
std::string NewBoundary();

// One part's bytes: `size` bytes at `offset` of the open cached file `fd`,
// read while the request sends them (`path` names it in errors).
struct PartSource {
  int fd = -1;
  int64_t offset = 0;
  int64_t size = 0;
  std::string path;
};

// Judges one reply. `status` is the HTTP status, `body` the reply body; `last`
// asks for a fid. Success fills `reply`; a refused token is kRefusedToken.
base::Status CheckPartReply(long status, const std::string& body, bool last, model::UploadResp& reply);

// One attempt to upload one part of `t` to `url` with `fields`. A failure adds
// one to `failures`, unless the token was refused or the scheduler stops. A
// part that cannot be read as long as it is fails with kLocalIo.
base::Status _postFile(const Env& env, Task& t, const std::map<std::string, std::string>& fields,
                       const std::string& url, const PartSource& part, int64_t& failures, Context& ctx,
                       model::UploadResp& reply, bool last);

// Uploads one taken task (uploading), places it (placement.h) and ends it
// (ItemQueue::EndUpload). A task whose content was uploaded by an earlier run
// (UploadedFid) is only placed.
base::Status work(const Env& env, const TaskPtr& t, Context& ctx);

// One run of a worker: takes the first waiting task, marks it uploading and
// runs work. Returns at once, false, when no task waits; otherwise true unless
// the task was sent back to waiting (a refused session, a stop), which another
// round takes up.
bool run(const Env& env, std::shared_ptr<Context> ctx);

// The scheduler (RunTask): one thread that starts worker threads when the
// queue says a task may start (Subscribe) and on a round every `tick`, and
// owns them. A worker thread runs tasks one after another while one waits,
// so at most env.workers uploads run and none waits for a round while a
// worker is free. The program starts it once and never stops it; tests stop
// it, which ends the rounds, interrupts part requests and retry waits (their
// tasks wait again) and joins every thread.
class Scheduler {
 public:
  explicit Scheduler(Env env, std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  void Start();
  void Stop();
  // Stops at a safe point, for the program's end: no task or part starts
  // any more, the parts on their way (and a placement after a last part)
  // may finish for up to `limit`, then Stop cuts off what still runs. Tasks
  // not finished wait in the queue for the next start.
  void Drain(std::chrono::milliseconds limit);

  // One round: failed tasks whose next try is due wait again (RetryDue);
  // starts workers while fewer than env.workers tasks upload and tasks wait;
  // when all slots are taken, warns on every tenth round.
  void Tick();
  // Waits until no worker runs (tests).
  void WaitIdle();

 private:
  void RunTask();
  // Starts as many workers as there are free slots and tasks to take.
  void Fill();
  void Reap(bool all);
  void Wake();

  Env env_;
  const std::chrono::milliseconds tick_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> draining_{false};
  std::mutex mu_;  // guards the members below; taken alone, or inside the task-list lock (Wake)
  std::condition_variable cv_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  std::vector<Worker> workers_;
  int64_t ticks_ = 0;
  bool woken_ = false;        // the queue said a task may start
  int64_t subscription_ = 0;  // with the queue, while started
  int back_ = -1;  // with the connectivity record, while started
  std::thread ticker_;
};

}  // namespace task
