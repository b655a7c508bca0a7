/*
 * Stores folder listings, file times, the content cache's index, empty files and local copies in a
 * SQLite database whose file name is derived from the account. Open creates or repairs the file,
 * prepares the statements and hands both to a StateDb, which owns them until its destructor. From
 * then on a call takes mu_, binds values to a prepared statement through Use and steps it; writes
 * of several rows run between Begin and Commit, so they land together or not at all. Writes report
 * failure as a Status, while the public reads log a warning and answer empty, so their callers see
 * a failed read as nothing stored.
 */
#include "state/state_db.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/paths.h"
#include "state/schema.h"

namespace state {

namespace {

// Owner-only modes: the database holds file names, creators and paths of the account.
constexpr unsigned kFolderMode = 0700;
constexpr unsigned kFileMode = 0600;
// The files SQLite keeps beside a database in WAL mode.
constexpr const char* kSideFiles[] = {"-wal", "-shm"};

base::Error IoError(std::string message) {
  return base::Error(base::ErrorKind::kLocalIo, std::move(message));
}

// Reads errno when it runs, so call it straight after the failed system call, before anything else
// can overwrite the value.
std::string Errno(const std::string& what, const std::string& path) {
  return "state: " + what + " " + path + ": " + std::strerror(errno);
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone, and MoveAside
// will not choose a name that such a link already holds.
bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// "/a/b.db" gives "/a", "/b.db" gives "/" and a bare "b.db" gives ".", so the answer can always be
// passed on as a folder.
std::string FolderOf(const std::string& file) {
  size_t slash = file.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : file.substr(0, slash);
}

// Makes the file with the program's mode when it is missing (SQLite would
// make it readable by all), and narrows the mode of one that is there. The
// -wal and -shm files SQLite makes take the database file's mode.
// Answers errno when the file can be neither made nor opened.
int EnsureFile(const std::string& file) {
  // Without O_TRUNC or O_EXCL an existing database keeps its contents and a missing one starts
  // with zero bytes.
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
  if (fd < 0) return errno;
  // The mode given to open applies only to a file it creates, and the umask can cut it; this sets
  // exactly 0600 in both cases.
  fchmod(fd, kFileMode);
  close(fd);
  return 0;
}

// Moves `file` and its side files aside to "<file>.damaged-<local time>",
// answering the new name. A side file that cannot be moved is removed: left
// in place, an old -wal would be replayed into the fresh database.
base::Result<std::string> MoveAside(const std::string& file) {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  std::string aside = file + ".damaged-" + stamp;
  // Two damaged files within one second keep both.
  for (int n = 2; Exists(aside); ++n) aside = file + ".damaged-" + stamp + "-" + std::to_string(n);

  // A database file that is already gone counts as moved, and the loop below still deals with side
  // files it may have left. The new name is in the same folder, so the rename stays within one
  // file system.
  if (rename(file.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
    return IoError(Errno("cannot move the damaged database aside:", file));
  }
  // The suffix goes after the new name, so "x.db-wal" becomes "x.db.damaged-<stamp>-wal". That is
  // the name SQLite looks for beside the moved database, so the set can still be opened together.
  for (const char* side : kSideFiles) {
    std::string from = file + side;
    // errno is looked at only when the rename failed, because a successful call does not reset it.
    if (rename(from.c_str(), (aside + side).c_str()) == 0 || errno == ENOENT) continue;
    if (unlink(from.c_str()) != 0 && errno != ENOENT) {
      return IoError(Errno("cannot move the damaged database's file aside:", from));
    }
  }
  return aside;
}

// One try at opening `file` and bringing it up.
struct Attempt {
  sqlite3* db = nullptr;  // set when it worked
  schema::Trouble trouble;
};

// Answers either an open connection in db or a null db with the reason in trouble. The damaged
// flag in that reason decides whether Open moves the file aside or leaves it alone.
Attempt TryOpen(const std::string& file) {
  Attempt a;
  if (int err = EnsureFile(file); err != 0) {
    // A file that is there and cannot be opened is unreadable: damaged. One
    // that cannot be made is a folder's trouble.
    a.trouble = {std::string("cannot open: ") + std::strerror(err), Exists(file)};
    return a;
  }
  sqlite3* db = nullptr;
  // No SQLite mutex: the StateDb's own lock serialises every use of the connection.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  std::optional<schema::Trouble> t;
  if (rc != SQLITE_OK) {
    t = schema::FromCode(db, rc, "opening");
  } else {
    // A file EnsureFile has just made is empty, which SQLite accepts as a database of user_version
    // 0. BringUp then runs every schema step on it, so new and old files take the same path.
    t = schema::BringUp(db);
  }
  // sqlite3_open_v2 can leave a handle behind even when it fails, so both kinds of failure close
  // it here. The trouble already holds its own copy of the error text, which would be lost with
  // the connection.
  if (t) {
    sqlite3_close(db);  // a null db is fine
    a.trouble = std::move(*t);
    return a;
  }
  a.db = db;
  return a;
}

// Resets a statement's bindings and state when it goes out of scope, so each
// prepared statement is ready for its next use whatever path left this one.
// Text is bound without a copy: it lives until the reset.
class Use {
 public:
  explicit Use(sqlite3_stmt* s) : s_(s) {}
  ~Use() {
    // Reset comes before the bindings are cleared: it ends the statement's run, after which
    // nothing reads the bound text. A SELECT left without a reset would also hold its read
    // transaction open. The result is ignored because reset only repeats the error of the last
    // step, which the caller has already seen.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

  // Parameters count from 1, while result columns count from 0. The string must outlive this Use,
  // so never pass a temporary. The length is given explicitly, so embedded zero bytes are kept,
  // and an empty string is stored as '' and not as NULL, which the NOT NULL columns would refuse.
  Use& Text(int i, const std::string& v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Use& Int(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

std::string ColumnText(sqlite3_stmt* s, int i) {
  // The text is fetched before its length is asked for, because sqlite3_column_bytes reports the
  // size of the form the last conversion produced. NULL becomes an empty string.
  const unsigned char* t = sqlite3_column_text(s, i);
  return t ? std::string(reinterpret_cast<const char*>(t),
                         static_cast<size_t>(sqlite3_column_bytes(s, i)))
           : std::string();
}

}  // namespace

// Answers "" when neither an absolute XDG_STATE_HOME nor an absolute home folder is there.
// AccountFile passes that on and Open refuses it, so the database never lands relative to the
// working directory.
std::string StateFolder() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/zolanfs";
  std::string home = platform::HomeDir();
  if (home.empty() || home[0] != '/') return "";
  return home + "/.local/state/zolanfs";
}

// Names the account by the first 8 bytes of its SHA-256, written as 16 hex digits, so characters
// such as '/' in the account cannot change the path. The same account must keep giving the same
// key: another length or digest would leave existing databases unfound.
std::string AccountKey(const std::string& account) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(account.data()), account.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 8; ++i) {
    // High half first: the byte 0x3f gives '3' (0x3f >> 4 is 3) and then 'f' (0x3f & 0xf is 15).
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 0xf];
  }
  return name;
}

std::string AccountFile(const std::string& account) {
  std::string folder = StateFolder();
  if (folder.empty()) return "";
  return folder + "/" + AccountKey(account) + ".db";
}

// Every statement the StateDb runs, prepared once at Open.
struct StateDb::Statements {
  // A new statement needs a field here, a place in the destructor's list and a row in Prepare's
  // table. If the destructor misses one, it stays live and sqlite3_close refuses to close the
  // connection.
  sqlite3_stmt* begin_read = nullptr;
  sqlite3_stmt* begin_write = nullptr;
  sqlite3_stmt* commit = nullptr;
  sqlite3_stmt* rollback = nullptr;
  sqlite3_stmt* listing_put = nullptr;
  sqlite3_stmt* listing_get = nullptr;
  sqlite3_stmt* listing_drop = nullptr;
  sqlite3_stmt* listing_stale = nullptr;
  sqlite3_stmt* entries_get = nullptr;
  sqlite3_stmt* entries_drop = nullptr;
  sqlite3_stmt* entry_put = nullptr;
  sqlite3_stmt* times_put = nullptr;
  sqlite3_stmt* times_get = nullptr;
  sqlite3_stmt* times_drop = nullptr;
  sqlite3_stmt* contents_get = nullptr;
  sqlite3_stmt* slices_get = nullptr;
  sqlite3_stmt* content_put = nullptr;
  sqlite3_stmt* slice_put = nullptr;
  sqlite3_stmt* slice_drop = nullptr;
  sqlite3_stmt* content_drop = nullptr;
  sqlite3_stmt* content_slices_drop = nullptr;
  sqlite3_stmt* content_touch = nullptr;
  sqlite3_stmt* content_keep = nullptr;
  sqlite3_stmt* kept_get = nullptr;
  sqlite3_stmt* kept_put = nullptr;
  sqlite3_stmt* kept_drop = nullptr;
  sqlite3_stmt* empty_put = nullptr;
  sqlite3_stmt* empties_in = nullptr;
  sqlite3_stmt* empties_pending = nullptr;
  sqlite3_stmt* empty_drop = nullptr;
  sqlite3_stmt* empty_move = nullptr;
  sqlite3_stmt* empty_stale_done = nullptr;
  sqlite3_stmt* copy_put = nullptr;
  sqlite3_stmt* copy_drop = nullptr;
  sqlite3_stmt* copies_get = nullptr;

  // Also runs after a Prepare that stopped half-way; the statements it did not reach are still
  // null then.
  ~Statements() {
    for (sqlite3_stmt* s :
         {begin_read, begin_write, commit, rollback, listing_put, listing_get, listing_drop, listing_stale,
          entries_get, entries_drop, entry_put, times_put, times_get, times_drop, contents_get, slices_get,
          content_put, slice_put, slice_drop, content_drop, content_slices_drop, content_touch, content_keep,
          kept_get, kept_put, kept_drop, empty_put, empties_in, empties_pending, empty_drop,
          empty_move, empty_stale_done, copy_put, copy_drop, copies_get}) {
      sqlite3_finalize(s);  // null is fine
    }
  }

  // Needs a database that BringUp has already migrated, because SQLite resolves table and column
  // names while compiling and fails on a missing one. Stops at the first failure and leaves the
  // statements made so far to the destructor.
  std::optional<schema::Trouble> Prepare(sqlite3* db) {
    struct {
      sqlite3_stmt** s;
      const char* sql;
    } all[] = {
        {&begin_read, "BEGIN"},
        // IMMEDIATE: a write takes the write lock at once, so it never fails
        // half-way on a lock another connection took after its first read.
        {&begin_write, "BEGIN IMMEDIATE"},
        {&commit, "COMMIT"},
        {&rollback, "ROLLBACK"},
        {&listing_put,
         "INSERT INTO listing (folder_id, listed_at_ms) VALUES (?1, ?2) "
         "ON CONFLICT (folder_id) DO UPDATE SET listed_at_ms = excluded.listed_at_ms"},
        {&listing_get, "SELECT listed_at_ms FROM listing WHERE folder_id = ?1"},
        {&listing_drop, "DELETE FROM listing WHERE folder_id = ?1"},
        {&listing_stale, "UPDATE listing SET listed_at_ms = 0 WHERE folder_id = ?1"},
        {&entries_get,
         "SELECT id, name, family_id, create_time, creator, type, size, fid, thumb_url, file_type "
         "FROM entry WHERE folder_id = ?1 ORDER BY position"},
        {&entries_drop, "DELETE FROM entry WHERE folder_id = ?1"},
        {&entry_put,
         "INSERT INTO entry (folder_id, position, id, name, family_id, create_time, creator, "
         "type, size, fid, thumb_url, file_type) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)"},
        {&times_put,
         "INSERT INTO times (folder_id, name, fid, sec, nsec) VALUES (?1, ?2, ?3, ?4, ?5) "
         "ON CONFLICT (folder_id, name) DO UPDATE "
         "SET fid = excluded.fid, sec = excluded.sec, nsec = excluded.nsec"},
        {&times_get, "SELECT name, fid, sec, nsec FROM times WHERE folder_id = ?1"},
        {&times_drop, "DELETE FROM times WHERE folder_id = ?1 AND name = ?2"},
        {&contents_get, "SELECT fid, size, read_ms, kept FROM content"},
        {&slices_get, "SELECT fid, slice, len FROM slice"},
        {&content_put,
         "INSERT INTO content (fid, size, read_ms, kept) VALUES (?1, ?2, ?3, 0) "
         "ON CONFLICT (fid) DO NOTHING"},
        {&slice_put,
         "INSERT INTO slice (fid, slice, len) VALUES (?1, ?2, ?3) "
         "ON CONFLICT (fid, slice) DO UPDATE SET len = excluded.len"},
        {&slice_drop, "DELETE FROM slice WHERE fid = ?1 AND slice = ?2"},
        {&content_drop, "DELETE FROM content WHERE fid = ?1"},
        {&content_slices_drop, "DELETE FROM slice WHERE fid = ?1"},
        {&content_touch, "UPDATE content SET read_ms = ?2 WHERE fid = ?1"},
        {&content_keep, "UPDATE content SET kept = ?2 WHERE fid = ?1"},
        {&kept_get, "SELECT path FROM kept_folder ORDER BY path"},
        {&kept_put, "INSERT INTO kept_folder (path) VALUES (?1) ON CONFLICT (path) DO NOTHING"},
        {&kept_drop, "DELETE FROM kept_folder WHERE path = ?1"},
        {&empty_put,
         "INSERT INTO empty_file (folder_id, name, path, base_fid, sec, nsec, stale_folder, stale_name, stale_id) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
         "ON CONFLICT (folder_id, name) DO UPDATE SET path = excluded.path, base_fid = excluded.base_fid, "
         "sec = excluded.sec, nsec = excluded.nsec, "
         "stale_folder = iif(excluded.stale_folder = '', stale_folder, excluded.stale_folder), "
         "stale_name = iif(excluded.stale_folder = '', stale_name, excluded.stale_name), "
         "stale_id = iif(excluded.stale_folder = '', stale_id, excluded.stale_id)"},
        {&empties_in,
         "SELECT folder_id, name, path, base_fid, sec, nsec, stale_folder, stale_name, stale_id "
         "FROM empty_file WHERE folder_id = ?1 OR stale_folder = ?1 ORDER BY folder_id, name"},
        {&empties_pending,
         "SELECT folder_id, name, path, base_fid, sec, nsec, stale_folder, stale_name, stale_id "
         "FROM empty_file WHERE stale_folder <> '' ORDER BY folder_id, name"},
        {&empty_drop, "DELETE FROM empty_file WHERE folder_id = ?1 AND name = ?2"},
        {&empty_move,
         "UPDATE OR REPLACE empty_file SET folder_id = ?3, name = ?4, path = ?5 WHERE folder_id = ?1 AND name = ?2"},
        {&empty_stale_done,
         "UPDATE empty_file SET stale_folder = '', stale_name = '', stale_id = '' "
         "WHERE folder_id = ?1 AND name = ?2 AND stale_folder = ?3 AND stale_name = ?4 AND stale_id = ?5"},
        {&copy_put,
         "INSERT OR REPLACE INTO local_copy (file, folder_id, name, path, base_known, base_fid, made_ms) "
         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"},
        {&copy_drop, "DELETE FROM local_copy WHERE file = ?1"},
        {&copies_get,
         "SELECT file, folder_id, name, path, base_known, base_fid, made_ms FROM local_copy ORDER BY made_ms, file"},
    };
    for (auto& [s, sql] : all) {
      // The persistent flag tells SQLite that the statement will be kept and reused for a long
      // time, which affects how it allocates the memory for it.
      int rc = sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, s, nullptr);
      if (rc != SQLITE_OK) return schema::FromCode(db, rc, std::string("preparing ") + sql);
    }
    return std::nullopt;
  }
};

// Tries once, and only for a damaged file moves it aside and tries a second time. Trouble around
// the file, such as a lock or a full disk, is returned with the file untouched. On success the
// connection and its statements pass to the new StateDb.
base::Result<std::unique_ptr<StateDb>> StateDb::Open(const std::string& file, base::Logger* log) {
  if (file.empty()) return IoError("state: no database file (no home folder)");
  std::string folder = FolderOf(file);
  if (!platform::MakeDirs(folder, kFolderMode))
    return IoError(Errno("cannot make the folder", folder));

  // Lives outside the lambda so that the statements of the successful attempt can be handed to the
  // StateDb at the end.
  std::unique_ptr<Statements> st;
  // One try at opening the file, with every statement prepared.
  auto attempt = [&]() -> Attempt {
    Attempt a = TryOpen(file);
    if (!a.db) return a;
    st = std::make_unique<Statements>();
    if (auto t = st->Prepare(a.db)) {
      // A database of this schema version without the tables it names is as damaged as any.
      st.reset();
      sqlite3_close(a.db);
      return Attempt{nullptr, std::move(*t)};
    }
    return a;
  };

  Attempt a = attempt();
  if (!a.db) {
    if (!a.trouble.damaged) return IoError("state: " + file + ": " + a.trouble.message);
    base::Result<std::string> aside = MoveAside(file);
    if (!aside.ok()) return aside.error();
    // The logger may be null, as in Warn.
    if (log) {
      log->Warning("state: the database " + file + " is damaged (" + a.trouble.message +
                   "); moved aside to " + *aside + ", starting a fresh one");
    }
    // The old file is out of the way, so this attempt starts from an empty one. A second failure
    // is returned whatever its kind, so one call moves at most one database aside.
    a = attempt();
    if (!a.db) return IoError("state: " + file + ": " + a.trouble.message);
  }
  return std::unique_ptr<StateDb>(new StateDb(a.db, std::move(st), log));
}

StateDb::StateDb(sqlite3* db, std::unique_ptr<Statements> st, base::Logger* log)
    : log_(log), db_(db), st_(std::move(st)) {}

StateDb::~StateDb() {
  // Statements first: a connection with live statements does not close.
  // The last connection to close folds the -wal back into the database.
  st_.reset();
  sqlite3_close(db_);
}

// sqlite3_errmsg describes the most recent call on the connection. Call this with mu_ held and
// before any other SQLite call, a rollback included, or the message may belong to something else.
base::Error StateDb::Failure(const char* what) {
  return IoError(std::string("state: ") + what + ": " + sqlite3_errmsg(db_));
}

// The read methods call this after letting go of mu_, so writing to the log does not hold up other
// users of the database.
void StateDb::Warn(const std::string& line) {
  if (log_) log_->Warning(line);
}

// Steps once and leaves the reset to the caller's Use. An UPDATE or DELETE that matches no row
// also ends in SQLITE_DONE, so changing or forgetting something that is not stored is a success.
base::Status StateDb::Run(sqlite3_stmt* s, const char* what) {
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) return base::Ok();
  return Failure(what);
}

// Callers hold mu_ until the matching Commit or Rollback. SQLite does not nest BEGIN, so code
// running inside a transaction must not call this again.
base::Status StateDb::Begin() {
  Use u(st_->begin_write);
  return Run(u.get(), "starting a write");
}

base::Status StateDb::Commit() {
  base::Status s;
  {
    // The inner scope resets the commit statement before Rollback runs. A COMMIT that fails, for
    // example on a busy database, can leave the transaction open, and the next Begin would then
    // fail.
    Use u(st_->commit);
    s = Run(u.get(), "committing");
  }
  if (!s.ok()) Rollback();
  return s;
}

// The result is not reported, since the callers already hold the error that led here. Without an
// open transaction this does nothing.
void StateDb::Rollback() {
  // SQLite may have rolled the transaction back itself (after an I/O error or a full disk).
  if (sqlite3_get_autocommit(db_)) return;
  Use u(st_->rollback);
  sqlite3_step(u.get());
}

// Expects mu_ held and a write transaction open, because a failure can leave the old entries
// dropped and only some new ones written; PutListing rolls that back.
base::Status StateDb::ReplaceListing(const std::string& folder_id,
                                     const std::vector<model::File>& files, int64_t listed_at_ms) {
  {
    // The old entries go first because the new ones reuse positions from 0. When 5 files are
    // replaced by 3, positions 0 to 2 would otherwise clash with the primary key and positions 3
    // and 4 would survive as files no longer listed.
    Use u(st_->entries_drop);
    u.Text(1, folder_id);
    if (auto s = Run(u.get(), "dropping a listing's entries"); !s.ok()) return s;
  }
  {
    // Written even when files is empty: this row is what lets ReadListing tell a folder listed as
    // empty from one never listed.
    Use u(st_->listing_put);
    u.Text(1, folder_id).Int(2, listed_at_ms);
    if (auto s = Run(u.get(), "writing a listing"); !s.ok()) return s;
  }
  for (size_t i = 0; i < files.size(); ++i) {
    const model::File& f = files[i];
    // A fresh Use for each file resets the statement before the next one binds. The bound strings
    // belong to files, which outlives the loop.
    Use u(st_->entry_put);
    u.Text(1, folder_id).Int(2, static_cast<int64_t>(i));
    u.Text(3, f.Id).Text(4, f.Name).Int(5, f.FamilyId).Text(6, f.CreateTime).Text(7, f.Creator);
    u.Int(8, f.Type).Int(9, f.Size).Text(10, f.Fid).Text(11, f.ThumbUrl).Text(12, f.FileType);
    if (auto s = Run(u.get(), "writing a listing's entry"); !s.ok()) return s;
  }
  return base::Ok();
}

base::Status StateDb::PutListing(const std::string& folder_id,
                                 const std::vector<model::File>& files, int64_t listed_at_ms) {
  base::MutexLock lock(&mu_);
  if (auto s = Begin(); !s.ok()) return s;
  if (auto s = ReplaceListing(folder_id, files, listed_at_ms); !s.ok()) {
    Rollback();
    return s;
  }
  return Commit();
}

// Has three outcomes: an error, an empty optional when the folder has no listing row, or the
// listing with its files in stored order. Expects mu_ held and, for a consistent pair of reads,
// the transaction GetListing opens.
base::Result<std::optional<StateDb::Listing>> StateDb::ReadListing(const std::string& folder_id) {
  Listing out;
  {
    Use u(st_->listing_get);
    u.Text(1, folder_id);
    int rc = sqlite3_step(u.get());
    if (rc == SQLITE_DONE) return std::optional<Listing>();
    if (rc != SQLITE_ROW) return Failure("reading a listing");
    out.listedAtMs = sqlite3_column_int64(u.get(), 0);
  }
  Use u(st_->entries_get);
  u.Text(1, folder_id);
  sqlite3_stmt* s = u.get();
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    // The column numbers below follow the order of the SELECT in entries_get, so a change to one
    // needs the same change to the other.
    model::File& f = out.files.emplace_back();
    f.Id = ColumnText(s, 0);
    f.Name = ColumnText(s, 1);
    f.FamilyId = sqlite3_column_int64(s, 2);
    f.CreateTime = ColumnText(s, 3);
    f.Creator = ColumnText(s, 4);
    f.Type = sqlite3_column_int64(s, 5);
    f.Size = sqlite3_column_int64(s, 6);
    f.Fid = ColumnText(s, 7);
    f.ThumbUrl = ColumnText(s, 8);
    f.FileType = ColumnText(s, 9);
  }
  // The loop ends on any result other than a row, so this separates the real end from an error. A
  // listing cut short is never returned as a whole one.
  if (rc != SQLITE_DONE) return Failure("reading a listing's entries");
  return std::optional<Listing>(std::move(out));
}

std::optional<StateDb::Listing> StateDb::GetListing(const std::string& folder_id) {
  base::Result<std::optional<Listing>> got = std::optional<Listing>();
  {
    base::MutexLock lock(&mu_);
    // One read transaction: the listing's time and its entries come from the
    // same snapshot, whatever another process writes meanwhile.
    base::Status begun;
    {
      // A plain BEGIN takes no lock yet; the snapshot is fixed by the first SELECT in ReadListing
      // and holds for the second.
      Use u(st_->begin_read);
      begun = Run(u.get(), "starting a read");
    }
    if (!begun.ok()) {
      got = begun.error();
    } else {
      got = ReadListing(folder_id);
      Rollback();  // nothing was written: ending the read is all it does
    }
  }
  // Failure and "no listing kept" both reach the caller as nullopt; only the warning tells them
  // apart.
  if (!got.ok()) {
    Warn(got.error().message());
    return std::nullopt;
  }
  return std::move(got).value();
}

// Sets the listing's time to 0 and keeps its entries, so GetListing still returns the files, with
// listedAtMs 0. A single statement needs no Begin, as SQLite commits it by itself.
base::Status StateDb::MarkStale(const std::string& folder_id) {
  base::MutexLock lock(&mu_);
  Use u(st_->listing_stale);
  u.Text(1, folder_id);
  return Run(u.get(), "marking a listing stale");
}

base::Status StateDb::ForgetListing(const std::string& folder_id) {
  base::MutexLock lock(&mu_);
  if (auto s = Begin(); !s.ok()) return s;
  base::Status s;
  // The tables have no foreign key between them, so both deletes are needed. One transaction keeps
  // a failure from leaving a listing row without its entries, which would read as an empty folder.
  for (sqlite3_stmt* drop : {st_->entries_drop, st_->listing_drop}) {
    Use u(drop);
    u.Text(1, folder_id);
    s = Run(u.get(), "forgetting a listing");
    if (!s.ok()) break;
  }
  if (s.ok()) return Commit();
  Rollback();
  return s;
}

// For callers that already hold mu_: PutTimes runs it as a statement of its own, PutTimesBatch
// inside a transaction. A row already there for the same folder and name is overwritten.
base::Status StateDb::PutTimesLocked(const std::string& folder_id, const std::string& name,
                                     const Times& t) {
  Use u(st_->times_put);
  u.Text(1, folder_id).Text(2, name).Text(3, t.fid).Int(4, t.sec).Int(5, t.nsec);
  return Run(u.get(), "writing times");
}

base::Status StateDb::PutTimes(const std::string& folder_id, const std::string& name,
                               const Times& t) {
  base::MutexLock lock(&mu_);
  return PutTimesLocked(folder_id, name, t);
}

// One commit covers all rows, and the first failure undoes those before it. If a name occurs
// twice, the later pair wins.
base::Status StateDb::PutTimesBatch(const std::string& folder_id,
                                    const std::vector<std::pair<std::string, Times>>& rows) {
  base::MutexLock lock(&mu_);
  if (auto s = Begin(); !s.ok()) return s;
  base::Status s;
  for (const auto& [name, t] : rows) {
    s = PutTimesLocked(folder_id, name, t);
    if (!s.ok()) break;
  }
  if (s.ok()) return Commit();
  Rollback();
  return s;
}

std::map<std::string, StateDb::Times> StateDb::TimesIn(const std::string& folder_id) {
  std::map<std::string, Times> out;
  std::optional<base::Error> failed;
  {
    base::MutexLock lock(&mu_);
    Use u(st_->times_get);
    u.Text(1, folder_id);
    sqlite3_stmt* s = u.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out[ColumnText(s, 0)] =
          Times{ColumnText(s, 1), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3)};
    }
    if (rc != SQLITE_DONE) {
      failed = Failure("reading times");
      // Drops the rows read before the error, so a caller gets all of the folder's times or none.
      out.clear();
    }
  }
  if (failed) Warn(failed->message());
  return out;
}

base::Status StateDb::ForgetTimes(const std::string& folder_id, const std::string& name) {
  base::MutexLock lock(&mu_);
  Use u(st_->times_drop);
  u.Text(1, folder_id).Text(2, name);
  return Run(u.get(), "forgetting times");
}

// Runs row on the items inside one write transaction and rolls everything back at the first
// failure. The caller holds mu_, and row must not begin or commit by itself. An empty list
// succeeds without touching the database.
template <class T, class F>
base::Status StateDb::Batch(const std::vector<T>& items, F row) {
  if (items.empty()) return base::Ok();
  if (auto s = Begin(); !s.ok()) return s;
  for (const T& item : items) {
    if (base::Status s = row(item); !s.ok()) {
      Rollback();
      return s;
    }
  }
  return Commit();
}

std::vector<StateDb::CachedContent> StateDb::Contents() {
  std::vector<CachedContent> out;
  std::optional<base::Error> failed;
  {
    base::MutexLock lock(&mu_);
    // Maps a content id to its index in out, so each slice finds its content without a search
    // through the vector. Indexes stay valid while out grows, where pointers to its elements would
    // not.
    std::map<std::string, size_t> at;
    {
      Use u(st_->contents_get);
      sqlite3_stmt* s = u.get();
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        at[ColumnText(s, 0)] = out.size();
        out.push_back(CachedContent{ColumnText(s, 0), sqlite3_column_int64(s, 1), sqlite3_column_int64(s, 2),
                                    sqlite3_column_int64(s, 3) != 0, {}});
      }
      if (rc != SQLITE_DONE) failed = Failure("reading the cache index");
    }
    if (!failed) {
      Use u(st_->slices_get);
      sqlite3_stmt* s = u.get();
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        auto it = at.find(ColumnText(s, 0));
        // Slices whose content id was not among the rows read above are skipped. A row (fid "a",
        // slice 2, len 100) sets slices[2] = 100 on the content "a".
        if (it != at.end()) out[it->second].slices[sqlite3_column_int64(s, 1)] = sqlite3_column_int64(s, 2);
      }
      if (rc != SQLITE_DONE) failed = Failure("reading the cache index's slices");
    }
  }
  if (failed) {
    Warn(failed->message());
    out.clear();
  }
  return out;
}

base::Status StateDb::MarkSlices(const std::vector<SliceMark>& marks, int64_t now_ms) {
  base::MutexLock lock(&mu_);
  return Batch(marks, [&](const SliceMark& m) {
    // The lock was taken by the enclosing method and is still held, as Batch calls this lambda
    // before returning.
    mu_.AssertHeld();
    {
      // Must not disturb a content already recorded: the insert does nothing then, so its size,
      // read time and kept flag stay. For slices 0 and 1 of a new content, the first mark creates
      // the row with kept 0 and the second adds only its slice. The slice statement does update
      // len if that slice was recorded before.
      Use u(st_->content_put);
      u.Text(1, m.fid).Int(2, m.size).Int(3, now_ms);
      if (auto s = Run(u.get(), "recording cached content"); !s.ok()) return s;
    }
    Use u(st_->slice_put);
    u.Text(1, m.fid).Int(2, m.slice).Int(3, m.len);
    return Run(u.get(), "recording a cached slice");
  });
}

// Removes slice rows only. The content row stays even when its last slice goes, and Contents then
// returns it with an empty slices map; ForgetContents removes the row itself.
base::Status StateDb::DropSlices(const std::string& fid, const std::vector<int64_t>& slices) {
  base::MutexLock lock(&mu_);
  return Batch(slices, [&](int64_t k) {
    mu_.AssertHeld();
    Use u(st_->slice_drop);
    u.Text(1, fid).Int(2, k);
    return Run(u.get(), "forgetting a cached slice");
  });
}

base::Status StateDb::ForgetContents(const std::vector<std::string>& fids) {
  base::MutexLock lock(&mu_);
  return Batch(fids, [&](const std::string& fid) {
    mu_.AssertHeld();
    // Both deletes for an id share the batch's transaction, so no slices remain without their
    // content row.
    for (sqlite3_stmt* drop : {st_->content_slices_drop, st_->content_drop}) {
      Use u(drop);
      u.Text(1, fid);
      if (auto s = Run(u.get(), "forgetting cached content"); !s.ok()) return s;
    }
    return base::Ok();
  });
}

base::Status StateDb::TouchContents(const std::vector<std::pair<std::string, int64_t>>& read_ms) {
  base::MutexLock lock(&mu_);
  return Batch(read_ms, [&](const std::pair<std::string, int64_t>& r) {
    mu_.AssertHeld();
    // An update, not an insert: an id without a content row is passed over silently and does not
    // come back into the index.
    Use u(st_->content_touch);
    u.Text(1, r.first).Int(2, r.second);
    return Run(u.get(), "noting a content read");
  });
}

base::Status StateDb::KeepContents(const std::vector<std::pair<std::string, bool>>& kept) {
  base::MutexLock lock(&mu_);
  return Batch(kept, [&](const std::pair<std::string, bool>& k) {
    mu_.AssertHeld();
    // Changes only rows that exist. New contents enter through MarkSlices with kept 0, so the flag
    // has to be set after the first slice is recorded.
    Use u(st_->content_keep);
    u.Text(1, k.first).Int(2, k.second ? 1 : 0);
    return Run(u.get(), "noting kept content");
  });
}

std::vector<std::string> StateDb::KeptFolders() {
  std::vector<std::string> out;
  std::optional<base::Error> failed;
  {
    base::MutexLock lock(&mu_);
    Use u(st_->kept_get);
    sqlite3_stmt* s = u.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out.push_back(ColumnText(s, 0));
    if (rc != SQLITE_DONE) failed = Failure("reading the kept folders");
  }
  if (failed) {
    Warn(failed->message());
    out.clear();
  }
  return out;
}

base::Status StateDb::SetKeptFolder(const std::string& path, bool kept) {
  base::MutexLock lock(&mu_);
  // Both statements can be repeated: keeping a folder already kept and dropping one not kept
  // succeed without a change.
  Use u(kept ? st_->kept_put : st_->kept_drop);
  u.Text(1, path);
  return Run(u.get(), "noting a kept folder");
}

base::Status StateDb::PutEmpty(const EmptyFile& e) {
  base::MutexLock lock(&mu_);
  // On an existing row the path, base content and times are overwritten, but the three stale
  // columns change only when staleFolderId is not empty. If the row waits to delete an entry in
  // folder "F1" and the file is recorded again with an empty staleFolderId, "F1" with its name and
  // id is kept, so that pending deletion is not lost.
  Use u(st_->empty_put);
  u.Text(1, e.folderId).Text(2, e.name).Text(3, e.path).Text(4, e.baseFid).Int(5, e.sec).Int(6, e.nsec);
  u.Text(7, e.staleFolderId).Text(8, e.staleName).Text(9, e.staleId);
  return Run(u.get(), "recording an empty file");
}

// Serves both queries on empty files, which select the same nine columns in this order. The caller
// holds mu_, binds the parameters and keeps the Use that resets the statement.
base::Result<std::vector<StateDb::EmptyFile>> StateDb::ReadEmpties(sqlite3_stmt* s) {
  std::vector<EmptyFile> out;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    out.push_back(EmptyFile{ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2), ColumnText(s, 3),
                            sqlite3_column_int64(s, 4), sqlite3_column_int64(s, 5), ColumnText(s, 6),
                            ColumnText(s, 7), ColumnText(s, 8)});
  }
  if (rc != SQLITE_DONE) return Failure("reading the empty files");
  return out;
}

std::vector<StateDb::EmptyFile> StateDb::EmptiesIn(const std::string& folder_id) {
  base::Result<std::vector<EmptyFile>> got = std::vector<EmptyFile>();
  {
    base::MutexLock lock(&mu_);
    // Matches the folder as the file's own place or as the place of its stale entry. A file moved
    // from folder A to B whose old entry still waits in A is therefore found from both.
    Use u(st_->empties_in);
    u.Text(1, folder_id);
    got = ReadEmpties(u.get());
  }
  if (!got.ok()) {
    Warn(got.error().message());
    return {};
  }
  return std::move(got).value();
}

std::vector<StateDb::EmptyFile> StateDb::PendingEmpties() {
  base::Result<std::vector<EmptyFile>> got = std::vector<EmptyFile>();
  {
    base::MutexLock lock(&mu_);
    // Selects the rows with a non-empty stale_folder, the mark of a deletion still to be made.
    Use u(st_->empties_pending);
    got = ReadEmpties(u.get());
  }
  if (!got.ok()) {
    Warn(got.error().message());
    return {};
  }
  return std::move(got).value();
}

// Deletes the whole row, including any stale entry it names, so PendingEmpties no longer reports
// that deletion.
base::Status StateDb::ForgetEmpty(const std::string& folder_id, const std::string& name) {
  base::MutexLock lock(&mu_);
  Use u(st_->empty_drop);
  u.Text(1, folder_id).Text(2, name);
  return Run(u.get(), "forgetting an empty file");
}

base::Status StateDb::MoveEmpty(const std::string& from_folder, const std::string& from_name,
                                const std::string& to_folder, const std::string& to_name, const std::string& to_path) {
  base::MutexLock lock(&mu_);
  // Only the folder, name and path change; the base content, times and stale entry travel with the
  // row. A row already at the target key is replaced, where a plain UPDATE would fail on the
  // primary key. Without a source row nothing changes.
  Use u(st_->empty_move);
  u.Text(1, from_folder).Text(2, from_name).Text(3, to_folder).Text(4, to_name).Text(5, to_path);
  return Run(u.get(), "moving an empty file");
}

base::Status StateDb::StaleDone(const EmptyFile& e) {
  base::MutexLock lock(&mu_);
  // Matches the stale entry as well as the file. If PutEmpty has recorded a different stale entry
  // since e was read, no row matches and the newer one stays pending; the call still succeeds.
  Use u(st_->empty_stale_done);
  u.Text(1, e.folderId).Text(2, e.name).Text(3, e.staleFolderId).Text(4, e.staleName).Text(5, e.staleId);
  return Run(u.get(), "clearing an empty file's stale entry");
}

base::Status StateDb::PutLocalCopy(const LocalCopy& c) {
  base::MutexLock lock(&mu_);
  // Replaces the whole row if the file name is already recorded. The order of the bindings follows
  // the column list of copy_put, with the flag stored as 0 or 1.
  Use u(st_->copy_put);
  u.Text(1, c.file).Text(2, c.folderId).Text(3, c.name).Text(4, c.path).Int(5, c.baseKnown ? 1 : 0);
  u.Text(6, c.baseFid).Int(7, c.madeMs);
  return Run(u.get(), "recording a local copy");
}

base::Status StateDb::ForgetLocalCopy(const std::string& file) {
  base::MutexLock lock(&mu_);
  Use u(st_->copy_drop);
  u.Text(1, file);
  return Run(u.get(), "forgetting a local copy");
}

std::vector<StateDb::LocalCopy> StateDb::LocalCopies() {
  std::vector<LocalCopy> out;
  std::optional<base::Error> failed;
  {
    base::MutexLock lock(&mu_);
    // Oldest copies come first, and those made in the same millisecond are ordered by file name,
    // so the order is the same on every read.
    Use u(st_->copies_get);
    sqlite3_stmt* s = u.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      out.push_back(LocalCopy{ColumnText(s, 0), ColumnText(s, 1), ColumnText(s, 2), ColumnText(s, 3),
                              sqlite3_column_int64(s, 4) != 0, ColumnText(s, 5), sqlite3_column_int64(s, 6)});
    }
    if (rc != SQLITE_DONE) failed = Failure("reading the local copies");
  }
  if (failed) {
    Warn(failed->message());
    out.clear();
  }
  return out;
}

base::Status StateDb::Sync() {
  base::MutexLock lock(&mu_);
  // With synchronous=NORMAL a commit is safe from a crash of the program but
  // waits for a checkpoint to be synced; a passive one syncs the log first
  // and never waits for readers.
  int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return Failure("syncing the database");
  return base::Ok();
}

base::Status StateDb::Remove(const std::string& file) {
  // The database goes last, so a failure part-way never leaves a -wal without its database. Files
  // already gone are no error, so the call can be repeated. It takes no lock and closes nothing: a
  // StateDb still open on the file would go on using the unlinked files.
  for (std::string path : {file + "-wal", file + "-shm", file}) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return IoError(Errno("cannot remove", path));
  }
  return base::Ok();
}

}  // namespace state
