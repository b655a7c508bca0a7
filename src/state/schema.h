// Bringing a state database up: its settings, its health check and its schema.
// Private to the state library.
#pragma once

#include <optional>
#include <string>

struct sqlite3;

namespace state::schema {

// The schema this program writes and reads (PRAGMA user_version).
inline constexpr int kVersion = 4;

// Why a database could not be brought up.
struct Trouble {
  std::string message;
  // The file itself is bad (not a database, corrupt, of an unknown schema):
  // it should be moved aside. Otherwise the trouble lies around it (busy,
  // out of memory or disk, an I/O error) and the file must be left alone.
  bool damaged = false;
};

// A failed SQLite call `what` on `db` with result code `rc`, as Trouble.
Trouble FromCode(sqlite3* db, int rc, const std::string& what);

// Sets the connection up (busy timeout, WAL, synchronous=NORMAL), checks the
// file with PRAGMA quick_check and migrates an older schema to kVersion, one
// transaction per step. nullopt when the database is ready for use.
std::optional<Trouble> BringUp(sqlite3* db);

}  // namespace state::schema
