#include "task/item_queue.h"

#include <algorithm>
#include <cassert>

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
  (void)Queue();
  (void)UploadLog();
}

}  // namespace task
