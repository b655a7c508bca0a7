#include "state/state_db.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/gofmt.h"
#include "state/schema.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// A fresh folder for one test, removed after it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zolanfs-state-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets (or, with null, unsets) an environment variable for a scope.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~EnvVar() { Set(old_ ? old_->c_str() : nullptr); }
  void Set(const char* value) {
    if (value) {
      setenv(name_, value, 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Every field differs with `tag` and `i`, so a field stored in the wrong
// column or left out does not read back equal.
model::File MakeFile(const std::string& tag, int i) {
  std::string n = tag + "-" + std::to_string(i);
  return model::File{"id-" + n,
                     "名前 \"" + n + "\".txt",
                     1000 + i,
                     "2023050914433" + std::to_string(i % 10),
                     "creator-" + n,
                     i % 2 == 0 ? 1 : 0,
                     int64_t{1} << (i % 40),
                     "fid-" + n,
                     "https://thumb/" + n,
                     "type-" + n};
}

std::vector<model::File> MakeListing(const std::string& tag, int n) {
  std::vector<model::File> files;
  files.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) files.push_back(MakeFile(tag, i));
  return files;
}

// Every field of every file, by the record's own field list.
std::vector<std::string> Fields(const std::vector<model::File>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(base::Sprintf("%+v", f));
  return out;
}

std::unique_ptr<StateDb> MustOpen(const std::string& file, base::Logger* log = nullptr) {
  auto db = StateDb::Open(file, log);
  EXPECT_TRUE(db.ok()) << (db.ok() ? "" : db.error().message());
  return db.ok() ? std::move(db).value() : nullptr;
}

unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

TEST(StateDbTest, ListingsRoundTripReplaceAndStayApart) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  auto first = MakeListing("a", 3), second = MakeListing("b", 2);
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->GetListing("f1").has_value());

    ASSERT_TRUE(db->PutListing("f1", first, 111).ok());
    auto got = db->GetListing("f1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Fields(got->files), Fields(first));
    EXPECT_EQ(got->listedAtMs, 111);

    // A shorter listing replaces the longer one whole: no entry of the first is left.
    ASSERT_TRUE(db->PutListing("f1", second, 222).ok());
    ASSERT_TRUE(db->PutListing("f2", {}, 333).ok());
    got = db->GetListing("f1");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Fields(got->files), Fields(second));
    EXPECT_EQ(got->listedAtMs, 222);
  }
  // Everything is still there after the database was closed and opened again.
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  auto empty = db->GetListing("f2");
  ASSERT_TRUE(empty.has_value());  // listed empty is not never listed
  EXPECT_TRUE(empty->files.empty());
  EXPECT_EQ(empty->listedAtMs, 333);
  ASSERT_TRUE(db->GetListing("f1").has_value());
  EXPECT_EQ(Fields(db->GetListing("f1")->files), Fields(second));

  // Marked stale: the entries stay, the time says they must be asked again.
  ASSERT_TRUE(db->MarkStale("f1").ok());
  EXPECT_EQ(db->GetListing("f1")->listedAtMs, 0);
  EXPECT_EQ(Fields(db->GetListing("f1")->files), Fields(second));

  ASSERT_TRUE(db->ForgetListing("f1").ok());
  EXPECT_FALSE(db->GetListing("f1").has_value());
  EXPECT_TRUE(db->GetListing("f2").has_value());
}

TEST(StateDbTest, TimesUpsertPerFolder) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->PutTimes("f1", "a.txt", {"fid-1", 10, 20}).ok());
    ASSERT_TRUE(db->PutTimes("f1", "a.txt", {"fid-2", 11, 21}).ok());  // replaces
    ASSERT_TRUE(
        db->PutTimesBatch("f1", {{"b.txt", {"fid-b", 1, 2}}, {"c.txt", {"fid-c", 3, 4}}}).ok());
    ASSERT_TRUE(db->PutTimes("f2", "a.txt", {"fid-x", 5, 6}).ok());
    ASSERT_TRUE(db->ForgetTimes("f1", "c.txt").ok());
    ASSERT_TRUE(db->ForgetTimes("f1", "never.txt").ok());
  }
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  using Times = StateDb::Times;
  EXPECT_EQ(db->TimesIn("f1"), (std::map<std::string, Times>{{"a.txt", {"fid-2", 11, 21}},
                                                             {"b.txt", {"fid-b", 1, 2}}}));
  EXPECT_EQ(db->TimesIn("f2"), (std::map<std::string, Times>{{"a.txt", {"fid-x", 5, 6}}}));
  EXPECT_TRUE(db->TimesIn("f3").empty());
}

TEST(StateDbTest, FolderAndFilesArePrivate) {
  TempDir dir;
  // With no umask to narrow them, the modes are the ones the library asks for.
  mode_t old_mask = umask(0);
  std::string folder = dir.path() + "/state/zolanfs", file = folder + "/acct.db";
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->PutListing("f", MakeListing("a", 2), 1).ok());
  umask(old_mask);
  EXPECT_EQ(Mode(dir.path() + "/state"), 0700u);
  EXPECT_EQ(Mode(folder), 0700u);
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(file + "-wal"), 0600u);
  EXPECT_EQ(Mode(file + "-shm"), 0600u);
}

TEST(StateDbTest, OpenFailsOnlyWhenNoDatabaseCanBeMade) {
  TempDir dir;
  WriteBytes(dir.path() + "/plain", "a file, not a folder");
  auto db = StateDb::Open(dir.path() + "/plain/sub/acct.db", nullptr);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.error().kind(), base::ErrorKind::kLocalIo);
  EXPECT_FALSE(StateDb::Open("", nullptr).ok());
}

TEST(StateFolderTest, XdgStateHomeElseHome) {
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/x/state", "/h", "/x/state/zolanfs"},
      {"relative/state", "/h", "/h/.local/state/zolanfs"},  // a relative XDG folder is ignored
      {nullptr, "/h", "/h/.local/state/zolanfs"},
  };
  EnvVar xdg("XDG_STATE_HOME", nullptr), home("HOME", nullptr);
  for (const auto& c : cases) {
    xdg.Set(c.xdg);
    home.Set(c.home);
    EXPECT_EQ(StateFolder(), c.want) << (c.xdg ? c.xdg : "(unset)");
  }
}

TEST(StateFolderTest, AccountFileHidesTheAccount) {
  EnvVar xdg("XDG_STATE_HOME", "/s");
  std::string a = AccountFile("13800138000"), b = AccountFile("13800138001");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, AccountFile("13800138000"));
  for (const auto& f : {a, b}) {
    EXPECT_TRUE(std::regex_match(f, std::regex("/s/zolanfs/[0-9a-f]{16}\\.db"))) << f;
    EXPECT_EQ(f.find("138001380"), std::string::npos) << f;
  }
  // The first eight bytes of SHA-256("abc"), in order.
  EXPECT_EQ(AccountFile("abc"), "/s/zolanfs/ba7816bf8f01cfea.db");
}

// A database made the ordinary way, with a listing, then closed.
void MakeGoodDatabase(const std::string& file, int entries) {
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->PutListing("f", MakeListing("old", entries), 1).ok());
}

// Sets the version by hand, in WAL mode as the library keeps its files.
void SetUserVersion(const std::string& file, int version) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  std::string sql = "PRAGMA journal_mode=WAL; PRAGMA user_version = " + std::to_string(version);
  EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
}

TEST(StateDbTest, DamagedDatabaseIsMovedAsideAndReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
  } cases[] = {
      {"random bytes",
       [](const std::string& file) {
         std::mt19937 rng(7);
         std::string bytes(16384, '\0');
         for (auto& c : bytes) c = static_cast<char>(rng());
         WriteBytes(file, bytes);
       }},
      {"truncated",
       [](const std::string& file) {
         MakeGoodDatabase(file, 5000);
         fs::resize_file(file, fs::file_size(file) / 2);
       }},
      {"newer schema",
       [](const std::string& file) {
         MakeGoodDatabase(file, 3);
         SetUserVersion(file, 999);
       }},
      {"current schema without its tables",
       [](const std::string& file) { SetUserVersion(file, schema::kVersion); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string file = dir.path() + "/acct.db", log_file = dir.path() + "/state.log";
    c.damage(file);
    std::string damaged_bytes;
    {
      std::ifstream in(file, std::ios::binary);
      damaged_bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    {
      base::Logger log(log_file, base::Layout::kPattern, base::Level::kInfo);
      auto db = MustOpen(file, &log);
      ASSERT_TRUE(db);
      EXPECT_FALSE(db->GetListing("f").has_value());  // a fresh database
      ASSERT_TRUE(db->PutListing("f", MakeListing("new", 2), 2).ok());
      EXPECT_EQ(Fields(db->GetListing("f")->files), Fields(MakeListing("new", 2)));
    }
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      std::string name = e.path().filename().string();
      if (name.starts_with("acct.db.damaged-")) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(std::regex_match(aside[0], std::regex(R"(acct\.db\.damaged-\d{8}-\d{6})")))
        << aside[0];
    // The damaged file is kept as it was found.
    std::ifstream in(dir.path() + "/" + aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), damaged_bytes);

    std::ifstream log_in(log_file);
    std::string log_text((std::istreambuf_iterator<char>(log_in)), {});
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 1) << log_text;
    EXPECT_NE(log_text.find(aside[0]), std::string::npos) << log_text;
  }
}

TEST(StateDbTest, RemoveTakesTheSideFiles) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  MakeGoodDatabase(file, 2);
  WriteBytes(file + "-wal", "w");
  WriteBytes(file + "-shm", "s");
  ASSERT_TRUE(StateDb::Remove(file).ok());
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(file + suffix)) << suffix;
  EXPECT_TRUE(StateDb::Remove(file).ok());  // nothing left to remove is fine
}

// The cache index as lines, one per content, in fid order: every field
// shows, so a value lost or written to the wrong row does not compare equal.
std::vector<std::string> Dump(const std::vector<StateDb::CachedContent>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string line = r.fid + " size=" + std::to_string(r.size) +
                       " read=" + std::to_string(r.readMs) + (r.kept ? " kept" : "") + " slices=";
    for (auto [k, len] : r.slices) line += std::to_string(k) + ":" + std::to_string(len) + ",";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using Lines = std::vector<std::string>;

TEST(StateDbTest, CacheIndexRoundTrip) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->Contents().empty());
    EXPECT_TRUE(db->KeptFolders().empty());

    ASSERT_TRUE(
        db->MarkSlices({{"a", 9000, 1, 4096}, {"a", 9000, 3, 808}, {"b", 10, 1, 10}}, 111).ok());
    EXPECT_EQ(Dump(db->Contents()), (Lines{"a size=9000 read=111 slices=1:4096,3:808,",
                                           "b size=10 read=111 slices=1:10,"}));

    // A content's row is made once: later marks add slices, not a new size or time.
    ASSERT_TRUE(db->MarkSlices({{"a", 1, 2, 4096}}, 222).ok());
    // Rows that are not there are not made by a read or a keep.
    ASSERT_TRUE(db->TouchContents({{"a", 333}, {"ghost", 444}}).ok());
    ASSERT_TRUE(db->KeepContents({{"b", true}, {"ghost", true}}).ok());
    ASSERT_TRUE(db->DropSlices("a", {1, 7}).ok());
    EXPECT_EQ(Dump(db->Contents()), (Lines{"a size=9000 read=333 slices=2:4096,3:808,",
                                           "b size=10 read=111 kept slices=1:10,"}));

    // Forgotten with its slices: made again, it starts empty and not kept.
    ASSERT_TRUE(db->ForgetContents({"b", "ghost"}).ok());
    ASSERT_TRUE(db->MarkSlices({{"b", 20, 2, 10}}, 555).ok());
    ASSERT_TRUE(db->KeepContents({{"a", true}}).ok());
    ASSERT_TRUE(db->KeepContents({{"a", false}}).ok());

    for (const char* path : {"/x/y", "/a", "/a", "/gone"})
      ASSERT_TRUE(db->SetKeptFolder(path, true).ok());
    ASSERT_TRUE(db->SetKeptFolder("/gone", false).ok());
    ASSERT_TRUE(db->SetKeptFolder("/never", false).ok());
  }
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  EXPECT_EQ(Dump(db->Contents()), (Lines{"a size=9000 read=333 slices=2:4096,3:808,",
                                         "b size=20 read=555 slices=2:10,"}));
  EXPECT_EQ(db->KeptFolders(), (Lines{"/a", "/x/y"}));
}

// A write of the cache index that fails part-way leaves the index as it was,
// and the database takes the next write. A trigger makes the last row of each
// write fail.
TEST(StateDbTest, CacheIndexWritesAreAllOrNothing) {
  struct Case {
    const char* what;
    const char* trigger;
    std::function<base::Status(StateDb&)> write;
  } cases[] = {
      {"MarkSlices", "BEFORE INSERT ON slice WHEN NEW.fid = 'bad'",
       [](StateDb& db) {
         return db.MarkSlices({{"a", 9000, 3, 808}, {"new", 5, 1, 5}, {"bad", 10, 2, 10}}, 999);
       }},
      {"DropSlices", "BEFORE DELETE ON slice WHEN OLD.slice = 2",
       [](StateDb& db) {
         return db.DropSlices("a", {1, 2});
       }},
      {"ForgetContents", "BEFORE DELETE ON content WHEN OLD.fid = 'bad'",
       [](StateDb& db) {
         return db.ForgetContents({"a", "bad"});
       }},
      {"TouchContents", "BEFORE UPDATE ON content WHEN NEW.fid = 'bad'",
       [](StateDb& db) {
         return db.TouchContents({{"a", 999}, {"bad", 999}});
       }},
      {"KeepContents", "BEFORE UPDATE ON content WHEN NEW.fid = 'bad'",
       [](StateDb& db) {
         return db.KeepContents({{"a", true}, {"bad", true}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string file = dir.path() + "/acct.db";
    {
      auto db = MustOpen(file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(
          db->MarkSlices({{"a", 9000, 1, 4096}, {"a", 9000, 2, 4096}, {"bad", 10, 1, 10}}, 1).ok());
    }
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    std::string sql =
        std::string("CREATE TRIGGER fail ") + c.trigger + " BEGIN SELECT RAISE(ABORT, 'no'); END";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_close(raw);

    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    const Lines before = Dump(db->Contents());
    base::Status st = c.write(*db);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(Dump(db->Contents()), before);
    ASSERT_TRUE(db->MarkSlices({{"z", 1, 1, 1}}, 2).ok());
    EXPECT_EQ(db->Contents().size(), before.size() + 1);
  }
}

// The tables of the first schema, as a database of that version holds them.
constexpr const char* kVersionOneTables = R"sql(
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
)sql";

int UserVersion(const std::string& file) {
  sqlite3* raw = nullptr;
  int version = -1;
  if (sqlite3_open(file.c_str(), &raw) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(raw, "PRAGMA user_version", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW) {
      version = sqlite3_column_int(s, 0);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(raw);
  return version;
}

TEST(StateDbTest, VersionOneDatabaseIsBroughtUpKeepingItsListings) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  const model::File f = MakeFile("v1", 3);
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    std::string sql = std::string("PRAGMA journal_mode=WAL;") + kVersionOneTables +
                      "INSERT INTO listing VALUES ('f', 123);"
                      "INSERT INTO times VALUES ('f', 'a.txt', 'fid-a', 10, 20);"
                      "PRAGMA user_version = 1;";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(raw);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(raw, "INSERT INTO entry VALUES ('f', 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &s, nullptr),
        SQLITE_OK);
    int i = 0;
    for (const std::string* t : {&f.Id, &f.Name})
      sqlite3_bind_text(s, ++i, t->c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, ++i, f.FamilyId);
    for (const std::string* t : {&f.CreateTime, &f.Creator}) {
      sqlite3_bind_text(s, ++i, t->c_str(), -1, SQLITE_TRANSIENT);
    }
    sqlite3_bind_int64(s, ++i, f.Type);
    sqlite3_bind_int64(s, ++i, f.Size);
    for (const std::string* t : {&f.Fid, &f.ThumbUrl, &f.FileType}) {
      sqlite3_bind_text(s, ++i, t->c_str(), -1, SQLITE_TRANSIENT);
    }
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(raw);
    sqlite3_finalize(s);
    sqlite3_close(raw);
  }
  ASSERT_EQ(UserVersion(file), 1);

  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    auto got = db->GetListing("f");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->listedAtMs, 123);
    EXPECT_EQ(Fields(got->files), Fields({f}));
    EXPECT_EQ(db->TimesIn("f"),
              (std::map<std::string, StateDb::Times>{{"a.txt", {"fid-a", 10, 20}}}));
    if (open == 1) {
      ASSERT_TRUE(db->MarkSlices({{"c", 5, 1, 5}}, 7).ok());
      ASSERT_TRUE(db->SetKeptFolder("/k", true).ok());
    }
    EXPECT_EQ(Dump(db->Contents()), Lines{"c size=5 read=7 slices=1:5,"});
    EXPECT_EQ(db->KeptFolders(), Lines{"/k"});
  }
  EXPECT_EQ(UserVersion(file), schema::kVersion);
  // Brought up, not moved aside as damaged.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find(".damaged-"), std::string::npos) << e.path();
  }
}

// The tables the second schema added to the first.
constexpr const char* kVersionTwoTables = R"sql(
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
)sql";

TEST(StateDbTest, VersionTwoDatabaseIsBroughtUpKeepingItsData) {
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    std::string sql = std::string("PRAGMA journal_mode=WAL;") + kVersionOneTables + kVersionTwoTables +
                      "INSERT INTO listing VALUES ('f', 123);"
                      "INSERT INTO times VALUES ('f', 'a.txt', 'fid-a', 10, 20);"
                      "INSERT INTO content VALUES ('c', 5, 7, 1);"
                      "INSERT INTO slice VALUES ('c', 1, 5);"
                      "INSERT INTO kept_folder VALUES ('/k');"
                      "PRAGMA user_version = 2;";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(raw);
    sqlite3_close(raw);
  }
  const StateDb::EmptyFile e{"f", "e.txt", "/f/e.txt", "fid-old", 1, 2, "f", "e.txt", "id-old"};
  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE("open " + std::to_string(open));
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    auto got = db->GetListing("f");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->listedAtMs, 123);
    EXPECT_EQ(db->TimesIn("f"), (std::map<std::string, StateDb::Times>{{"a.txt", {"fid-a", 10, 20}}}));
    EXPECT_EQ(Dump(db->Contents()), Lines{"c size=5 read=7 kept slices=1:5,"});
    EXPECT_EQ(db->KeptFolders(), Lines{"/k"});
    if (open == 1) ASSERT_TRUE(db->PutEmpty(e).ok());
    EXPECT_EQ(db->EmptiesIn("f"), std::vector<StateDb::EmptyFile>{e});
  }
  EXPECT_EQ(UserVersion(file), schema::kVersion);
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".damaged-"), std::string::npos) << entry.path();
  }
}

// Files left empty through the drive: found by the folder they are in and by
// the folder their stale service entry is in; a stale entry is cleared only
// while the row still waits on that one, and survives a row recorded again
// without one.
TEST(StateDbTest, EmptyFilesRoundTrip) {
  using E = StateDb::EmptyFile;
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  const E a{"f", "a.txt", "/f/a.txt", "fid-a", 10, 20, "f", "a.txt", "id-a"};
  const E fresh{"f", "new.txt", "/f/new.txt", "", 30, 40, "", "", ""};
  const E byName{"g", "b.txt", "/g/b.txt", "fid-b", 50, 60, "g", "b.txt", ""};
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->EmptiesIn("f").empty());
    for (const E& e : {a, fresh, byName}) ASSERT_TRUE(db->PutEmpty(e).ok());
    EXPECT_EQ(db->EmptiesIn("f"), (std::vector<E>{a, fresh}));
    EXPECT_EQ(db->PendingEmpties(), (std::vector<E>{a, byName}));

    // Recorded again (emptied again, a new time) with no stale entry of its own.
    E again = a;
    again.sec = 11;
    again.staleFolderId = again.staleName = again.staleId = "";
    ASSERT_TRUE(db->PutEmpty(again).ok());
    E kept = a;
    kept.sec = 11;
    EXPECT_EQ(db->EmptiesIn("f"), (std::vector<E>{kept, fresh}));

    // Moved to another folder: the stale entry stays where it is, and the
    // old folder still finds it.
    ASSERT_TRUE(db->MoveEmpty("f", "a.txt", "h", "moved.txt", "/h/moved.txt").ok());
    E moved = kept;
    moved.folderId = "h";
    moved.name = "moved.txt";
    moved.path = "/h/moved.txt";
    EXPECT_EQ(db->EmptiesIn("f"), (std::vector<E>{fresh, moved}));
    EXPECT_EQ(db->EmptiesIn("h"), (std::vector<E>{moved}));

    // Cleared only for the stale entry the caller dealt with.
    E other = moved;
    other.staleId = "id-other";
    ASSERT_TRUE(db->StaleDone(other).ok());
    ASSERT_TRUE(db->StaleDone(byName).ok());
    EXPECT_EQ(db->PendingEmpties(), (std::vector<E>{moved}));

    // A move onto another row's name replaces it.
    ASSERT_TRUE(db->MoveEmpty("f", "new.txt", "g", "b.txt", "/g/b.txt").ok());
    ASSERT_TRUE(db->ForgetEmpty("h", "moved.txt").ok());
    ASSERT_TRUE(db->ForgetEmpty("h", "never.txt").ok());
  }
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  E b{"g", "b.txt", "/g/b.txt", "", 30, 40, "", "", ""};
  EXPECT_EQ(db->EmptiesIn("g"), (std::vector<E>{b}));
  EXPECT_TRUE(db->EmptiesIn("f").empty());
  EXPECT_TRUE(db->EmptiesIn("h").empty());
  EXPECT_TRUE(db->PendingEmpties().empty());
}

// The journal of local copies outlives the database's closing, follows a
// rename, and forgets only what it is told to.
TEST(StateDbTest, LocalCopiesRoundTrip) {
  using C = StateDb::LocalCopy;
  TempDir dir;
  std::string file = dir.path() + "/acct.db";
  const C a{"w-a", "0", "a.txt", "/a.txt", true, "", 10};
  const C b{"w-b", "f1", "b.bin", "/f/b.bin", true, "fid-b", 20};
  {
    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->LocalCopies().empty());
    for (const C& c : {b, a}) ASSERT_TRUE(db->PutLocalCopy(c).ok());
    C renamed = b;
    renamed.folderId = "f2";
    renamed.name = "c.bin";
    renamed.path = "/g/c.bin";
    ASSERT_TRUE(db->PutLocalCopy(renamed).ok());
    EXPECT_EQ(db->LocalCopies(), (std::vector<C>{a, renamed}));
    ASSERT_TRUE(db->ForgetLocalCopy("w-a").ok());
    ASSERT_TRUE(db->ForgetLocalCopy("never").ok());
    ASSERT_TRUE(db->Sync().ok());
  }
  auto db = MustOpen(file);
  ASSERT_TRUE(db);
  C renamed = b;
  renamed.folderId = "f2";
  renamed.name = "c.bin";
  renamed.path = "/g/c.bin";
  EXPECT_EQ(db->LocalCopies(), (std::vector<C>{renamed}));
}

// Bytes the child has written to `fd` within `limit` (or until it has
// written `want`, or closed it).
int ReadBytes(int fd, int want, std::chrono::milliseconds limit) {
  int got = 0;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (got < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Past the limit, what is already written is still taken.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) break;
    char c;
    if (read(fd, &c, 1) != 1) break;
    ++got;
  }
  return got;
}

// A process killed while it writes a listing leaves the previous listing
// whole or the new one whole, and every listing it finished is kept. The
// child rewrites one folder's listing over and over, saying on a pipe each
// time a write returned; each listing's entries carry its number, so a mix
// shows.
TEST(StateDbTest, KilledWriterLeavesAWholeListing) {
  // The first listing is small, so that replacing it costs little and
  // the child's first write is soon writing its entries.
  constexpr int kFirstSize = 1000, kLaterSize = 200000;
  // The child is killed once this many of its writes returned, the
  // write-ahead log has grown to `wal_bytes` and `then` has passed: each
  // time with a write under way.
  struct Case {
    int writes_done;
    uintmax_t wal_bytes;
    std::chrono::milliseconds then;
  } cases[] = {{0, 1u << 20, std::chrono::milliseconds(0)}, {1, 0, std::chrono::milliseconds(100)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writes_done);
    TempDir dir;
    std::string file = dir.path() + "/acct.db";
    {
      auto db = MustOpen(file);
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->PutListing("f", MakeListing("0", kFirstSize), 0).ok());
    }
    int done[2];
    ASSERT_EQ(pipe(done), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(done[0]);
      auto db = StateDb::Open(file, nullptr);
      if (!db.ok()) _exit(2);
      // The next listing is made before a write is reported, so that the
      // next write starts as soon as the parent hears of the last one.
      auto files = MakeListing("1", kLaterSize);
      for (int k = 1; k <= 50; ++k) {
        if (!(*db)->PutListing("f", files, k).ok()) _exit(3);
        files = MakeListing(std::to_string(k + 1), kLaterSize);
        if (write(done[1], "w", 1) != 1) _exit(4);
      }
      _exit(0);
    }
    close(done[1]);
    int reported = ReadBytes(done[0], c.writes_done, std::chrono::seconds(60));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::error_code ec;
    while ((fs::file_size(file + "-wal", ec) < c.wal_bytes || ec) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(c.then);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    reported += ReadBytes(done[0], 1000, std::chrono::milliseconds(0));
    close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended before it was killed, status " << status;
    ASSERT_GE(reported, c.writes_done);

    auto db = MustOpen(file);
    ASSERT_TRUE(db);
    auto got = db->GetListing("f");
    ASSERT_TRUE(got.has_value());
    int64_t k = got->listedAtMs;
    std::string tag = std::to_string(k);
    SCOPED_TRACE("listing " + tag);
    // The last write that returned, or the one under way if it reached its commit.
    EXPECT_TRUE(k == reported || k == reported + 1) << reported << " writes returned";
    ASSERT_EQ(got->files.size(), static_cast<size_t>(k == 0 ? kFirstSize : kLaterSize));
    for (size_t i = 0; i < got->files.size(); ++i) {
      std::string want = "fid-" + tag + "-" + std::to_string(i);
      if (got->files[i].Fid != want)
        FAIL() << "entry " << i << " is " << got->files[i].Fid << ", not " << want;
    }
  }
}

}  // namespace
}  // namespace state
