// The drive's durable knowledge of one account: the last listing of each
// folder, the modification times set through the drive, the files left empty
// through the drive (the service takes no empty upload), and the index of the
// content cache (which slices of which content are on disk, kept folders). One SQLite
// database per account; nothing else in the program speaks SQL.
//
// The database runs in WAL mode, and every write that changes more than one
// row is one transaction: a crash (or a kill) at any point leaves either the
// state before the call or the state after it, never a mix.
//
// A StateDb is safe to use from many threads. Every call but the static ones
// takes its one lock for the call's whole run, so calls run one at a time.
// The lock is a leaf: no other lock, not even the logger's, is taken while it
// is held, and it is never held past a call's return.
//
// Errors are values of kind kLocalIo that carry SQLite's message; nothing
// throws. The reads that answer no Result (GetListing, TimesIn) answer
// "nothing kept" on a failure and say why on the logger given to Open.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "wire/model.h"

// SQLite stays out of the callers' sight.
struct sqlite3;
struct sqlite3_stmt;

namespace state {

// <$XDG_STATE_HOME or ~/.local/state>/zolanfs, absolute. XDG_STATE_HOME is
// taken only when it is absolute. "" when there is no home to put it in.
std::string StateFolder();

// The account's name in file names: 16 lower-case hex digits of the SHA-256
// of the account, so the account itself never shows.
std::string AccountKey(const std::string& account);

// The database file of `account`: StateFolder()/<AccountKey(account)>.db. The account name (a phone number) never
// shows in a file name. "" when StateFolder() is "".
std::string AccountFile(const std::string& account);

class StateDb {
 public:
  // Opens the database at `file`, making its folder (0700) and the file
  // (0600) when missing. A database of an older schema is brought up to date
  // in one transaction per step.
  //
  // A damaged or unreadable database (not a database, failing SQLite's quick
  // check, or of a schema newer than this program knows) is moved aside to
  // "<file>.damaged-<YYYYmmdd-HHMMSS>" with its -wal and -shm files, one
  // warning line says so on `log` (none when null), and a fresh database is
  // made in its place.
  //
  // Fails only when no database can be had at all (the folder cannot be
  // made, the damaged file cannot be moved, the fresh one cannot be written,
  // or another process holds it locked past the busy timeout); the caller
  // then runs without one. `log`, when given, must outlive the StateDb.
  static base::Result<std::unique_ptr<StateDb>> Open(const std::string& file, base::Logger* log);
  ~StateDb();
  StateDb(const StateDb&) = delete;
  StateDb& operator=(const StateDb&) = delete;

  struct Listing {
    std::vector<model::File> files;  // in the order they were put
    int64_t listedAtMs = 0;          // when the service gave this listing (ms since the epoch)
  };

  // Replaces the folder's listing with `files` (an empty list is a listing
  // too) in one transaction.
  base::Status PutListing(const std::string& folder_id, const std::vector<model::File>& files,
                          int64_t listed_at_ms) EXCLUDES(mu_);
  // The folder's last listing; nullopt when none was put (or it was
  // forgotten, or it cannot be read).
  std::optional<Listing> GetListing(const std::string& folder_id) EXCLUDES(mu_);
  // The folder changed through the drive since its listing was put: its
  // listing stays (offline it is still the best there is) with the time 0,
  // which says it must be asked again before it is trusted online.
  base::Status MarkStale(const std::string& folder_id) EXCLUDES(mu_);
  // Forgets the folder's listing (the folder was removed). Its times stay:
  // each names the content it belongs to, so a stale one never applies.
  base::Status ForgetListing(const std::string& folder_id) EXCLUDES(mu_);

  // A modification time set through the drive, kept with the content id it
  // belongs to: once the entry's content changes, the time no longer holds.
  struct Times {
    std::string fid;  // the content id the time belongs to
    int64_t sec = 0, nsec = 0;
    bool operator==(const Times&) const = default;
  };
  // Sets the times of `name` in the folder, replacing any it had.
  base::Status PutTimes(const std::string& folder_id, const std::string& name, const Times& t)
      EXCLUDES(mu_);
  // PutTimes for each (name, times), all in one transaction.
  base::Status PutTimesBatch(const std::string& folder_id,
                             const std::vector<std::pair<std::string, Times>>& rows) EXCLUDES(mu_);
  // Every name of the folder that has times, with them; empty when none
  // (or they cannot be read).
  std::map<std::string, Times> TimesIn(const std::string& folder_id) EXCLUDES(mu_);
  // Forgets the times of `name` in the folder; none kept is fine.
  base::Status ForgetTimes(const std::string& folder_id, const std::string& name) EXCLUDES(mu_);

  // ---- Files left empty through the drive. The service refuses an empty
  // upload, so such a file lives here: shown by the drive at (folder, name),
  // while the service entry with its old content waits to be deleted there.
  struct EmptyFile {
    std::string folderId, name;  // where the drive shows it (the folder's service id)
    std::string path;            // its drive path when last recorded, for messages
    std::string baseFid;         // the content it was emptied from; "" new here
    int64_t sec = 0, nsec = 0;   // its modification time
    // The service entry holding the old content, still to be deleted there:
    // its folder ("" once dealt with), name and id ("" when only its name
    // and base content are known).
    std::string staleFolderId, staleName, staleId;
    bool Pending() const { return !staleFolderId.empty(); }
    bool operator==(const EmptyFile&) const = default;
  };
  // Records the file at (e.folderId, e.name), replacing what that name had;
  // a stale entry the old row still waited on stays when `e` names none.
  base::Status PutEmpty(const EmptyFile& e) EXCLUDES(mu_);
  // The rows of the folder, and the rows whose stale entry is in it; empty
  // when none (or they cannot be read).
  std::vector<EmptyFile> EmptiesIn(const std::string& folder_id) EXCLUDES(mu_);
  // Every row whose stale entry is still to be dealt with.
  std::vector<EmptyFile> PendingEmpties() EXCLUDES(mu_);
  // Forgets the row; none kept is fine.
  base::Status ForgetEmpty(const std::string& folder_id, const std::string& name) EXCLUDES(mu_);
  // The file was renamed or moved: its row follows (replacing any at the new
  // place); its stale entry stays where it is.
  base::Status MoveEmpty(const std::string& from_folder, const std::string& from_name, const std::string& to_folder,
                         const std::string& to_name, const std::string& to_path) EXCLUDES(mu_);
  // The stale entry of the row is dealt with: cleared, unless the row has
  // another one by now (recorded again meanwhile).
  base::Status StaleDone(const EmptyFile& e) EXCLUDES(mu_);

  // ---- The content cache's index (cache/content_cache.h). A slice is
  // recorded only once its bytes are on disk; the cache owns the files.
  struct CachedContent {
    std::string fid;
    int64_t size = 0;
    int64_t readMs = 0;  // last read (ms since the epoch)
    bool kept = false;   // held by a kept folder
    std::map<int64_t, int64_t> slices;  // slice number → its length
  };
  // Every content with its slices; empty when none (or they cannot be read).
  std::vector<CachedContent> Contents() EXCLUDES(mu_);
  struct SliceMark {
    std::string fid;
    int64_t size = 0;  // the content's size (its row is made when missing)
    int64_t slice = 0;
    int64_t len = 0;
  };
  // Records the slices present, all in one transaction.
  base::Status MarkSlices(const std::vector<SliceMark>& marks, int64_t now_ms) EXCLUDES(mu_);
  // Forgets slices of a content (they are not whole on disk after all).
  base::Status DropSlices(const std::string& fid, const std::vector<int64_t>& slices) EXCLUDES(mu_);
  // Forgets contents with all their slices, in one transaction.
  base::Status ForgetContents(const std::vector<std::string>& fids) EXCLUDES(mu_);
  // When each content was last read, and whether a kept folder holds it; in
  // one transaction. Contents without a row are left out.
  base::Status TouchContents(const std::vector<std::pair<std::string, int64_t>>& read_ms) EXCLUDES(mu_);
  base::Status KeepContents(const std::vector<std::pair<std::string, bool>>& kept) EXCLUDES(mu_);
  // The folders kept on this machine, by path.
  std::vector<std::string> KeptFolders() EXCLUDES(mu_);
  base::Status SetKeptFolder(const std::string& path, bool kept) EXCLUDES(mu_);

  // ---- The journal of local copies: a written file's bytes live in a copy
  // in the write-cache folder, named by a unique id, from its first write
  // until the upload queue owns them. Each copy is recorded here with where
  // the drive shows it, so that a copy left by a stop, an unmount or a crash
  // is found and handed over at the next start, never orphaned.
  struct LocalCopy {
    std::string file;      // its name in the write-cache folder
    std::string folderId;  // the service id of the folder the drive shows it in
    std::string name;      // its name there
    std::string path;      // its drive path when last recorded
    bool baseKnown = false;
    std::string baseFid;   // the service content it started from; "" new here
    int64_t madeMs = 0;
    bool operator==(const LocalCopy&) const = default;
  };
  // Records the copy, replacing what its row held (a rename or move).
  base::Status PutLocalCopy(const LocalCopy& c) EXCLUDES(mu_);
  // Forgets the copy's row (handed to the queue, or deleted); none is fine.
  base::Status ForgetLocalCopy(const std::string& file) EXCLUDES(mu_);
  // Every recorded copy; empty when none (or they cannot be read).
  std::vector<LocalCopy> LocalCopies() EXCLUDES(mu_);
  // What is committed reaches the disk (the write-ahead log is synced), so
  // that an fsync of a written file outlasts a power cut.
  base::Status Sync() EXCLUDES(mu_);

  // Removes the database `file` with its -wal and -shm files (sign-out).
  // Files already missing are fine. No StateDb may have it open.
  static base::Status Remove(const std::string& file);

 private:
  struct Statements;

  StateDb(sqlite3* db, std::unique_ptr<Statements> st, base::Logger* log);

  // Steps `s` once; `what` names the work in the error.
  base::Status Run(sqlite3_stmt* s, const char* what) REQUIRES(mu_);
  base::Status Begin() REQUIRES(mu_);
  base::Status Commit() REQUIRES(mu_);
  void Rollback() REQUIRES(mu_);
  base::Status ReplaceListing(const std::string& folder_id, const std::vector<model::File>& files,
                              int64_t listed_at_ms) REQUIRES(mu_);
  base::Status PutTimesLocked(const std::string& folder_id, const std::string& name, const Times& t)
      REQUIRES(mu_);
  base::Result<std::optional<Listing>> ReadListing(const std::string& folder_id) REQUIRES(mu_);
  // The rows statement `s` (bound) selects.
  base::Result<std::vector<EmptyFile>> ReadEmpties(sqlite3_stmt* s) REQUIRES(mu_);
  // Runs `row` for each item in one transaction: all rows or none.
  template <class T, class F>
  base::Status Batch(const std::vector<T>& items, F row) REQUIRES(mu_);
  base::Error Failure(const char* what) REQUIRES(mu_);
  void Warn(const std::string& line) EXCLUDES(mu_);

  base::Logger* const log_;
  base::Mutex mu_;
  sqlite3* const db_ PT_GUARDED_BY(mu_);
  std::unique_ptr<Statements> st_ PT_GUARDED_BY(mu_);
};

}  // namespace state
