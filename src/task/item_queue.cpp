#include "task/item_queue.h"

#include <algorithm>
#include <cassert>

#include "platform/paths.h"
#include "task/src_queue.h"
#include "task/store.h"
#include "task/upload_log.h"
#include "wire/envelope.h"

namespace task {

std::vector<TaskPtr>::iterator ItemQueue::Find(const std::string& path) {
  return std::find_if(Items.begin(), Items.end(), [&](const TaskPtr& t) { return t->Path == path; });
}

TaskPtr ItemQueue::NewTask() const {
  auto t = std::make_shared<Task>();
  t->mu = const_cast<base::Mutex*>(&mu);
  return t;
}

void ItemQueue::Held(const Task& t) const {
  assert(t.mu == &mu && "a task of another queue");
  (void)t;
}

int64_t ItemQueue::StatusOf(const Task& t) const {
  Held(t);
  return t.Status;
}

void ItemQueue::SetStatus(Task& t, int64_t status) {
  Held(t);
  t.Status = status;
}

std::vector<Task> ItemQueue::Unfinished() const {
  std::vector<Task> out;
  for (const auto& t : Items) {
    Held(*t);
    if (t->Status != kTaskWaiting && t->Status != kTaskUploading) continue;
    out.push_back(Task{.FileName = t->FileName, .FileSize = t->FileSize, .Path = t->Path, .UpSize = t->UpSize,
                       .Status = t->Status});
  }
  return out;
}

void ItemQueue::New() { Items.clear(); }

void ItemQueue::Enqueue(TaskPtr t) {
  // Read from a document, or made before this queue: from now on its guarded
  // fields are ours. No other thread has seen it yet.
  if (t->mu == nullptr) t->mu = &mu;
  Held(*t);
  if (!Exists(t->Path)) Items.push_back(t);
  WriterSrcQueue(store_, *t);
}

bool ItemQueue::Exists(const std::string& path) const {
  return std::any_of(Items.begin(), Items.end(), [&](const TaskPtr& t) { return t->Path == path; });
}

TaskPtr ItemQueue::Dequeue() const {
  for (const auto& t : Items) {
    Held(*t);
    if (t->Status == kTaskWaiting) return t;
  }
  return nullptr;
}

bool ItemQueue::IsRun(int64_t limit) const {
  int64_t running = 0;
  for (const auto& t : Items) {
    Held(*t);
    if (t->Status == kTaskUploading) ++running;
  }
  return running < limit;
}

void ItemQueue::Delete(const std::string& path) {
  auto it = Find(path);
  if (it == Items.end()) return;
  TaskPtr t = *it;
  Items.erase(it);
  DelSrcQueue(store_, t->FileName);
}

void ItemQueue::UpdateStatus(const std::string& path) {
  auto it = Find(path);
  if (it == Items.end()) return;
  TaskPtr t = *it;
  Held(*t);
  DelSrcQueue(store_, t->FileName);
  if (t->Status == kTaskUploading) {
    // The worker sees the cancellation, ends the task and unlists it.
    t->Status = kTaskCancelled;
    if (t->Cancel) t->Cancel();
    return;
  }
  Items.erase(it);
}

void ItemQueue::Supersede(const std::string& path, const std::string& file_name) {
  auto it = Find(path);
  if (it != Items.end()) {
    TaskPtr t = *it;
    Held(*t);
    if (t->Status == kTaskUploading) {
      UpdateStatus(path);  // cancelled: its worker removes the file it sends
      return;
    }
    Items.erase(it);
    DropStoredTask(store_, path, t->FileName);
    RemoveCachedFile(t->FilePath);
    return;
  }
  // Not listed: a failed upload of this path may have left its document.
  DropStoredTask(store_, path, file_name);
}

void ItemQueue::ReName(const std::string& path, const std::string& new_name, const std::string& parent_id,
                       const std::string& access_token) {
  auto it = Find(path);
  if (it == Items.end()) return;
  Task& t = **it;
  Held(t);
  t.ReName = new_name;
  t.ParentId = parent_id;
  t.AccessToken = access_token;
  t.ClientId = zoapi::kClientId;
  t.IsDir = 1;
}

void ItemQueue::Move(const std::string& src_path, const std::string& dst_path, const std::string& src_dir_id,
                     const std::string& dst_dir_id, const std::vector<std::string>& dir_list,
                     const std::vector<std::string>& file_list, const std::string& access_token) {
  auto it = Find(src_path);
  if (it == Items.end()) return;
  Task& t = **it;
  Held(t);
  t.MovePath = dst_path;
  t.ParentId = src_dir_id;
  t.TargetDirId = dst_dir_id;
  t.DirList = dir_list;
  t.FileList = file_list;
  t.AccessToken = access_token;
  t.ClientId = zoapi::kClientId;
}

void ItemQueue::MarkUploading(Task& t, std::function<void()> cancel) {
  Held(t);
  t.Status = kTaskUploading;
  t.Ratio = "0%";
  t.Speed = "0k/s";
  t.UpSize = 0;
  t.Cancel = std::move(cancel);
}

void ItemQueue::SetSpeed(Task& t, std::string speed) {
  Held(t);
  t.Speed = std::move(speed);
}

void ItemQueue::AddProgress(Task& t, int64_t n) {
  Held(t);
  t.UpSize += n;
  t.Ratio = std::to_string(t.FileSize > 0 ? t.UpSize * 100 / t.FileSize : 0) + "%";
}

Task ItemQueue::LogCopy(const Task& t) const {
  Held(t);
  Task copy = t;
  Held(copy);
  copy.AccessToken.clear();
  if (auto it = copy.FormField.find("accessToken"); it != copy.FormField.end()) it->second.clear();
  return copy;
}

int64_t ItemQueue::EndUpload(Task& t, int64_t status) {
  Held(t);
  auto it = std::find_if(Items.begin(), Items.end(), [&](const TaskPtr& p) { return p.get() == &t; });
  const bool listed = it != Items.end();
  t.Cancel = nullptr;  // releases the worker's context
  if (t.Status == kTaskCancelled || !listed) {
    t.Status = status == kTaskDone ? kTaskDone : kTaskCancelled;
    if (listed) Items.erase(it);
    return t.Status;
  }
  t.Status = status;
  if (status == kTaskDone || status == kTaskFailed) {
    Items.erase(it);
    if (status == kTaskDone) DelSrcQueue(store_, t.FileName);
  }
  return t.Status;
}

int64_t ItemQueue::GetTaskSize() const {
  auto docs = store_.ReadAll(kQueueCollection);
  return docs.ok() ? static_cast<int64_t>(docs->size()) : 0;
}

void ItemQueue::Clear() { ClearSrcQueue(*this); }

ItemQueue& Queue() {
  // Never destroyed: workers and handlers may still use it while the process ends.
  static ItemQueue* q = new ItemQueue(SrcDb());
  return *q;
}

void Init() {
  // The logs live in the .zofs folder: made now, so that a run's first lines
  // are not lost before the first mount.
  (void)platform::MakeDirs(platform::ZofsDir(), 0700);
  (void)Queue();
  (void)UploadLog();
}

}  // namespace task
