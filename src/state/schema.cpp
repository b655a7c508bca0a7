#include "state/schema.h"

#include <sqlite3.h>

#include <string>
#include <vector>

namespace state::schema {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Step i takes a database of version i to version i + 1.
//
// Version 1:
//  - listing: one row per folder whose listing is kept; a folder with a row
//    and no entries was listed empty.
//  - entry: the listed files, keyed by (folder, position) so that a folder's
//    listing is one range of the table, read in order without a sort.
//  - times: modification times set through the drive, per (folder, name).
//
// Version 2, the content cache's index:
//  - content: one row per content id with bytes in the cache, its size, when
//    it was last read and whether a kept folder holds it.
//  - slice: the slices of a content whose bytes are whole on disk.
//  - kept_folder: the folders the user keeps on this machine.
//
// Version 3:
//  - empty_file: files left empty through the drive, which the service takes
//    no upload of, per (folder, name): the content they started from, their
//    time, and the service entry with the old content still to be deleted
//    there (stale_folder '' once done; stale_id '' when only its name and
//    content id are known).
//
// Version 4:
//  - local_copy: the journal of written files' local copies, one row per
//    copy (by its file name in the write-cache folder) from its first byte
//    until the upload queue owns it: where the drive showed it (folder id,
//    name, path) and the content it started from. A start finds a copy no
//    task owns through it.
const std::vector<const char*>& Steps() {
  static const std::vector<const char*> steps = {
      R"sql(
CREATE TABLE listing (
  folder_id    TEXT    NOT NULL PRIMARY KEY,
  listed_at_ms INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE entry (
  folder_id   TEXT    NOT NULL,
  position    INTEGER NOT NULL,
  id          TEXT    NOT NULL,
  name        TEXT    NOT NULL,
  family_id   INTEGER NOT NULL,
  create_time TEXT    NOT NULL,
  creator     TEXT    NOT NULL,
  type        INTEGER NOT NULL,
  size        INTEGER NOT NULL,
  fid         TEXT    NOT NULL,
  thumb_url   TEXT    NOT NULL,
  file_type   TEXT    NOT NULL,
  PRIMARY KEY (folder_id, position)
) WITHOUT ROWID;
CREATE TABLE times (
  folder_id TEXT    NOT NULL,
  name      TEXT    NOT NULL,
  fid       TEXT    NOT NULL,
  sec       INTEGER NOT NULL,
  nsec      INTEGER NOT NULL,
  PRIMARY KEY (folder_id, name)
) WITHOUT ROWID;
)sql",
      R"sql(
CREATE TABLE content (
  fid     TEXT    NOT NULL PRIMARY KEY,
  size    INTEGER NOT NULL,
  read_ms INTEGER NOT NULL,
  kept    INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE slice (
  fid   TEXT    NOT NULL,
  slice INTEGER NOT NULL,
  len   INTEGER NOT NULL,
  PRIMARY KEY (fid, slice)
) WITHOUT ROWID;
CREATE TABLE kept_folder (
  path TEXT NOT NULL PRIMARY KEY
) WITHOUT ROWID;
)sql",
      R"sql(
CREATE TABLE empty_file (
  folder_id    TEXT    NOT NULL,
  name         TEXT    NOT NULL,
  path         TEXT    NOT NULL,
  base_fid     TEXT    NOT NULL,
  sec          INTEGER NOT NULL,
  nsec         INTEGER NOT NULL,
  stale_folder TEXT    NOT NULL,
  stale_name   TEXT    NOT NULL,
  stale_id     TEXT    NOT NULL,
  PRIMARY KEY (folder_id, name)
) WITHOUT ROWID;
)sql",
      R"sql(
CREATE TABLE local_copy (
  file       TEXT    NOT NULL PRIMARY KEY,
  folder_id  TEXT    NOT NULL,
  name       TEXT    NOT NULL,
  path       TEXT    NOT NULL,
  base_known INTEGER NOT NULL,
  base_fid   TEXT    NOT NULL,
  made_ms    INTEGER NOT NULL
) WITHOUT ROWID;
)sql",
  };
  return steps;
}
static_assert(kVersion == 4, "a new schema version needs its step in Steps()");

std::optional<Trouble> Exec(sqlite3* db, const std::string& sql, const std::string& what) {
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return FromCode(db, rc, what);
  return std::nullopt;
}

// Runs a one-row PRAGMA and hands its first column to `row`.
template <class F>
std::optional<Trouble> Pragma(sqlite3* db, const char* sql, F row) {
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      row(s);
      rc = SQLITE_OK;
    } else if (rc == SQLITE_DONE) {
      rc = SQLITE_OK;
    }
  }
  std::optional<Trouble> t;
  if (rc != SQLITE_OK) t = FromCode(db, rc, sql);
  sqlite3_finalize(s);
  return t;
}

std::optional<Trouble> UserVersion(sqlite3* db, int* version) {
  return Pragma(db, "PRAGMA user_version",
                [&](sqlite3_stmt* s) { *version = sqlite3_column_int(s, 0); });
}

std::optional<Trouble> TooNew(int version) {
  if (version <= kVersion) return std::nullopt;
  return Trouble{"schema version " + std::to_string(version) + " is newer than this program's " +
                     std::to_string(kVersion),
                 true};
}

std::optional<Trouble> Migrate(sqlite3* db) {
  int version = 0;
  if (auto t = UserVersion(db, &version)) return t;
  if (auto t = TooNew(version)) return t;
  while (version < kVersion) {
    // IMMEDIATE, and the version read again inside: another process opening
    // the same database at the same time waits here instead of running the
    // same step twice.
    if (auto t = Exec(db, "BEGIN IMMEDIATE", "starting a schema step")) return t;
    std::optional<Trouble> t = UserVersion(db, &version);
    if (!t) t = TooNew(version);
    if (!t && version < kVersion) {
      t = Exec(db, Steps()[static_cast<size_t>(version)],
               "schema step to version " + std::to_string(version + 1));
      // A PRAGMA takes no bound parameters.
      if (!t)
        t = Exec(db, "PRAGMA user_version = " + std::to_string(version + 1),
                 "setting the schema version");
      if (!t) ++version;
    }
    if (!t) t = Exec(db, "COMMIT", "committing a schema step");
    if (t) {
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return t;
    }
  }
  return std::nullopt;
}

}  // namespace

Trouble FromCode(sqlite3* db, int rc, const std::string& what) {
  std::string msg = what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
  switch (rc & 0xff) {
    // Trouble around the file, not in it: moving it aside would lose a good database.
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_INTERRUPT:
      return {msg, false};
    default:
      return {msg, true};
  }
}

std::optional<Trouble> BringUp(sqlite3* db) {
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  // The check comes first and changes nothing: a damaged file is set aside as
  // it was found. Its first read is of the file's header, so a file that is
  // not a database fails here too.
  std::string check;
  if (auto t = Pragma(db, "PRAGMA quick_check", [&](sqlite3_stmt* s) {
        const unsigned char* text = sqlite3_column_text(s, 0);
        check = text ? reinterpret_cast<const char*>(text) : "";
      })) {
    return t;
  }
  if (check != "ok") return Trouble{"PRAGMA quick_check: " + check, true};

  // (A file system without shared memory keeps the rollback journal; the
  // database still works, with readers and the writer waiting for each other.)
  if (auto t = Exec(db, "PRAGMA journal_mode=WAL", "PRAGMA journal_mode")) return t;
  if (auto t = Exec(db, "PRAGMA synchronous=NORMAL", "PRAGMA synchronous")) return t;
  // A large listing grows the -wal for its one transaction; once folded back,
  // the file is cut down instead of keeping that size on disk.
  if (auto t = Exec(db, "PRAGMA journal_size_limit=4194304", "PRAGMA journal_size_limit")) return t;

  return Migrate(db);
}

}  // namespace state::schema
