#include "conf/web_cnf.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/gofmt.h"
#include "base/json_depth.h"
#include "base/json_escape.h"
#include "base/log.h"
#include "conf/value_conv.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/shared_files.h"

namespace conf {

namespace {

using json = nlohmann::json;

// The process-wide configuration store: the file found, and every member read
// from it (so members the record does not know survive saves).
//
// Lock order: a WebCnf's `mu`, then the store's `mu`. Saves run under the
// record's lock and take the store's; so a load copies what it read out of the
// store and lets go of its lock before it fills the record under the record's.
struct Store {
  base::Mutex mu;
  std::string path GUARDED_BY(mu);
  json doc GUARDED_BY(mu) = json::object();
};

Store& TheStore() {
  static Store* store = new Store;
  return *store;
}

bool IEquals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// The member matching `key` without regard to case; null when absent.
json Member(const json& doc, const std::string& key) {
  auto exact = doc.find(key);
  if (exact != doc.end()) return *exact;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    if (IEquals(it.key(), key)) return it.value();
  }
  return nullptr;
}

// Sets `key` in lower case, dropping members that spell it with other letter cases.
void SetMember(json& doc, const std::string& key, json value) {
  for (auto it = doc.begin(); it != doc.end();) {
    if (it.key() != key && IEquals(it.key(), key)) it = doc.erase(it);
    else ++it;
  }
  doc[key] = std::move(value);
}

base::Result<json> ParseFile(const std::string& path) {
  auto text = platform::ReadFile(path);
  if (!text) return text.error();
  // A member nested without end would also make every save grow with the
  // square of its depth.
  if (!base::JsonDepthWithin(*text)) return base::Error(std::string("While parsing config: ") + base::kJsonTooDeep);
  json doc = json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    // Say where, as a parser would.
    try {
      (void)json::parse(*text);
    } catch (const json::exception& e) {
      return base::Error(std::string("While parsing config: ") + e.what());
    }
    return base::Error("While parsing config: the file does not hold a JSON object");
  }
  return doc;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string UserConfigFolder() { return platform::ConfigDir() + "/zolanfs/"; }

std::string ProtectToken(const std::string& token) {
  if (token.empty()) return "";
  auto sealed = platform::Protect(token);
  // Without a usable key nothing is stored: a token in clear text in the file
  // is worse than a new sign-in after the next start.
  if (!sealed) {
    base::Diag("the session is not stored: " + sealed.error().message());
    return "";
  }
  return platform::Base64Encode(*sealed);
}

std::string UnprotectToken(const std::string& stored) {
  if (stored.empty()) return "";
  auto blob = platform::Base64Decode(stored);
  if (!blob) return stored;
  auto plain = platform::Unprotect(*blob);
  if (!plain) return stored;
  return *plain;
}

namespace {

// Where web.json is: the per-user folder first, then the working directory.
base::Result<std::string> FindConfigFile() {
  const std::string first = UserConfigFolder();
  if (FileExists(first + "web.json")) return first + "web.json";
  std::string cwd = platform::WorkingDir();
  std::string second = cwd.empty() ? std::string("web.json") : cwd + "/web.json";
  if (FileExists(second)) return second;
  std::string folders = base::Sprintf("[%s %s]", first.substr(0, first.size() - 1), cwd);
  return base::Error(base::Sprintf("Config File \"web\" Not Found in \"%s\"", folders));
}

std::string& ShippedOverride() {
  static std::string path;
  return path;
}

std::string ShippedConfigFile() {
  const std::string& forced = ShippedOverride();
  if (!forced.empty()) return FileExists(forced) ? forced : std::string();
  return platform::SharedFile("web.json");
}

// A first start of an installed program: neither searched folder holds a
// web.json, so the one it ships becomes the user's own (and is then found
// there). Nothing happens when no default is shipped; the search then fails
// as it always did.
void InstallShippedDefault() {
  if (FindConfigFile().ok()) return;
  const std::string shipped = ShippedConfigFile();
  if (shipped.empty()) return;
  auto text = platform::ReadFile(shipped);
  if (!text) return;
  const std::string folder = UserConfigFolder();
  if (!platform::MakeDirs(folder.substr(0, folder.size() - 1), 0700)) return;
  const std::string target = folder + "web.json";
  if (!platform::WriteFileAtomic(target, *text, 0600).ok()) return;
  std::fprintf(stderr, "zolanfs: first start: the settings were written to %s\n", target.c_str());
  std::fflush(stderr);
}

// The file this run saves to, or before the first load the one a load would
// choose, with what it holds.
struct Chosen {
  std::string path;
  json doc;
};
base::Result<Chosen> ReadChosenFile(Store& store) REQUIRES(store.mu) {
  // The file is chosen once, by the first load that succeeds; a web.json that
  // appears elsewhere later must not redirect the saves of this run.
  std::string path = store.path;
  if (path.empty()) {
    auto where = FindConfigFile();
    if (!where) return where.error();
    path = *where;
  }
  auto doc = ParseFile(path);
  if (!doc) return doc.error();
  return Chosen{path, std::move(*doc)};
}

}  // namespace

base::Result<std::unique_ptr<WebCnf>> TryLoadCnf() {
  json doc;
  {
    Store& store = TheStore();
    base::MutexLock lock(&store.mu);
    if (store.path.empty()) InstallShippedDefault();
    auto chosen = ReadChosenFile(store);
    if (!chosen) return chosen.error();
    if (chosen->path.rfind(UserConfigFolder(), 0) == 0) base::Diag("ReadInConfig from tmp dir ok");
    store.path = chosen->path;
    store.doc = std::move(chosen->doc);
    doc = store.doc;
  }
  // The record's lock only after the store's is released: saves take the
  // record's first (see Store).
  auto rec = std::make_unique<WebCnf>();
  base::MutexLock rl(&rec->mu);
  rec->AccessToken = UnprotectToken(ToText(Member(doc, "accesstoken")));
  rec->RefreshToken = UnprotectToken(ToText(Member(doc, "refreshtoken")));
  rec->IsMount = ToInt(Member(doc, "ismount"));
  rec->MountPoint = ToText(Member(doc, "mountpoint"));
  rec->Port = ToInt(Member(doc, "port"));
  rec->PhoneNum = ToText(Member(doc, "phonenum"));
  rec->UserName = ToText(Member(doc, "username"));
  rec->SysName = ToText(Member(doc, "sysname"));
  rec->ExpiresIn = ToInt(Member(doc, "expiresin"));
  rec->DownDone = ToInt(Member(doc, "downdone"));
  rec->Version = ToText(Member(doc, "version"));
  rec->Pwd = ToText(Member(doc, "pwd"));
  rec->NewVersion = ToText(Member(doc, "newversion"));
  rec->IsAutoUp = ToInt(Member(doc, "isautoup"));
  return rec;
}

base::Result<Account> ReadAccount() {
  Store& store = TheStore();
  // Under the store's lock so that a read never meets a save half done, and
  // without touching the store: saves keep their file and their members.
  base::MutexLock lock(&store.mu);
  auto chosen = ReadChosenFile(store);
  if (!chosen) return chosen.error();
  return Account{ToText(Member(chosen->doc, "phonenum")), ToText(Member(chosen->doc, "username"))};
}

base::Status TrySaveCnf(const WebCnf& r) {
  // Protect outside the store's lock: it may read or create the key file.
  std::string access = ProtectToken(r.AccessToken);
  std::string refresh = ProtectToken(r.RefreshToken);
  Store& store = TheStore();
  base::MutexLock lock(&store.mu);
  if (store.path.empty()) return base::Error("no configuration file has been loaded");
  SetMember(store.doc, "accesstoken", access);
  SetMember(store.doc, "refreshtoken", refresh);
  SetMember(store.doc, "ismount", r.IsMount);
  SetMember(store.doc, "mountpoint", r.MountPoint);
  SetMember(store.doc, "port", r.Port);
  SetMember(store.doc, "phonenum", r.PhoneNum);
  SetMember(store.doc, "username", r.UserName);
  SetMember(store.doc, "sysname", r.SysName);
  SetMember(store.doc, "expiresin", r.ExpiresIn);
  SetMember(store.doc, "downdone", r.DownDone);
  SetMember(store.doc, "version", r.Version);
  SetMember(store.doc, "pwd", r.Pwd);
  SetMember(store.doc, "newversion", r.NewVersion);
  SetMember(store.doc, "isautoup", r.IsAutoUp);
  std::string text = base::GoJsonEscapes(store.doc.dump(2, ' ', false, json::error_handler_t::replace));
  // Replace, never truncate in place: a crash mid-write must not leave a file
  // that stops every later start.
  return platform::WriteFileAtomic(store.path, text, 0600);
}

std::unique_ptr<WebCnf> LoadCnf() {
  auto rec = TryLoadCnf();
  if (!rec) {
    base::Diag(base::Sprintf("ReadInConfig err: %v", rec.error()));
    std::exit(1);
  }
  return std::move(rec).value();
}

void SaveCnf(const WebCnf& record) {
  auto st = TrySaveCnf(record);
  if (!st) {
    base::Diag(base::Sprintf("WriteConfig err: %v", st.error()));
    std::exit(1);
  }
}

base::Status ValidatePort(int64_t port) {
  if (port < 1 || port > 65535) return base::Error(base::Sprintf("port %d is outside 1-65535", port));
  return base::Ok();
}

std::string ConfigFilePath() {
  Store& store = TheStore();
  base::MutexLock lock(&store.mu);
  return store.path;
}

void SetShippedConfigForTest(const std::string& path) { ShippedOverride() = path; }

void ResetStoreForTest() {
  Store& store = TheStore();
  base::MutexLock lock(&store.mu);
  store.path.clear();
  store.doc = json::object();
}

}  // namespace conf
