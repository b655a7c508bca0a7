// The persisted configuration: the record WebCnf and its file web.json.
//
// Lock order: a WebCnf's `mu`, then the store's own lock (SaveCnf takes it
// under the record's); a load holds the two one after the other, never both.
// Under either only leaf locks are taken (the data-protection key's, the logs').
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace conf {

// How the last session ended when zolanfs ended it itself (the service
// refused it), so the page can say why it is signed out and offer the drive
// again after the next sign-in.
struct SessionEnd {
  std::string why;          // "refused"; "" when no session ended so
  std::string mountPoint;   // the drive mounted then, "X:" or ""
  int64_t atMs = 0;         // when, in milliseconds since the epoch
};

// The one configuration record shared by the shell. Every field is guarded by
// `mu`; whoever changes a field saves the whole record under the same holding.
struct WebCnf {
  mutable base::Mutex mu;

  std::string AccessToken GUARDED_BY(mu);   // accesstoken (stored protected)
  std::string RefreshToken GUARDED_BY(mu);  // refreshtoken (stored protected)
  int64_t IsMount GUARDED_BY(mu) = 0;       // ismount
  std::string MountPoint GUARDED_BY(mu);    // mountpoint, "X:" or ""
  int64_t Port GUARDED_BY(mu) = 0;          // port
  std::string PhoneNum GUARDED_BY(mu);      // phonenum
  std::string UserName GUARDED_BY(mu);      // username
  std::string SysName GUARDED_BY(mu);       // sysname
  int64_t ExpiresIn GUARDED_BY(mu) = 0;     // expiresin
  int64_t DownDone GUARDED_BY(mu) = 0;      // downdone
  std::string Version GUARDED_BY(mu);       // version
  std::string Pwd GUARDED_BY(mu);           // pwd
  std::string NewVersion GUARDED_BY(mu);    // newversion
  int64_t IsAutoUp GUARDED_BY(mu) = 0;      // isautoup

  // Kept in this process only, never in web.json: cleared by a sign-out and
  // by the next mount.
  SessionEnd Ended GUARDED_BY(mu);
};

// The folders searched for web.json, in order: the per-user one
// (<config dir>/zolanfs/) and then the working directory.
std::string UserConfigFolder();

// Loads a new record from web.json. When neither folder holds one but the
// program ships a default (share/zolanfs/web.json beside it), the first load
// copies that into the per-user folder (0600) and says so on standard error.
// The first load that succeeds chooses the
// file; later loads and every save use that same file. On failure writes "ReadInConfig err: %v"
// and ends the process with status 1.
std::unique_ptr<WebCnf> LoadCnf();
// Writes the record to the file LoadCnf found. On failure writes
// "WriteConfig err: %v" and ends the process with status 1.
void SaveCnf(const WebCnf& record) REQUIRES(record.mu);

// The local web server's port must be a TCP port, 1 to 65535: a larger value
// would wrap to a port other than the one the browser is sent to.
base::Status ValidatePort(int64_t port);

// The same without ending the process, for callers and tests that handle errors.
base::Result<std::unique_ptr<WebCnf>> TryLoadCnf();
base::Status TrySaveCnf(const WebCnf& record) REQUIRES(record.mu);

// The account's names as the configuration file holds them now, for records
// sent to the log collector. Reads the file the first load chose (or, before
// any load, the one a load would choose) and changes nothing a save writes.
struct Account {
  std::string PhoneNum;
  std::string UserName;
};
base::Result<Account> ReadAccount();

// The path of the configuration file found by the last load ("" before one).
std::string ConfigFilePath();

// Forgets the file found and the values read (tests only).
void ResetStoreForTest();
// Makes `path` the default web.json the program ships (tests: the real one is
// found beside the installed program).
void SetShippedConfigForTest(const std::string& path);

// The protected token form: Base64 of the token protected for this user; "" stays "".
// Never the token in clear: without a usable key it gives "" (and says so on
// standard error).
std::string ProtectToken(const std::string& token);
// Reads the protected form; a value that is not Base64 or does not unprotect is
// taken as the plain token.
std::string UnprotectToken(const std::string& stored);

}  // namespace conf
