// The document store: named JSON documents grouped in collections, one folder
// per collection under the store's root, one file NAME.json per document.
//
// A document is written whole to NAME.json.tmp and renamed into place, so a
// reader finds either no document or a complete one. Writes and removals in a
// collection are serialised by that collection's lock; reading takes none.
// Folders are made 0700 and documents 0600: they hold the user's session data.
//
// Lock order: the store's locks are the innermost; nothing is taken while one
// is held.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace task {

class Store {
 public:
  explicit Store(std::string root);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }
  std::string CollectionDir(const std::string& collection) const;
  // The path of document `name` in `collection` (whether it exists or not).
  std::string DocumentPath(const std::string& collection, const std::string& name) const;

  // Makes the root folder and its parents.
  base::Status Open();

  // Writes `text` as document `name`, making the collection's folders first.
  // An empty name is refused with "Missing resource - unable to save record (no name)!".
  base::Status Write(const std::string& collection, const std::string& name, const std::string& text)
      EXCLUDES(locks_mu_);

  // Removes the entry `name` (a folder, with its contents) or else the document
  // NAME.json. Neither there: "Unable to find file or directory named %v\n"
  // with collection/name.
  base::Status Remove(const std::string& collection, const std::string& name) EXCLUDES(locks_mu_);

  // Every file of the collection's folder, whatever its name (left-over .tmp
  // files too), in byte order of the names. A missing folder is an error.
  base::Result<std::vector<std::string>> ReadAll(const std::string& collection) const;
  // The file names of the collection's folder, in the same order.
  base::Result<std::vector<std::string>> List(const std::string& collection) const;
  // The same files with their names.
  struct Document {
    std::string file;  // NAME.json
    std::string text;
  };
  base::Result<std::vector<Document>> ReadNamed(const std::string& collection) const;

  // Removes the collection's folder with everything in it; errors are ignored.
  void Drop(const std::string& collection) EXCLUDES(locks_mu_);

 private:
  base::Mutex* CollectionLock(const std::string& collection) EXCLUDES(locks_mu_);

  const std::string root_;
  base::Mutex locks_mu_;
  std::map<std::string, std::unique_ptr<base::Mutex>> locks_ GUARDED_BY(locks_mu_);
};

}  // namespace task
