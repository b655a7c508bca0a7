/*
 * Maps collection and document names to paths under one root and does the file work there. Names
 * that could lead elsewhere are refused before the disk is touched; Write, Remove and Drop then
 * hold the collection's lock while they change it. Reading is built in layers: List gives sorted
 * file names, ReadNamed loads them, and ReadAll keeps just the texts. Write makes missing folders
 * itself, so it does not depend on an earlier Open.
 */
#include "task/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/gofmt.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace task {

namespace fs = std::filesystem;

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kDocMode = 0600;

// A name that stays one entry inside its folder: no separator, not "." or "..".
bool IsPlainEntry(const std::string& s) {
  // The NUL test matters because system calls take C strings: a path would end at the NUL and name
  // another file than the one checked.
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

base::Error CollectionError(const std::string& collection) {
  return base::Error(base::Sprintf("Invalid collection name %q", collection));
}

}  // namespace

Store::Store(std::string root) : root_(std::move(root)) {}

std::string Store::CollectionDir(const std::string& collection) const { return root_ + "/" + collection; }

// Checks neither name; Write and Remove test both before they use the path.
std::string Store::DocumentPath(const std::string& collection, const std::string& name) const {
  return CollectionDir(collection) + "/" + name + ".json";
}

base::Status Store::Open() {
  if (platform::MakeDirs(root_, kDirMode)) return base::Ok();
  // strerror(0) would describe a success, so an unset errno is reported as a general I/O error.
  return base::Error(base::ErrorKind::kLocalIo, "mkdir " + root_ + ": " + std::strerror(errno ? errno : EIO));
}

// The pointer stays good for the store's lifetime, since entries are never erased, not even by
// Drop. locks_mu_ is released on return, before the caller locks the result, so slow work in one
// collection does not hold up another.
base::Mutex* Store::CollectionLock(const std::string& collection) {
  base::MutexLock lock(&locks_mu_);
  auto& mu = locks_[collection];
  if (!mu) mu = std::make_unique<base::Mutex>();
  return mu.get();
}

base::Status Store::Write(const std::string& collection, const std::string& name, const std::string& text) {
  if (!IsPlainEntry(collection)) return CollectionError(collection);
  // "." and ".." pass as document names: the suffix turns ".." into "...json", an ordinary file.
  if (name.empty()) return base::Error("Missing resource - unable to save record (no name)!");
  // The document must land inside its collection folder.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
    return base::Error(base::Sprintf("Invalid record name %q", name));

  // Held from making the folder to the rename, so Drop cannot remove the folder in between and two
  // writers of one name do not share its .tmp file.
  base::MutexLock lock(CollectionLock(collection));
  const std::string dir = CollectionDir(collection);
  if (!platform::MakeDirs(dir, kDirMode))
    return base::Error(base::ErrorKind::kLocalIo, "mkdir " + dir + ": " + std::strerror(errno ? errno : EIO));
  // Writes NAME.json.tmp beside the document and renames it into place.
  return platform::WriteFileAtomic(DocumentPath(collection, name), text, kDocMode);
}

base::Status Store::Remove(const std::string& collection, const std::string& name) {
  if (!IsPlainEntry(collection)) return CollectionError(collection);
  const std::string dir = CollectionDir(collection);
  base::Error not_found(base::Sprintf("Unable to find file or directory named %v\n", collection + "/" + name));
  // An empty or dot name would make the bare lookup hit the collection folder
  // itself (or its parent), and a separator would leave it: such a name can
  // only be the document NAME.json.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos) return not_found;

  base::MutexLock lock(CollectionLock(collection));
  std::error_code ec;
  std::string found;
  // The bare entry wins over the document: with both a folder "d" and "d.json" present, "d" means
  // the folder. symlink_status also finds a link whose target is missing.
  if (IsPlainEntry(name) && fs::exists(fs::symlink_status(dir + "/" + name, ec))) {
    found = dir + "/" + name;
  } else if (fs::exists(fs::symlink_status(DocumentPath(collection, name), ec))) {
    found = DocumentPath(collection, name);
  } else {
    return not_found;
  }
  // A link counts as a file: remove_all would drop only the link anyway.
  if (fs::is_directory(fs::symlink_status(found, ec))) {
    fs::remove_all(found, ec);
    if (ec) return base::Error(base::ErrorKind::kLocalIo, "remove " + found + ": " + ec.message());
    return base::Ok();
  }
  const std::string doc = DocumentPath(collection, name);
  if (!fs::remove(doc, ec)) {
    // fs::remove answers false without an error when nothing was there, so a cause is filled in
    // for the message.
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return base::Error(base::ErrorKind::kLocalIo, "remove " + doc + ": " + ec.message());
  }
  return base::Ok();
}

base::Result<std::vector<std::string>> Store::List(const std::string& collection) const {
  if (!IsPlainEntry(collection)) return CollectionError(collection);
  const std::string dir = CollectionDir(collection);
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Kept apart from ec so that a failed type query does not end the listing; such an entry is
    // listed as a file.
    std::error_code type_ec;
    // Sub-folders are not documents.
    if (it->is_directory(type_ec)) continue;
    names.push_back(it->path().filename().string());
  }
  if (ec) return base::Error(base::ErrorKind::kLocalIo, "open " + dir + ": " + ec.message());
  std::sort(names.begin(), names.end());  // byte order of std::string
  return names;
}

base::Result<std::vector<Store::Document>> Store::ReadNamed(const std::string& collection) const {
  auto names = List(collection);
  if (!names.ok()) return names.error();
  const std::string dir = CollectionDir(collection);
  std::vector<Document> docs;
  docs.reserve(names->size());
  for (const auto& n : *names) {
    auto text = platform::ReadFile(dir + "/" + n);
    if (!text.ok()) {
      // Removed since the listing (reads take no lock): it is no longer there to read.
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(dir + "/" + n, ec))) continue;
      // A file that is still there but cannot be read fails the whole call, so the caller never
      // takes a partial list for a complete one.
      return text.error();
    }
    docs.push_back(Document{n, std::move(*text)});
  }
  return docs;
}

base::Result<std::vector<std::string>> Store::ReadAll(const std::string& collection) const {
  auto named = ReadNamed(collection);
  if (!named.ok()) return named.error();
  std::vector<std::string> docs;
  docs.reserve(named->size());
  for (auto& d : *named) docs.push_back(std::move(d.text));
  return docs;
}

void Store::Drop(const std::string& collection) {
  // Essential before remove_all: an empty name would give the root folder itself, and ".." its
  // parent.
  if (!IsPlainEntry(collection)) return;
  base::MutexLock lock(CollectionLock(collection));
  std::error_code ec;
  fs::remove_all(CollectionDir(collection), ec);
}

}  // namespace task
