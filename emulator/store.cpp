/*
 * Keeps accounts, their file trees and their tokens in memory under one mutex, mu_, and mirrors
 * them to state.json. A tree is a map of entries by id plus indexes by parent, by parent and name,
 * and by fid, which have to change together. A change sets dirty_ and wakes the saver thread,
 * which takes a snapshot under mu_ and writes it with mu_ released. Open loads the state before
 * that thread starts; Flush stops the thread and saves what is left. File contents live outside
 * the state, at the path ContentPath gives for a fid.
 */
#include "store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cipher.h"
#include "platform/files.h"

namespace emu {

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

base::Status CheckName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return base::Error("invalid name");
  if (name.size() > 255) return base::Error("name too long");
  // The explicit length 2 keeps the NUL in the search set; built from the bare literal, the string
  // would end after the slash. Barring the slash also keeps the "parent/name" keys of by_name
  // unambiguous.
  if (name.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return base::Error("invalid name");
  return base::Ok();
}

// Empty parts are dropped: "/a//b/" gives "a" and "b", while "" and "/" give nothing, so MakeDirs
// then returns the root.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

std::string Quote(const std::string& s) {
  // Ids, times and most names need no escaping; the rest go through the library.
  for (unsigned char c : s) {
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return json(s).dump();
  }
  return "\"" + s + "\"";
}

// Written directly rather than through json values: the state runs to hundreds
// of thousands of entries and is saved while the service answers.
void AppendEntry(std::string& out, const Entry& e) {
  // The keys must match those EntryFrom reads, including "time" for create_time and "fileType" for
  // file_type.
  out += "{\"id\":" + Quote(e.id) + ",\"parent\":" + Quote(e.parent) +
         ",\"name\":" + Quote(e.name) + ",\"type\":" + std::to_string(e.type) +
         ",\"size\":" + std::to_string(e.size) + ",\"fid\":" + Quote(e.fid) +
         ",\"time\":" + Quote(e.create_time) + ",\"fileType\":" + Quote(e.file_type) + "}";
}

// at() throws on a missing key and the conversions throw on a wrong type; Load catches both and
// reports a bad state file.
Entry EntryFrom(const json& j) {
  Entry e;
  e.id = j.at("id");
  e.parent = j.at("parent");
  e.name = j.at("name");
  e.type = j.at("type");
  e.size = j.at("size");
  e.fid = j.at("fid");
  e.create_time = j.at("time");
  e.file_type = j.at("fileType");
  return e;
}

}  // namespace

// Looks up the lower-cased text from the last dot on: "Clip.MKV" becomes ".mkv" and gives 2, while
// "a.tar.gz" is looked up as ".gz", which is not listed, and gives 5. A name without a dot also
// gives 5.
int FileTypeOf(const std::string& name) {
  static const std::map<std::string, int> kTypes = [] {
    std::map<std::string, int> m;
    auto add = [&](int n, std::initializer_list<const char*> exts) {
      for (auto* x : exts) m[x] = n;
    };
    add(1, {".png", ".jpg", ".gif", ".bmp", ".tiff", ".tif", ".jpeg", ".psd", ".pcd", ".raw",
            ".ico", ".tga", ".livp"});
    add(2, {".mov", ".mp4", ".avi",  ".wmv", ".vob", ".webm", ".swf", ".flv",
            ".ogv", ".mpg", ".f4v",  ".m4v", ".3gp", ".rmvb", ".ts",  ".dat",
            ".rm",  ".dv",  ".m3u8", ".asf", ".mkv", ".m3us"});
    add(3, {".mp3", ".aac", ".ac3", ".aiff", ".amr", ".au", ".flac", ".m4a", ".mka", ".ogg", ".wav",
            ".ape", ".tta", ".wv", ".mpc", ".wma", ".mp2"});
    add(4,
        {".txt", ".md", ".doc", ".docx", ".rtf", ".xls", ".xlsx", ".ppt", ".pptx", ".pdf", ".hlp"});
    add(6, {".dwg"});
    return m;
  }();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return 5;
  std::string ext = name.substr(dot);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold for non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  auto it = kTypes.find(ext);
  return it == kTypes.end() ? 5 : it->second;
}

// Shifts the time by eight hours and formats it as UTC, giving UTC+8 wall time whatever the host's
// time zone: 0 becomes "19700101080000".
std::string ServiceTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds + 8 * 3600);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir + "/content", ec);
  if (ec) return base::Error("cannot make " + dir + "/content: " + ec.message());
  std::unique_ptr<Store> s(new Store(dir));
  auto st = s->Load();
  if (!st) return st.error();
  // The thread starts only after Load has succeeded. It keeps a raw pointer, which stays good when
  // the unique_ptr is moved out, and the destructor joins the thread through Flush before the
  // members go.
  s->saver_ = std::thread([p = s.get()] { p->SaverLoop(); });
  return s;
}

Store::~Store() { Flush(); }

base::Status Store::Load() {
  auto text = platform::ReadFile(dir_ + "/state.json");
  base::MutexLock l(&mu_);
  if (!text) {
    url_key_ = RandomHex(32);
    // The quota is counted in KiB, so 2^30 of them make 1 TiB.
    AddAccount(Account{DemoUser(), "demo", "demo1234", int64_t{1} << 30});
    // No notify is needed: the saver thread does not exist yet, and it tests dirty_ before its
    // first wait.
    dirty_ = true;
    return base::Ok();
  }
  try {
    json j = json::parse(*text);
    url_key_ = j.at("urlKey");
    next_id_ = j.at("nextId");
    for (auto& a : j.at("accounts")) {
      AddAccount(Account{a.at("userId"), a.at("userName"), a.at("password"), a.at("quotaKiB")});
      Tree& t = trees_[a.at("userId")];
      // AddAccount has already put a fresh root in the tree; the saved root, first in the list,
      // replaces it and brings back its time. Link appends, so siblings keep their saved order.
      for (auto& je : a.at("entries")) Link(t, EntryFrom(je));
    }
    for (auto& [tok, s] : j.at("sessions").items()) {
      sessions_[tok] = Session{s.at("user"), s.at("refresh"), s.at("expires")};
    }
    for (auto& [tok, r] : j.at("refresh").items())
      refresh_[tok] = RefreshGrant{r.at("user"), r.at("expires")};
  } catch (const std::exception& e) {
    // This path does not set dirty_, so a half-loaded state is not marked for saving over the file
    // that failed to parse.
    return base::Error("state.json: " + std::string(e.what()));
  }
  return base::Ok();
}

// Adding a known user again replaces the account record but keeps the tree, since the root is made
// only when absent. The caller holds mu_.
void Store::AddAccount(const Account& a) {
  accounts_[a.user_id] = a;
  Tree& t = trees_[a.user_id];
  if (!t.entries.count(kRootId)) {
    Entry root;
    root.id = kRootId;
    root.create_time = ServiceTime(Now());
    t.entries[kRootId] = root;
  }
}

// Uses find rather than [] so that asking for an unknown user does not create an empty tree. The
// pointer is to be used only while mu_ is held.
Store::Tree* Store::TreeOf(const std::string& user) {
  auto it = trees_.find(user);
  return it == trees_.end() ? nullptr : &it->second;
}

// One counter serves all accounts, and it is saved as nextId so that a restart carries on the
// sequence. The caller holds mu_.
std::string Store::NewId() { return std::to_string(next_id_++); }

// Enters e in every index. The root goes into entries alone, with no sibling list or name key, so
// it must not be passed to Unlink.
void Store::Link(Tree& t, Entry e) {
  if (e.id == kRootId) {
    t.entries[kRootId] = std::move(e);
    return;
  }
  t.children[e.parent].push_back(e.id);
  // One key may hold several ids, because Rename, Move and AddRaw do not refuse a name that a
  // sibling already has.
  t.by_name.emplace(e.parent + "/" + e.name, e.id);
  if (!e.fid.empty()) t.by_fid[e.fid] = e.id;
  std::string id = e.id;
  t.entries[id] = std::move(e);
}

// Undoes only the sibling and name links; the entry itself and by_fid stay for the caller to deal
// with. It must run while parent and name still hold the values the entry was linked under, as the
// keys are built from them.
void Store::Unlink(Tree& t, const std::string& id) {
  auto& e = t.entries.at(id);
  auto& siblings = t.children[e.parent];
  // Relies on the id being in its parent's list: erasing the end iterator would be undefined.
  siblings.erase(std::find(siblings.begin(), siblings.end(), id));
  auto [b, end] = t.by_name.equal_range(e.parent + "/" + e.name);
  for (auto it = b; it != end; ++it) {
    // Siblings may share the name, so the right record is found by id.
    if (it->second == id) {
      t.by_name.erase(it);
      break;
    }
  }
}

// The pointers lead into the tree itself, so they are for use under mu_ and before any of these
// entries is erased.
std::vector<Entry*> Store::Named(Tree& t, const std::string& parent, const std::string& name) {
  std::vector<Entry*> out;
  auto [b, end] = t.by_name.equal_range(parent + "/" + name);
  for (auto it = b; it != end; ++it) out.push_back(&t.entries.at(it->second));
  return out;
}

void Store::RemoveSubtree(Tree& t, const std::string& id, std::vector<std::string>* fids) {
  auto kids = t.children.find(id);
  if (kids != t.children.end()) {
    // Each recursive call unlinks its child from this very list, so the loop has to run over a
    // copy.
    auto copy = kids->second;
    for (auto& k : copy) RemoveSubtree(t, k, fids);
    t.children.erase(id);
  }
  // Must come before the erase below, since Unlink looks the entry up to find its parent and name.
  Unlink(t, id);
  auto& e = t.entries.at(id);
  if (!e.fid.empty()) {
    t.by_fid.erase(e.fid);
    // Only collected here; Delete removes the content files once it has released mu_.
    fids->push_back(e.fid);
  }
  t.entries.erase(id);
}

// Refuses unknown ids, the root, and a file listed as a folder or the reverse. It changes nothing,
// so callers run it before their first edit.
base::Status Store::CheckIds(Tree& t, const std::vector<std::string>& dirs,
                             const std::vector<std::string>& files) {
  for (auto* list : {&dirs, &files}) {
    for (auto& id : *list) {
      auto it = t.entries.find(id);
      if (it == t.entries.end() || id == kRootId) return base::Error("no such entry " + id);
      // Comparing the list's address tells which kind is expected: entries in files must be files,
      // those in dirs must not.
      if (it->second.is_file() != (list == &files))
        return base::Error("entry " + id + " is of the other kind");
    }
  }
  return base::Ok();
}

// Climbs from id towards the root. An entry counts as within itself, so Move also refuses a folder
// as its own target. With 9 inside 5, IsWithin(9, 5) steps from 9 to 5 and returns true. The climb
// ends because Move never creates a cycle.
bool Store::IsWithin(Tree& t, const std::string& id, const std::string& ancestor) {
  std::string cur = id;
  while (true) {
    if (cur == ancestor) return true;
    if (cur == kRootId) return false;
    cur = t.entries.at(cur).parent;
  }
}

// Called with mu_ held, so the saver cannot miss the flag between testing it and going to sleep.
void Store::Changed() {
  dirty_ = true;
  cv_.notify_one();
}

std::optional<Account> Store::FindAccount(const std::string& user_id) {
  base::MutexLock l(&mu_);
  auto it = accounts_.find(user_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

// Takes mu_ itself, so it must not be called with the lock held; Refresh closes its own scope
// first.
TokenPair Store::Issue(const std::string& user_id) {
  TokenPair p{RandomUuid(), RandomUuid(), kAccessTtl};
  base::MutexLock l(&mu_);
  // The session remembers its refresh token so that Logout can revoke both.
  sessions_[p.access_token] = Session{user_id, p.refresh_token, Now() + kAccessTtl};
  refresh_[p.refresh_token] = RefreshGrant{user_id, Now() + kRefreshTtl};
  Changed();
  return p;
}

std::optional<std::string> Store::UserOfAccess(const std::string& access_token) {
  base::MutexLock l(&mu_);
  auto it = sessions_.find(access_token);
  if (it == sessions_.end() || it->second.expires <= Now()) return std::nullopt;
  return it->second.user;
}

std::optional<TokenPair> Store::Refresh(const std::string& refresh_token) {
  std::string user;
  {
    // Lookup and erase share one hold of the lock, so of two simultaneous calls with the same
    // token only one gets a new pair.
    base::MutexLock l(&mu_);
    auto it = refresh_.find(refresh_token);
    if (it == refresh_.end() || it->second.expires <= Now()) return std::nullopt;
    user = it->second.user;
    // A refresh token is good for one renewal. The access token it came with stays
    // valid until it expires: uploads already queued carry it.
    refresh_.erase(it);
  }
  return Issue(user);
}

bool Store::Logout(const std::string& access_token) {
  base::MutexLock l(&mu_);
  auto it = sessions_.find(access_token);
  if (it == sessions_.end() || it->second.expires <= Now()) return false;
  // Done first because the token is read through it, which the next line invalidates. If the
  // refresh token was already spent, this erases nothing.
  refresh_.erase(it->second.refresh_token);
  sessions_.erase(it);
  Changed();
  return true;
}

// Zero is earlier than any current time, so UserOfAccess rejects these tokens from now on. Refresh
// grants are untouched, so clients can still renew.
void Store::ExpireAccessTokens() {
  base::MutexLock l(&mu_);
  for (auto& [tok, s] : sessions_) s.expires = 0;
  Changed();
}

base::Result<std::vector<Entry>> Store::List(const std::string& user, const std::string& folder) {
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto it = t->entries.find(folder);
  if (it == t->entries.end() || it->second.is_file())
    return base::Error("no such folder " + folder);
  std::vector<Entry> out;
  auto kids = t->children.find(folder);
  // A folder that never had a child has no list at all; that is an empty result, not an error.
  if (kids == t->children.end()) return out;
  out.reserve(kids->second.size());
  for (auto& k : kids->second) out.push_back(t->entries.at(k));
  return out;
}

base::Result<Entry> Store::Get(const std::string& user, const std::string& id) {
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto it = t->entries.find(id);
  if (it == t->entries.end()) return base::Error("no such entry " + id);
  return it->second;
}

std::optional<Entry> Store::FindByFid(const std::string& user, const std::string& fid) {
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return std::nullopt;
  auto it = t->by_fid.find(fid);
  if (it == t->by_fid.end()) return std::nullopt;
  return t->entries.at(it->second);
}

base::Result<std::string> Store::MakeDir(const std::string& user, const std::string& parent,
                                         const std::string& name) {
  if (auto st = CheckName(name); !st) return st.error();
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto p = t->entries.find(parent);
  if (p == t->entries.end() || p->second.is_file()) return base::Error("no such folder " + parent);
  // Making a folder that exists gives the one that is there.
  for (Entry* e : Named(*t, parent, name)) {
    if (e->is_file()) return base::Error("a file named " + name + " exists");
    return e->id;
  }
  Entry e;
  e.id = NewId();
  e.parent = parent;
  e.name = name;
  e.type = 0;
  e.create_time = ServiceTime(Now());
  std::string id = e.id;
  Link(*t, std::move(e));
  Changed();
  return id;
}

base::Status Store::Rename(const std::string& user, const std::string& id, bool is_file,
                           const std::string& name) {
  if (auto st = CheckName(name); !st) return st;
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto it = t->entries.find(id);
  if (it == t->entries.end() || id == kRootId) return base::Error("no such entry " + id);
  if (it->second.is_file() != is_file) return base::Error("entry " + id + " is of the other kind");
  // Keeps its place among its siblings; only the name index changes.
  auto [b, end] = t->by_name.equal_range(it->second.parent + "/" + it->second.name);
  for (auto n = b; n != end; ++n) {
    if (n->second == id) {
      t->by_name.erase(n);
      break;
    }
  }
  // The old index record had to go first, since its key is built from the old name.
  it->second.name = name;
  t->by_name.emplace(it->second.parent + "/" + name, id);
  Changed();
  return base::Ok();
}

base::Status Store::Move(const std::string& user, const std::vector<std::string>& dirs,
                         const std::vector<std::string>& files, const std::string& target) {
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto tg = t->entries.find(target);
  if (tg == t->entries.end() || tg->second.is_file())
    return base::Error("no such folder " + target);
  if (dirs.empty() && files.empty()) return base::Error("nothing to move");
  // Check everything first: a move is done whole or not at all.
  if (auto st = CheckIds(*t, dirs, files); !st.ok()) return st;
  for (auto& id : dirs) {
    // Every folder is tested before any is moved, because a cycle would cut the branch off from
    // the root and leave IsWithin climbing for ever.
    if (IsWithin(*t, target, id)) return base::Error("cannot move a folder into itself");
  }
  for (auto* list : {&dirs, &files}) {
    for (auto& id : *list) {
      Entry& e = t->entries.at(id);
      // Entries already in the target keep their place. This also covers an id listed twice: the
      // second time its parent is the target.
      if (e.parent == target) continue;
      // Unlink needs the old parent, so it precedes the assignment. Descendants need no update, as
      // they refer to their parent by id.
      Unlink(*t, id);
      e.parent = target;
      t->children[target].push_back(id);
      t->by_name.emplace(target + "/" + e.name, id);
    }
  }
  Changed();
  return base::Ok();
}

base::Status Store::Delete(const std::string& user, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& files) {
  std::vector<std::string> fids;
  {
    base::MutexLock l(&mu_);
    Tree* t = TreeOf(user);
    if (!t) return base::Error("no such account");
    if (dirs.empty() && files.empty()) return base::Error("nothing to delete");
    if (auto st = CheckIds(*t, dirs, files); !st.ok()) return st;
    for (auto* list : {&dirs, &files}) {
      for (auto& id : *list) {
        if (t->entries.count(id))
          RemoveSubtree(*t, id, &fids);  // may have gone with a folder listed before
      }
    }
    Changed();
  }
  // Disk work is left until the lock is released, so other calls do not wait for it. By then the
  // fids are gone from by_fid and FindByFid no longer returns them.
  for (auto& f : fids) ::unlink(ContentPath(f).c_str());
  return base::Ok();
}

base::Result<Entry> Store::AddFile(const std::string& user, const std::string& parent,
                                   const std::string& name, int64_t size,
                                   const std::string& file_type, const std::string& fid) {
  if (auto st = CheckName(name); !st) return st.error();
  std::string old_fid;
  Entry out;
  {
    base::MutexLock l(&mu_);
    Tree* t = TreeOf(user);
    if (!t) return base::Error("no such account");
    auto p = t->entries.find(parent);
    if (p == t->entries.end() || p->second.is_file())
      return base::Error("no such folder " + parent);
    Entry* existing = nullptr;
    for (Entry* e : Named(*t, parent, name)) {
      if (!e->is_file()) return base::Error("a folder named " + name + " exists");
      // With several files of one name, the last one the index yields is replaced; a folder among
      // the matches refuses the upload.
      existing = e;
    }
    if (existing) {
      // A new upload of a name replaces the file's content; its id stays.
      old_fid = existing->fid;
      t->by_fid.erase(old_fid);
      existing->fid = fid;
      existing->size = size;
      existing->file_type = file_type;
      existing->create_time = ServiceTime(Now());
      t->by_fid[fid] = existing->id;
      out = *existing;
    } else {
      Entry e;
      e.id = NewId();
      e.parent = parent;
      e.name = name;
      e.type = 1;
      e.size = size;
      e.fid = fid;
      e.file_type = file_type;
      e.create_time = ServiceTime(Now());
      out = e;
      Link(*t, std::move(e));
    }
    Changed();
  }
  if (!old_fid.empty()) ::unlink(ContentPath(old_fid).c_str());
  return out;
}

// Takes the entry as given except for id and time, which are set here. Unlike AddFile, it adds a
// new entry even when the name is already present.
base::Result<Entry> Store::AddRaw(const std::string& user, Entry e) {
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return base::Error("no such account");
  auto p = t->entries.find(e.parent);
  if (p == t->entries.end() || p->second.is_file()) return base::Error("no such folder " + e.parent);
  e.id = NewId();
  e.create_time = ServiceTime(Now());
  Entry out = e;
  Link(*t, std::move(e));
  Changed();
  return out;
}

Usage Store::UsageOf(const std::string& user) {
  Usage u;
  base::MutexLock l(&mu_);
  auto a = accounts_.find(user);
  Tree* t = TreeOf(user);
  if (a == accounts_.end() || !t) return u;
  u.total_kib = a->second.quota_kib;
  int64_t by_type[7] = {};
  int64_t used = 0;
  for (auto& [id, e] : t->entries) {
    if (!e.is_file()) continue;
    used += e.size;
    // Takes the first character as a digit and forces it into 0 to 6 to fit the array: "2" gives
    // 2, "9" gives 6, and an empty type counts as 5.
    int ft = e.file_type.empty() ? 5 : std::clamp(e.file_type[0] - '0', 0, 6);
    by_type[ft] += e.size;
  }
  // Rounds up: 1 byte counts as 1 KiB and 1025 bytes as 2.
  u.used_kib = (used + 1023) / 1024;
  // Each type is rounded separately, so the parts can add up to more than the total: one-byte
  // files of types 1 and 2 show 1 KiB each, yet used_kib is 1.
  for (int i = 0; i < 7; ++i) u.by_type_kib[i] = (by_type[i] + 1023) / 1024;
  return u;
}

base::Result<std::string> Store::MakeDirs(const std::string& user, const std::string& path) {
  std::string cur = kRootId;
  for (auto& part : SplitPath(path)) {
    // Existing folders are reused, so repeating a call returns the same id. Each step locks on its
    // own, and a failure midway leaves the folders made so far.
    auto id = MakeDir(user, cur, part);
    if (!id) return id.error();
    cur = *id;
  }
  return cur;
}

// Lists all children of a folder before going down into the first of them: with folders a and b in
// the root and x in a, the order is /a, /b, /a/x. The root itself is not listed.
std::vector<std::pair<std::string, Entry>> Store::Walk(const std::string& user) {
  std::vector<std::pair<std::string, Entry>> out;
  base::MutexLock l(&mu_);
  Tree* t = TreeOf(user);
  if (!t) return out;
  std::vector<std::pair<std::string, std::string>> stack{{"", kRootId}};
  while (!stack.empty()) {
    auto [prefix, id] = stack.back();
    // prefix and id are copies, so they outlive the element removed here.
    stack.pop_back();
    auto kids = t->children.find(id);
    if (kids == t->children.end()) continue;
    for (auto it = kids->second.rbegin(); it != kids->second.rend(); ++it) {
      const Entry& e = t->entries.at(*it);
      stack.emplace_back(prefix + "/" + e.name, e.id);
    }
    // Children were pushed in reverse so they come out in order; emit them now.
    for (auto& k : kids->second) {
      const Entry& e = t->entries.at(k);
      out.emplace_back(prefix + "/" + e.name, e);
    }
  }
  return out;
}

// Builds the JSON text that Load reads back, so keys must change in both places. The caller holds
// mu_, which also keeps the id pointers queued below valid.
std::string Store::Snapshot() {
  std::string out = "{\"urlKey\":" + Quote(url_key_) + ",\"nextId\":" + std::to_string(next_id_) +
                    ",\"accounts\":[";
  bool first_account = true;
  for (auto& [uid, a] : accounts_) {
    if (!first_account) out += ',';
    first_account = false;
    out += "{\"userId\":" + Quote(a.user_id) + ",\"userName\":" + Quote(a.user_name) +
           ",\"password\":" + Quote(a.password) + ",\"quotaKiB\":" + std::to_string(a.quota_kib) +
           ",\"entries\":[";
    Tree& t = trees_[uid];
    // Parents before children, and siblings in their order, so loading rebuilds the same tree.
    std::vector<const std::string*> queue{&t.entries.at(kRootId).id};
    // Goes by index because the queue grows during the loop, and push_back may move its storage.
    // With 1 holding 2 and 3, and 2 holding 4, the output order is 1, 2, 3, 4.
    for (size_t i = 0; i < queue.size(); ++i) {
      if (i > 0) out += ',';
      AppendEntry(out, t.entries.at(*queue[i]));
      auto kids = t.children.find(*queue[i]);
      if (kids != t.children.end()) {
        for (auto& k : kids->second) queue.push_back(&k);
      }
    }
    out += "]}";
  }
  json sessions = json::object();
  int64_t now = Now();
  for (auto& [tok, s] : sessions_) {
    // Expired sessions are kept only as long as their refresh token may still use them.
    if (s.expires > now || refresh_.count(s.refresh_token)) {
      sessions[tok] = json{{"user", s.user}, {"refresh", s.refresh_token}, {"expires", s.expires}};
    }
  }
  json refresh = json::object();
  for (auto& [tok, r] : refresh_) {
    // Expired grants are left out of the file only; the map in memory keeps them.
    if (r.expires > now) refresh[tok] = json{{"user", r.user}, {"expires", r.expires}};
  }
  out += "],\"sessions\":" + sessions.dump() + ",\"refresh\":" + refresh.dump() + "}";
  return out;
}

void Store::SaveNow() {
  // Held across the file write, so that an older snapshot cannot land on top of a newer one. The
  // order is save_mu_ before mu_.
  base::MutexLock save(&save_mu_);
  std::string text;
  {
    base::MutexLock l(&mu_);
    if (!dirty_) return;
    // Cleared in the same hold of mu_ as the snapshot: a change made during the write sets the
    // flag again and is picked up by a later save.
    dirty_ = false;
    text = Snapshot();
  }
  auto st = platform::WriteFileAtomic(dir_ + "/state.json", text);
  if (!st) fprintf(stderr, "zolan-emulator: saving state: %s\n", st.error().message().c_str());
}

void Store::SaverLoop() NO_THREAD_SAFETY_ANALYSIS {
  // Changes come in bursts (a test seeding a tree, a client walking a folder);
  // one save shortly after a burst keeps writes cheap.
  std::unique_lock<std::mutex> lk(mu_.native());
  std::chrono::milliseconds last_save(0);
  while (!stopping_) {
    while (!dirty_ && !stopping_) cv_.wait(lk);
    // Changes still pending at this point are left to Flush, which saves after joining this
    // thread.
    if (stopping_) break;
    // Large states take a while to write: space saves so that saving never takes
    // more than a small share of the time.
    cv_.wait_for(lk, std::max(std::chrono::milliseconds(100), 4 * last_save));
    // SaveNow takes mu_ itself, so calling it with the lock held would deadlock.
    lk.unlock();
    auto t0 = std::chrono::steady_clock::now();
    SaveNow();
    last_save = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - t0);
    lk.lock();
  }
}

// May be called again, as Service::Wait and then the destructor do: by then there is no thread to
// join, and SaveNow writes only if something changed since.
void Store::Flush() {
  {
    base::MutexLock l(&mu_);
    stopping_ = true;
    cv_.notify_all();
  }
  // Joined with mu_ released, because the saver has to take it again to see stopping_. The last
  // save follows the join.
  if (saver_.joinable()) saver_.join();
  SaveNow();
}

}  // namespace emu
