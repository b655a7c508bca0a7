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

namespace {

// `p`'s folder resolved through its links lies inside `folder`.
bool FolderHolds(std::string folder, const fs::path& p) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (folder.empty()) return false;
  std::error_code ec;
  fs::path root = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  return !ec && IsUnder(root, parent);
}

}  // namespace

// The cached file of a stored task, made absolute and normalised, when it lies
// inside the write-cache folder (or the one an older version used, whose files
// a move at start may have left), else empty. The folder holding it is
// resolved through its links, so neither ".." nor a linked folder leads
// outside; a link as the last element is itself the thing removed.
fs::path CacheFileInside(const std::string& file_path) {
  if (file_path.empty()) return {};
  std::error_code ec;
  fs::path p = fs::absolute(file_path, ec);
  if (ec) return {};
  p = p.lexically_normal();
  if (!p.has_filename()) p = p.parent_path();  // "dir/" names the folder dir

  if (FolderHolds(platform::WriteCacheDir(), p) || FolderHolds(platform::LegacyZofsDir(), p)) return p;
  return {};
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

base::Status TryRemoveCacheFile(const std::string& file_path) {
  if (file_path.empty()) return base::Ok();
  fs::path p = CacheFileInside(file_path);
  if (p.empty()) return base::Error(base::ErrorKind::kRefused, "not a cache file of the drive");
  std::error_code ec;
  fs::remove_all(p, ec);
  if (ec) return base::Error(base::ErrorKind::kLocalIo, ec.message());
  return base::Ok();
}

void CleanUpCacheFile(const std::string& file_path) {
  // A failure to remove is ignored; a path outside the folder is said.
  if (auto st = TryRemoveCacheFile(file_path); !st.ok() && st.error().kind() == base::ErrorKind::kRefused)
    logit("keep %s: %s", file_path, st.error().message());
}

void DropStoredTask(ItemQueue& q, const std::string& path, const std::string& file_name) {
  const std::string base = DocName(file_name);
  if (base.empty()) return;
  auto files = q.store().List(kQueueCollection);
  if (!files.ok()) return;
  const auto listed = q.ListedDocs();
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
    CleanUpCacheFile(t->FilePath);
    DelSrcQueue(q.store(), doc);
  }
}

namespace {

// The stored tasks of earlier runs that no listed task wrote, by document
// name; left-over files that are no document are left out.
std::vector<std::pair<std::string, std::string>> UnlistedDocuments(Store& store,
                                                                   const std::set<std::string>& listed) {
  std::vector<std::pair<std::string, std::string>> out;
  auto docs = store.ReadNamed(kQueueCollection);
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
  const auto listed = q.ListedDocs();
  const bool any_listed = !listed.empty();
  for (const auto& [doc, text] : UnlistedDocuments(q.store(), listed)) {
    if (auto t = ParseTaskDocument(text); t.ok()) CleanUpCacheFile(t->FilePath);
    DelSrcQueue(q.store(), doc);
  }
  // Nothing of this run is stored: the folder goes, left-over files with it.
  if (!any_listed) q.store().Drop(kQueueCollection);
}

namespace {

// The stored tasks no listed task wrote (`listed`), read, by document name.
std::vector<std::pair<std::string, Task>> StoredTasks(Store& store, const std::set<std::string>& listed) {
  std::vector<std::pair<std::string, Task>> out;
  for (auto& [doc, text] : UnlistedDocuments(store, listed)) {
    auto t = ParseTaskDocument(text);
    if (t.ok()) out.emplace_back(std::move(doc), std::move(*t));
  }
  return out;
}

}  // namespace

void HoldStoredTasks(ItemQueue& q) {
  base::MutexLock lock(&q.mu);
  for (auto& [doc, t] : StoredTasks(q.store(), q.ListedDocs())) q.ListStored(std::move(t), doc, true);
}

void SetQueue(ItemQueue& q) {
  base::MutexLock lock(&q.mu);
  for (auto& [doc, t] : StoredTasks(q.store(), q.ListedDocs())) q.ListStored(std::move(t), doc, false);
  q.ResumeHeld();
}

void SetQueue() { SetQueue(Queue()); }

}  // namespace task
