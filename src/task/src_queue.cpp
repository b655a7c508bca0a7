#include "task/src_queue.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/log.h"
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

void PrintError(const base::Error& e) { base::Console("Error " + e.message()); }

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

std::string WriterSrcQueue(Store& store, const Task& t) {
  std::string name = DocName(t.FileName);
  if (name.empty()) return "";
  std::error_code ec;
  // Two files may map to one name (a.txt and a.doc, or one name in two
  // folders): each task keeps a document of its own.
  if (fs::exists(store.DocumentPath(kQueueCollection, name), ec)) {
    auto it = t.FormField.find("uniqueId");
    name += "-" + (it == t.FormField.end() ? std::string("task") : it->second);
    if (fs::exists(store.DocumentPath(kQueueCollection, name), ec)) return "";
  }
  if (!store.Write(kQueueCollection, name, TaskDocument(t)).ok()) return "";
  return name;
}

void RewriteSrcQueue(Store& store, const std::string& doc, const Task& t) {
  if (!doc.empty()) (void)store.Write(kQueueCollection, doc, TaskDocument(t));
}

void DelSrcQueue(Store& store, const std::string& doc) {
  if (doc.empty()) return;
  if (auto st = store.Remove(kQueueCollection, doc); !st.ok()) PrintError(st.error());
}

std::string DocOfFile(const std::string& file) {
  static constexpr std::string_view kExt = ".json";
  if (file.size() <= kExt.size() || file.compare(file.size() - kExt.size(), kExt.size(), kExt) != 0) return "";
  return file.substr(0, file.size() - kExt.size());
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

namespace {

// The names of the documents that listed tasks wrote.
std::set<std::string> ListedDocs(ItemQueue& q) REQUIRES(q.mu) {
  std::set<std::string> docs;
  for (const auto& t : q.Items) {
    q.Held(*t);
    if (!t->doc.empty()) docs.insert(t->doc);
  }
  return docs;
}

}  // namespace

void DropStoredTask(ItemQueue& q, const std::string& path, const std::string& file_name) {
  const std::string base = DocName(file_name);
  if (base.empty()) return;
  auto files = q.store().List(kQueueCollection);
  if (!files.ok()) return;
  const auto listed = ListedDocs(q);
  for (const auto& file : *files) {
    const std::string doc = DocOfFile(file);
    // Only NAME or NAME-<uniqueId> can hold a task of this file name.
    if (doc != base && doc.rfind(base + "-", 0) != 0) continue;
    if (listed.count(doc)) continue;
    auto text = platform::ReadFile(q.store().DocumentPath(kQueueCollection, doc));
    if (!text.ok()) continue;
    auto t = ParseTaskDocument(*text);
    if (!t.ok()) continue;
    t->mu = &q.mu;  // read here, seen by nobody else
    if (q.CurrentPath(*t) != path) continue;
    RemoveCachedFile(t->FilePath);
    DelSrcQueue(q.store(), doc);
  }
}

namespace {

// The stored tasks of earlier runs that no listed task wrote, by document
// name; left-over files that are no document are left out.
std::vector<std::pair<std::string, std::string>> UnlistedDocuments(ItemQueue& q, bool* any_listed)
    REQUIRES(q.mu) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto listed = ListedDocs(q);
  if (any_listed) *any_listed = !listed.empty();
  auto docs = q.store().ReadNamed(kQueueCollection);
  if (!docs.ok()) return out;
  for (auto& d : *docs) {
    std::string doc = DocOfFile(d.file);
    if (!doc.empty() && !listed.count(doc)) out.emplace_back(std::move(doc), std::move(d.text));
  }
  return out;
}

}  // namespace

void ClearSrcQueue(ItemQueue& q) {
  base::MutexLock lock(&q.mu);
  q.DropHeld();
  bool any_listed = false;
  for (const auto& [doc, text] : UnlistedDocuments(q, &any_listed)) {
    if (auto t = ParseTaskDocument(text); t.ok()) RemoveCachedFile(t->FilePath);
    DelSrcQueue(q.store(), doc);
  }
  // Nothing of this run is stored: the folder goes, left-over files with it.
  if (!any_listed) q.store().Drop(kQueueCollection);
}

namespace {

// Lists the stored tasks no listed task wrote, held or free to start.
void ListStored(ItemQueue& q, bool held) REQUIRES(q.mu) {
  for (const auto& [doc, text] : UnlistedDocuments(q, nullptr)) {
    auto t = ParseTaskDocument(text);
    if (!t.ok()) continue;
    auto task = std::make_shared<Task>(std::move(*t));
    task->mu = &q.mu;
    q.Held(*task);
    task->doc = doc;
    task->earlier = true;
    task->held = held;
    if (!task->Attr) task->Attr = std::make_shared<BzAttr>();
    q.Enqueue(task);
  }
}

}  // namespace

void HoldStoredTasks(ItemQueue& q) {
  base::MutexLock lock(&q.mu);
  ListStored(q, true);
}

void SetQueue(ItemQueue& q) {
  base::MutexLock lock(&q.mu);
  ListStored(q, false);
  q.ResumeHeld();
}

void SetQueue() { SetQueue(Queue()); }

}  // namespace task
