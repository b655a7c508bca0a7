// The service's state: accounts, their folder trees, session tokens. Contents live
// as one file per content id under <data>/content; the rest is saved to
// <data>/state.json shortly after every change and on Flush(), so a restart keeps it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace emu {

inline constexpr char kRootId[] = "0";

struct Entry {
  std::string id;
  std::string parent;
  std::string name;
  int type = 0;  // 1 a file, 0 a folder
  int64_t size = 0;
  std::string fid;          // content id; empty for folders
  std::string create_time;  // 14 digits, UTC+8
  std::string file_type;    // "1".."6" for files, "" for folders
  // The id listings give instead of `id` (a control call makes it, as a
  // faulty service would list an entry); empty: `id`.
  std::string listed_id;
  bool is_file() const { return type == 1; }
};

struct Usage {
  int64_t total_kib = 0;
  int64_t used_kib = 0;
  int64_t by_type_kib[7] = {};  // index: file type number
};

struct TokenPair {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
};

struct Account {
  std::string user_id;  // a phone number
  std::string user_name;
  std::string password;
  int64_t quota_kib = 0;
};

// The file type number of a name, from its extension; 5 for anything unknown.
int FileTypeOf(const std::string& name);
// Now as 14 digits in UTC+8.
std::string ServiceTime(int64_t unix_seconds);

class Store {
 public:
  static constexpr int64_t kAccessTtl = 7 * 24 * 3600;
  static constexpr int64_t kRefreshTtl = 30 * 24 * 3600;

  // Loads <dir>/state.json, or starts with the demo account.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);
  ~Store();

  const std::string& dir() const { return dir_; }
  std::string ContentPath(const std::string& fid) const { return dir_ + "/content/" + fid; }
  // A secret of this installation for signing download addresses.
  const std::string& url_key() const { return url_key_; }
  static const char* DemoUser() { return "13800138000"; }

  // Saves now and stops the background saver.
  void Flush() EXCLUDES(mu_);

  // Accounts and sessions.
  std::optional<Account> FindAccount(const std::string& user_id) EXCLUDES(mu_);
  TokenPair Issue(const std::string& user_id) EXCLUDES(mu_);
  // The user of a current access token.
  std::optional<std::string> UserOfAccess(const std::string& access_token) EXCLUDES(mu_);
  // A new pair for a current refresh token, which is then used up.
  std::optional<TokenPair> Refresh(const std::string& refresh_token) EXCLUDES(mu_);
  bool Logout(const std::string& access_token) EXCLUDES(mu_);
  void ExpireAccessTokens() EXCLUDES(mu_);

  // The tree. Errors are the service's "bad parameters" with a description.
  base::Result<std::vector<Entry>> List(const std::string& user, const std::string& folder)
      EXCLUDES(mu_);
  base::Result<Entry> Get(const std::string& user, const std::string& id) EXCLUDES(mu_);
  std::optional<Entry> FindByFid(const std::string& user, const std::string& fid) EXCLUDES(mu_);
  base::Result<std::string> MakeDir(const std::string& user, const std::string& parent,
                                    const std::string& name) EXCLUDES(mu_);
  base::Status Rename(const std::string& user, const std::string& id, bool is_file,
                      const std::string& name) EXCLUDES(mu_);
  base::Status Move(const std::string& user, const std::vector<std::string>& dirs,
                    const std::vector<std::string>& files, const std::string& target) EXCLUDES(mu_);
  base::Status Delete(const std::string& user, const std::vector<std::string>& dirs,
                      const std::vector<std::string>& files) EXCLUDES(mu_);
  // Places a content file already at ContentPath(fid) as `name` in `parent`. A file
  // of that name there gets the new content and keeps its id. Gives the entry.
  base::Result<Entry> AddFile(const std::string& user, const std::string& parent,
                              const std::string& name, int64_t size, const std::string& file_type,
                              const std::string& fid) EXCLUDES(mu_);
  Usage UsageOf(const std::string& user) EXCLUDES(mu_);
  // Places `e` (its parent, name, type, size, fid and file type) as a new entry with
  // no check of its name, as a listing may carry names no call here would take.
  // Gives the entry.
  base::Result<Entry> AddRaw(const std::string& user, Entry e) EXCLUDES(mu_);

  // Paths ("/a/b"), for seeding and inspection.
  base::Result<std::string> MakeDirs(const std::string& user, const std::string& path)
      EXCLUDES(mu_);
  // Every entry below the root with its path, parents before children.
  std::vector<std::pair<std::string, Entry>> Walk(const std::string& user) EXCLUDES(mu_);

 private:
  struct Tree {
    std::unordered_map<std::string, Entry> entries;
    std::unordered_map<std::string, std::vector<std::string>>
        children;  // in the order they arrived
    std::unordered_map<std::string, std::string> by_fid;
    // parent + '/' + name -> ids; names may repeat (a rename or move can make that).
    std::unordered_multimap<std::string, std::string> by_name;
  };
  struct Session {
    std::string user;
    std::string refresh_token;
    int64_t expires = 0;
  };
  struct RefreshGrant {
    std::string user;
    int64_t expires = 0;
  };

  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  base::Status Load() EXCLUDES(mu_);
  void AddAccount(const Account& a) REQUIRES(mu_);
  Tree* TreeOf(const std::string& user) REQUIRES(mu_);
  std::string NewId() REQUIRES(mu_);
  void Link(Tree& t, Entry e) REQUIRES(mu_);
  void Unlink(Tree& t, const std::string& id) REQUIRES(mu_);
  // The entries named `name` in `parent`.
  std::vector<Entry*> Named(Tree& t, const std::string& parent, const std::string& name)
      REQUIRES(mu_);
  void RemoveSubtree(Tree& t, const std::string& id, std::vector<std::string>* fids) REQUIRES(mu_);
  bool IsWithin(Tree& t, const std::string& id, const std::string& ancestor) REQUIRES(mu_);
  // Every id names an entry other than the root, folders in `dirs` and files
  // in `files`; checked before a move or delete changes anything.
  base::Status CheckIds(Tree& t, const std::vector<std::string>& dirs, const std::vector<std::string>& files)
      REQUIRES(mu_);
  std::string Snapshot() REQUIRES(mu_);
  void Changed() REQUIRES(mu_);
  void SaverLoop() EXCLUDES(mu_);
  void SaveNow() EXCLUDES(mu_);

  const std::string dir_;
  std::string url_key_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Account> accounts_ GUARDED_BY(mu_);
  std::map<std::string, Tree> trees_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);
  std::unordered_map<std::string, RefreshGrant> refresh_ GUARDED_BY(mu_);
  uint64_t next_id_ GUARDED_BY(mu_) = 100000001;
  bool dirty_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread saver_;
  base::Mutex save_mu_;  // one writer of state.json at a time
};

}  // namespace emu
