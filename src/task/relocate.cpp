#include "task/relocate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "platform/paths.h"
#include "task/conflicts.h"
#include "task/src_queue.h"

namespace task {

namespace fs = std::filesystem;

namespace {

bool IsLog(const std::string& name) { return name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0; }

bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// The regular files directly in `dir` (no links, no folders), by name.
std::vector<std::string> RegularFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path().filename().string());
  }
  return out;
}

void Move(const std::string& from, const std::string& to, int& count, Moved& moved) {
  if (auto st = platform::MoveFile(from, to); st.ok()) {
    ++count;
  } else {
    moved.problems.push_back(st.error().message());
  }
}

// A log whose name is taken in the new folder (this version wrote there
// already) keeps its lines beside it as NAME.old.log.
void MoveLogs(const Places& p, Moved& moved) {
  for (const std::string& name : RegularFiles(p.zofs)) {
    if (!IsLog(name)) continue;
    std::string to = p.logs + name;
    if (Exists(to)) to = p.logs + name.substr(0, name.size() - 4) + ".old.log";
    if (Exists(to)) continue;
    Move(p.zofs + name, to, moved.logs, moved);
  }
}

void MoveWrittenFiles(const Places& p, Moved& moved) {
  for (const std::string& name : RegularFiles(p.zofs)) {
    if (IsLog(name)) continue;
    Move(p.zofs + name, p.files + name, moved.files, moved);
  }
}

void MoveCollection(const Places& p, const std::string& collection, Moved& moved) {
  const std::string from = p.old_store + "/" + collection + "/";
  const std::string to = p.store + "/" + collection + "/";
  std::vector<std::string> docs = RegularFiles(from);
  if (docs.empty()) return;
  if (!platform::MakeDirs(to, 0700)) {
    moved.problems.push_back("mkdir " + to + ": cannot make the folder");
    return;
  }
  for (const std::string& name : docs) Move(from + name, to + name, moved.documents, moved);
  ::rmdir(from.c_str());  // only when it is empty
}

// A queued document names its written file by its old path: point it at the
// file's new place once the file is there (and no longer at the old one).
void RepointDocuments(const Places& p, Moved& moved) {
  const std::string dir = p.store + "/" + kQueueCollection + "/";
  for (const std::string& name : RegularFiles(dir)) {
    if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    auto text = platform::ReadFile(dir + name);
    if (!text.ok()) continue;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("filePath") || !doc["filePath"].is_string()) continue;
    const std::string old_path = doc["filePath"].get<std::string>();
    if (old_path.rfind(p.zofs, 0) != 0) continue;
    const std::string new_path = p.files + old_path.substr(p.zofs.size());
    if (Exists(old_path) || !Exists(new_path)) continue;
    doc["filePath"] = new_path;
    if (auto st = platform::WriteFileAtomic(dir + name, doc.dump(1, '\t')); !st.ok()) {
      moved.problems.push_back(st.error().message());
    }
  }
}

}  // namespace

Moved MoveOldFiles(const Places& p) {
  Moved moved;
  const bool zofs = !p.zofs.empty() && fs::is_directory(p.zofs) && p.zofs != p.logs && p.zofs != p.files;
  const bool store = !p.old_store.empty() && fs::is_directory(p.old_store) && p.old_store != p.store;
  if (zofs || store) {
    if (!platform::MakeDirs(p.logs, 0700) || !platform::MakeDirs(p.files, 0700) ||
        !platform::MakeDirs(p.store, 0700)) {
      moved.problems.push_back("mkdir " + p.logs + ": cannot make the state folder; nothing was moved");
      return moved;
    }
  }
  if (zofs) {
    MoveLogs(p, moved);
    MoveWrittenFiles(p, moved);
  }
  if (store) {
    MoveCollection(p, kQueueCollection, moved);
    MoveCollection(p, kConflictCollection, moved);
  }
  // Also when the old folders are gone: a start cut short after the files
  // moved left documents that still name the old place.
  if (!p.zofs.empty()) RepointDocuments(p, moved);
  if (zofs) ::rmdir(p.zofs.c_str());  // only when it is empty
  return moved;
}

Moved MoveOldFilesHere() {
  Places p;
  p.zofs = platform::LegacyZofsDir();
  p.old_store = platform::LegacyQueueStoreDir();
  p.logs = platform::LogDir();
  p.files = platform::WriteCacheDir();
  p.store = platform::QueueStoreDir();
  return MoveOldFiles(p);
}

}  // namespace task
