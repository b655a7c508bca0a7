#include "task/src_queue.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <filesystem>
#include <iostream>
#include <system_error>

#include "base/thread_annotations.h"
#include "conf/web_cnf.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "task/item_queue.h"
#include "task/upload_log.h"

namespace task {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTokenKey = "accessToken";

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

void PrintError(const base::Error& e) { std::cout << "Error " << e.message() << std::endl; }

bool IsUnder(const fs::path& root, const fs::path& p) {
  auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
  return r == root.end();
}


}  // namespace

// The cached file of a stored task, made absolute and normalised, when it lies
// inside the .zofs folder, else empty. The folder holding it is resolved
// through its links, so neither ".." nor a linked folder leads outside; a link
// as the last element is itself the thing removed.
fs::path CacheFileInside(const std::string& file_path) {
  if (file_path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(file_path, ec);
  if (ec) return {};
  p = p.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names the folder dir

  std::string zofs = platform::ZofsDir();
  while (zofs.size() > 1 && zofs.back() == '/') zofs.pop_back();
  fs::path root = fs::weakly_canonical(fs::absolute(zofs, ec), ec);
  if (ec) return {};
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec || !IsUnder(root, parent)) return {};
  return p;
}

Store& SrcDb() {
  // Never destroyed: the queue refers to it for the life of the process.
  static Store* store = NewSrcDb(platform::QueueStoreDir()).release();
  return *store;
}

std::unique_ptr<Store> NewSrcDb(const std::string& root) {
  auto store = std::make_unique<Store>(root);
  if (auto st = store->Open(); !st.ok()) PrintError(st.error());
  return store;
}

std::string DocName(const std::string& file_name) {
  for (size_t i = file_name.size(); i > 0; --i) {
    char c = file_name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return file_name.substr(0, i - 1);
  }
  return file_name;
}

std::string TaskDocument(const Task& t) {
  // The token is taken from the record's JSON form: the record itself may be
  // shared, and its token guarded.
  model::Json j = model::ToJson(t);
  if (j.contains(kTokenKey)) j[kTokenKey] = conf::ProtectToken(j[kTokenKey].get<std::string>());
  if (auto it = t.FormField.find(kTokenKey); it != t.FormField.end())
    j["formField"][kTokenKey] = conf::ProtectToken(it->second);
  return j.dump(1, '\t', false, model::Json::error_handler_t::replace);
}

base::Result<Task> ParseTaskDocument(const std::string& text) {
  auto j = model::Parse(text);
  if (!j.ok()) return j.error();
  // Members are read without regard to case, the exact name first.
  if (j->is_object()) {
    for (auto& [name, value] : j->items()) {
      if (value.is_string() && EqualFoldAscii(name, kTokenKey) && (name == kTokenKey || !j->contains(kTokenKey)))
        value = conf::UnprotectToken(value.get<std::string>());
    }
  }
  Task t;
  if (auto st = model::FromJson(*j, t); !st.ok()) return st.error();
  if (auto it = t.FormField.find(kTokenKey); it != t.FormField.end()) it->second = conf::UnprotectToken(it->second);
  return t;
}

void WriterSrcQueue(Store& store, const Task& t) {
  const std::string name = DocName(t.FileName);
  std::error_code ec;
  // A document of this name stays as it is, whichever task wrote it.
  if (fs::exists(store.DocumentPath(kQueueCollection, name), ec)) return;
  (void)store.Write(kQueueCollection, name, TaskDocument(t));
}

void DelSrcQueue(Store& store, const std::string& file_name) {
  if (auto st = store.Remove(kQueueCollection, DocName(file_name)); !st.ok()) PrintError(st.error());
}

base::Status RemoveCacheFile(const std::string& file_path) {
  if (file_path.empty()) return base::Ok();
  fs::path p = CacheFileInside(file_path);
  if (p.empty()) return base::Error(base::ErrorKind::kRefused, "not a cache file of the drive");
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Error(base::ErrorKind::kLocalIo, ec.message());
  return base::Ok();
}

void RemoveCachedFile(const std::string& file_path) {
  // A failure to remove is ignored; a path outside the folder is said.
  if (auto st = RemoveCacheFile(file_path); !st.ok() && st.error().kind() == base::ErrorKind::kRefused)
    logit("keep %s: %s", file_path, st.error().message());
}

void DropStoredTask(Store& store, const std::string& path, const std::string& file_name) {
  auto text = platform::ReadFile(store.DocumentPath(kQueueCollection, DocName(file_name)));
  if (!text.ok()) return;
  auto t = ParseTaskDocument(*text);
  if (!t.ok() || t->Path != path) return;
  RemoveCachedFile(t->FilePath);
  DelSrcQueue(store, file_name);
}

void ClearSrcQueue(ItemQueue& q) {
  auto docs = q.store().ReadAll(kQueueCollection);
  if (!docs.ok()) return;
  for (const auto& text : *docs) {
    auto t = ParseTaskDocument(text);
    if (!t.ok()) continue;
    RemoveCachedFile(t->FilePath);
    base::MutexLock lock(&q.mu);
    q.Delete(t->Path);
  }
  q.store().Drop(kQueueCollection);
}

void SetQueue(ItemQueue& q) {
  auto docs = q.store().ReadAll(kQueueCollection);
  if (!docs.ok()) return;
  for (const auto& text : *docs) {
    auto t = ParseTaskDocument(text);
    if (!t.ok()) continue;
    auto task = std::make_shared<Task>(std::move(*t));
    base::MutexLock lock(&q.mu);
    // Documents are written once, waiting, and outlive a failed or interrupted
    // upload: listed again, such a task starts over.
    q.Enqueue(task);
  }
}

void SetQueue() { SetQueue(Queue()); }

}  // namespace task
