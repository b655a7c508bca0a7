// Conflict names and the conflict records kept in the queue's store.
#include "task/conflicts.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_set>

#include "base/gofmt.h"
#include "task/upload_log.h"
#include "wire/json_record.h"

namespace task {

namespace {

constexpr size_t kMaxName = 255;

// The first `n` bytes of `s`, never ending inside a UTF-8 character.
std::string CutUtf8(const std::string& s, size_t n) {
  // Here s[n] is the first byte dropped. While it is a continuation byte, the cut would split a
  // character, so n steps back. "aé" is three bytes: with n = 2 the loop stops at 1 and "a" is
  // returned.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::mutex& HookMu() {
  static std::mutex mu;
  return mu;
}
// The listeners, in the order they came; guarded by HookMu().
std::vector<std::pair<int64_t, std::function<void(const ConflictRecord&)>>>& Hooks() {
  // Never deleted, so the list stays usable while other statics are being destroyed.
  static auto* hooks = new std::vector<std::pair<int64_t, std::function<void(const ConflictRecord&)>>>;
  return *hooks;
}
int64_t next_hook = 0;  // guarded by HookMu()

constexpr size_t kUploadedKept = 100000;

// Both containers hold the same ids and must change together under mu.
struct Uploaded {
  std::mutex mu;
  std::unordered_set<std::string> fids;
  std::deque<std::string> order;  // oldest first, to forget beyond kUploadedKept
};
Uploaded& UploadedSet() {
  static auto* u = new Uploaded;
  return *u;
}

}  // namespace

void NoteUploadedHere(const std::string& fid) {
  if (fid.empty()) return;
  Uploaded& u = UploadedSet();
  std::lock_guard<std::mutex> l(u.mu);
  // A repeat leaves before the push, so an id sits in order once and noting it again does not
  // renew its age.
  if (!u.fids.insert(fid).second) return;
  u.order.push_back(fid);
  if (u.order.size() > kUploadedKept) {
    // Erase before popping, since front() refers to the element that pop_front destroys.
    u.fids.erase(u.order.front());
    u.order.pop_front();
  }
}

// False can also mean that the id was noted and has since been forgotten.
bool UploadedHere(const std::string& fid) {
  Uploaded& u = UploadedSet();
  std::lock_guard<std::mutex> l(u.mu);
  return u.fids.count(fid) > 0;
}

std::string ConflictName(const std::string& name, std::time_t when,
                         const std::function<bool(const std::string&)>& taken) {
  const size_t dot = name.rfind('.');
  // A leading dot starts no extension: ".profile" is all stem, while "a.tar.gz" splits into
  // "a.tar" and ".gz".
  const bool hasExt = dot != std::string::npos && dot > 0;
  const std::string stem = hasExt ? name.substr(0, dot) : name;
  const std::string ext = hasExt ? name.substr(dot) : "";
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H-%M-%S", &tm);
  // Ends only once taken returns false; an empty taken accepts the first candidate. The second try
  // adds " 2" inside the brackets.
  for (int n = 1;; ++n) {
    const std::string mark =
        std::string(" (conflict ") + stamp + (n > 1 ? " " + std::to_string(n) : std::string()) + ")";
    // Room for the mark and the extension; a very long extension is cut too.
    const std::string e = CutUtf8(ext, kMaxName / 2);
    // Only stem and extension shrink, never the mark. With a 31-byte mark and ".txt", 220 bytes
    // remain for the stem. The comparison keeps the unsigned subtraction from wrapping.
    const size_t room = kMaxName > mark.size() + e.size() ? kMaxName - mark.size() - e.size() : 0;
    const std::string candidate = CutUtf8(stem, room) + mark + e;
    if (!taken || !taken(candidate)) return candidate;
  }
}

base::Result<ConflictRecord> RecordConflict(Store& store, ConflictRecord r) {
  static std::atomic<uint64_t> seq{0};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Replaces any id the caller set. The counter separates records made on the same clock reading.
  r.id = base::Sprintf("%d-%d", int64_t{ns}, static_cast<int64_t>(seq.fetch_add(1)));
  nlohmann::ordered_json j{{"id", r.id}, {"path", r.path}, {"keptAs", r.keptAs}, {"at", r.at}, {"kind", r.kind}};
  UploadLog()->Warning(base::Sprintf("conflict: %s was changed elsewhere as well; the service's version keeps the "
                                     "name and this computer's is kept as %s",
                                     r.path, r.keptAs));
  // A failed write returns here, so listeners hear only of stored records, though the warning is
  // already logged.
  if (auto st = store.Write(kConflictCollection, r.id, j.dump(1, '\t')); !st.ok()) return st.error();
  {
    // Called under the hooks' lock: OffConflict then waits for a call under
    // way, so its target may go right after.
    std::lock_guard<std::mutex> l(HookMu());
    // The mutex is not recursive, so a listener must not call OnConflict, OffConflict or
    // RecordConflict on this thread.
    for (const auto& [id, fn] : Hooks()) fn(r);
  }
  return r;
}

std::vector<ConflictRecord> ListConflicts(const Store& store) {
  std::vector<ConflictRecord> out;
  auto docs = store.ReadNamed(kConflictCollection);
  // A failed read looks the same to the caller as having no conflicts.
  if (!docs.ok()) return out;
  for (const auto& d : *docs) {
    if (d.file.size() < 6 || d.file.compare(d.file.size() - 5, 5, ".json") != 0) continue;
    // With exceptions off, malformed text gives a discarded value, which the is_object test skips.
    auto j = nlohmann::json::parse(d.text, nullptr, false);
    if (!j.is_object()) continue;
    ConflictRecord r;
    r.id = j.value("id", "");
    r.path = j.value("path", "");
    r.keptAs = j.value("keptAs", "");
    r.at = j.value("at", int64_t{0});
    r.kind = j.value("kind", "");
    if (r.id + ".json" != d.file) continue;  // only what RecordConflict wrote
    out.push_back(std::move(r));
  }
  // Oldest first; records with equal times keep the order the store gave.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
  return out;
}

base::Status DismissConflict(Store& store, const std::string& id) {
  for (const auto& r : ListConflicts(store)) {
    // Only ids that ListConflicts accepts reach Remove.
    if (r.id == id) return store.Remove(kConflictCollection, id);
  }
  return base::Error(base::ErrorKind::kNotFound, "no conflict " + id);
}

int64_t OnConflict(std::function<void(const ConflictRecord&)> fn) {
  std::lock_guard<std::mutex> l(HookMu());
  // Ids start at 1, so 0 never names a listener.
  Hooks().emplace_back(++next_hook, std::move(fn));
  return next_hook;
}

void OffConflict(int64_t id) {
  std::lock_guard<std::mutex> l(HookMu());
  std::erase_if(Hooks(), [id](const auto& h) { return h.first == id; });
}

}  // namespace task
