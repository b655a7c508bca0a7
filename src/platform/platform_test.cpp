/*
 * Checks the platform helpers against real files, environment variables and a child process rather
 * than fakes. Every test but the Base64 one starts with a ScratchHome, which gives it a folder of
 * its own to work in. Environment variables belong to the whole process, so a test that sets a
 * ZOLANFS_ variable or PATH puts it back before it ends. Tables of cases run through one loop, and
 * the failing row is named by the streamed value or by SCOPED_TRACE.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <vector>

#include "base/console.h"
#include "platform/base64.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/protect.h"
#include "platform/settings.h"
#include "platform/ui_secret.h"
#include "support/process.h"
#include "support/scratch.h"

namespace platform {
namespace {

using testsupport::ScratchHome;

// The three rows stand for absolute, empty and relative values. Only the first is taken as given;
// the other two must fall back to the folders below the scratch home.
TEST(Paths, XdgRules) {
  ScratchHome scratch;
  struct Case {
    const char* xdg_config;
    const char* xdg_cache;
    const char* xdg_state;
    std::string want_config, want_cache, want_state;
  } cases[] = {
      {"/cfg", "/cch", "/st", "/cfg", "/cch", "/st"},
      {"", "", "", scratch.home() + "/.config", scratch.home() + "/.cache", scratch.home() + "/.local/state"},
      {"relative/cfg", "relative/cch", "relative/st", scratch.home() + "/.config", scratch.home() + "/.cache",
       scratch.home() + "/.local/state"},
  };
  for (const auto& c : cases) {
    // An empty value stands for an unset one as well, since the lookup in paths.cpp returns "" for
    // both.
    setenv("XDG_CONFIG_HOME", c.xdg_config, 1);
    setenv("XDG_CACHE_HOME", c.xdg_cache, 1);
    setenv("XDG_STATE_HOME", c.xdg_state, 1);
    EXPECT_EQ(ConfigDir(), c.want_config) << c.xdg_config;
    EXPECT_EQ(CacheDir(), c.want_cache) << c.xdg_cache;
    // Logs, written files and the queue live with the state, never in the cache.
    EXPECT_EQ(LogDir(), c.want_state + "/zolanfs/") << c.xdg_state;
    EXPECT_EQ(WriteCacheDir(), c.want_state + "/zolanfs/files/") << c.xdg_state;
    // Unlike LogDir, the queue's root carries no trailing "/", though both name the same folder.
    EXPECT_EQ(QueueStoreDir(), c.want_state + "/zolanfs") << c.xdg_state;
  }
  // This comes after the loop because the fallback rows need HOME. With it gone, the home must
  // come from getpwuid_r, so the user running the tests needs an entry with a home folder there.
  unsetenv("HOME");
  EXPECT_FALSE(HomeDir().empty());  // from the password database
}

// ReadSettings returns a new object at each call, so the test can change a variable and read again
// without touching the settings the process shares. Only the LimitedMs part needs those, and it
// reloads them.
TEST(Settings, DefaultsAndOverrides) {
  ScratchHome scratch;
  Settings d = ReadSettings();
  EXPECT_EQ(d.client_secret, "Qm9YxT4nYr4MiM6p");
  EXPECT_EQ(d.initial_token, "3c9e51a0-7b24-4d8f-9a16-e0b7c2d45f83");
  EXPECT_EQ(d.aes_iv.size(), 16u);
  setenv("ZOLANFS_SERVICE_URL", "https://127.0.0.1:9", 1);
  setenv("ZOLANFS_AES_IV", "0123456789abcdef", 1);
  Settings o = ReadSettings();
  EXPECT_EQ(o.service_url, "https://127.0.0.1:9");
  EXPECT_EQ(o.aes_iv, "0123456789abcdef");
  EXPECT_EQ(o.drives_dir, scratch.drives());
  unsetenv("ZOLANFS_SERVICE_URL");
  unsetenv("ZOLANFS_AES_IV");

  // The time limit cuts longer built-in limits only, never "no limit".
  struct Case {
    const char* env;
    long ms;
  } limits[] = {{"5", 5000}, {"0", 0}, {"-3", 0}, {"2s", 0}, {"", 0}, {"99999999999999999999", 0}};
  // "2s" gives 0 because the number must fill the whole text, and the twenty nines give 0 because
  // they overflow a long. Zero, negative and empty values also mean that no limit is set.
  for (const auto& c : limits) {
    setenv("ZOLANFS_TIME_LIMIT", c.env, 1);
    EXPECT_EQ(ReadSettings().time_limit_ms, c.ms) << c.env;
  }
  setenv("ZOLANFS_TIME_LIMIT", "5", 1);
  // LimitedMs goes through the shared settings, which are read once, so the new variable has no
  // effect on it until they are reloaded. The second reload below keeps the 5-second cap from
  // reaching later tests in this process.
  ReloadSettings();
  EXPECT_EQ(LimitedMs(60000), 5000);
  EXPECT_EQ(LimitedMs(3000), 3000);
  EXPECT_EQ(LimitedMs(0), 0);
  unsetenv("ZOLANFS_TIME_LIMIT");
  ReloadSettings();
  EXPECT_EQ(LimitedMs(60000), 60000);

  // `d` was read before this test set any variable, so it still holds the built-in default.
  EXPECT_EQ(d.upload_workers, 3);
  const std::pair<const char*, int64_t> workers[] = {{"8", 8}, {"1", 1}, {"64", 64}, {"0", 3}, {"65", 3},
                                                     {"-2", 3}, {"4x", 3}, {"", 3}};
  // 1 and 64 are the accepted ends of the range. 0 and 65 lie just outside and keep the default of
  // 3 instead of being moved to the nearest end, and the 64 accepted just before does not carry
  // over.
  for (const auto& [env, want] : workers) {
    setenv("ZOLANFS_UPLOAD_WORKERS", env, 1);
    EXPECT_EQ(ReadSettings().upload_workers, want) << env;
  }
  unsetenv("ZOLANFS_UPLOAD_WORKERS");
}

// No key file is set up by hand: the first Protect makes it, which is why its mode can be checked
// afterwards.
TEST(Protect, RoundTripKeyFileAndForeignKey) {
  ScratchHome scratch;
  auto sealed = Protect("token-123");
  // ASSERT stops the test here, because the next lines dereference the result.
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->find("token-123"), std::string::npos);
  auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, "token-123");

  struct stat st{};
  ASSERT_EQ(stat(ProtectKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another user's key (a fresh key file) does not open the blob.
  std::filesystem::remove(ProtectKeyPath());
  // The key is read from its file at each call and not kept in memory, so removing the file is
  // enough to make Unprotect create and use another random key. The tag check then fails.
  EXPECT_FALSE(Unprotect(*sealed).ok());
  // Tampered or short blobs are refused too.
  EXPECT_FALSE(Unprotect("short").ok());
}

// The UI secret is the user's alone: made 0600 at first use and kept; a file
// others could read, or one that holds no secret, is replaced.
TEST(UiSecret, MadeOnceAndReplacedWhenNotTheUsersAlone) {
  ScratchHome scratch;
  auto first = LoadUiSecret();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->size(), 64u);
  EXPECT_EQ(first->find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st{};
  ASSERT_EQ(stat(UiSecretPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second load must find the stored secret good and return it unchanged; a new one at each
  // start would differ here.
  EXPECT_EQ(*LoadUiSecret(), *first);  // kept across starts

  // The link case points at this file. Its text has the form of a real secret, so the content
  // alone gives no reason to refuse it.
  const std::string elsewhere = scratch.root() + "/elsewhere";
  testsupport::WriteText(elsewhere, *first + "\n");
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"readable by others", [] { chmod(UiSecretPath().c_str(), 0644); }},
      {"not a secret", [] { testsupport::WriteText(UiSecretPath(), "guessable\n"); }},
      {"a link", [&] {
         std::filesystem::remove(UiSecretPath());
         std::filesystem::create_symlink(elsewhere, UiSecretPath());
       }},
  };
  // Each round must yield a secret that differs from the one before it, not just from the first.
  std::string last = *first;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases build on each other: each one spoils the good file that the round before left
    // behind.
    c.spoil();
    testing::internal::CaptureStderr();
    auto renewed = LoadUiSecret();
    base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(renewed.ok());
    // Setting the mode back would not do: in the first case the text is still a well-formed
    // secret, but others could have read it, so the value itself has to change.
    EXPECT_NE(*renewed, last);
    EXPECT_NE(err.find("was not the user's own secret"), std::string::npos) << err;
    // lstat looks at the entry itself. With stat, a link left in place would pass as the regular
    // file it points to.
    ASSERT_EQ(lstat(UiSecretPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    last = *renewed;
  }
  EXPECT_EQ(testsupport::ReadText(elsewhere), *first + "\n");  // the link's target is left alone
}

TEST(Base64, StrictDecoding) {
  // The text has 16 bytes: five groups of three and one byte over, which is why the encoding ends
  // in two padding characters. "abc" below fills its group and needs none.
  EXPECT_EQ(Base64Encode("any carnal pleas"), "YW55IGNhcm5hbCBwbGVhcw==");
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  } cases[] = {
      {"YW55IGNhcm5hbCBwbGVhcw==", true, "any carnal pleas"},
      {"YWJj", true, "abc"},
      {"", true, ""},
      {"YW55IGNhcm5hbCBwbGVhcw", false, ""},   // padding missing
      {"YW55\nIGNh", false, ""},                // line break
      {"YW=5", false, ""},                      // padding inside
      {"plain-token-value", false, ""},
  };
  // The last row fails twice over: it has 17 characters, not a multiple of four, and "-" is not in
  // the standard alphabet.
  for (const auto& c : cases) {
    auto r = Base64Decode(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    // Rows that must fail have no output to compare, and the r.ok() test avoids dereferencing an
    // error when a good row is wrongly refused.
    if (c.ok && r.ok()) EXPECT_EQ(*r, c.out);
  }
}

TEST(Files, AtomicWriteReplacesWholeWithMode) {
  ScratchHome scratch;
  std::string path = scratch.root() + "/f.json";
  ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
  // The first write creates the file and this one replaces it, so both ways are covered.
  ASSERT_TRUE(WriteFileAtomic(path, "new content").ok());
  EXPECT_EQ(*ReadFile(path), "new content");
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st{};
  stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The parent folder has to exist already; the write reports an error instead of making it.
  EXPECT_FALSE(WriteFileAtomic(scratch.root() + "/missing/f", "x").ok());
}

// A move within one file system and one to another (/dev/shm is a tmpfs here)
// carry the bytes whole and leave nothing behind; a taken name is never replaced.
TEST(Files, MoveFileWithinAndAcrossFileSystemsNeverReplaces) {
  ScratchHome scratch;
  // The process id keeps test runs that overlap from sharing this folder.
  std::string other = "/dev/shm/zolanfs-move-" + std::to_string(getpid());
  struct stat a{}, b{};
  // Different device numbers show that the two folders really lie on different file systems. When
  // they do not, or when the folder was there already, the second round is skipped, as it would
  // not prove a move across.
  const bool across = std::filesystem::create_directories(other) && stat(other.c_str(), &a) == 0 &&
                      stat(scratch.root().c_str(), &b) == 0 && a.st_dev != b.st_dev;
  for (const std::string& to_dir : {scratch.root() + "/in", other}) {
    if (to_dir == other && !across) continue;
    std::filesystem::create_directories(scratch.root() + "/in");
    const std::string from = scratch.root() + "/src", to = to_dir + "/moved";
    ASSERT_TRUE(WriteFileAtomic(from, std::string(200000, 'z')).ok());
    ASSERT_TRUE(MoveFile(from, to).ok()) << to_dir;
    EXPECT_EQ(*ReadFile(to), std::string(200000, 'z'));
    EXPECT_FALSE(std::filesystem::exists(from));
    // The source name is filled again while the target is still taken. The refused move must leave
    // both files as they were: "newer" at the source and the first 200000 bytes at the target.
    ASSERT_TRUE(WriteFileAtomic(from, "newer").ok());
    EXPECT_FALSE(MoveFile(from, to).ok());
    EXPECT_EQ(*ReadFile(from), "newer");
    EXPECT_EQ(*ReadFile(to), std::string(200000, 'z'));
    // The moved file is the one entry allowed in the target folder, so a leftover copy under
    // another name would raise the count to 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(to_dir), {}), 1) << "no temporary file left";
  }
  std::filesystem::remove_all(other);
}

// In a folder others can write to, whatever they put at the temporary name a
// save would use (a link to a file of the user's, or a file of their own) is
// neither written through nor taken over, and no temporary file stays behind.
TEST(Files, AtomicWriteNeverFollowsOrReusesAFileAtItsTemporaryName) {
  ScratchHome scratch;
  std::string path = scratch.root() + "/web.json", victim = scratch.root() + "/victim";
  testsupport::WriteText(victim, "precious");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"link", [&](const std::string& at) { std::filesystem::create_symlink(victim, at); }},
      {"file", [&](const std::string& at) { testsupport::WriteText(at, "theirs"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {".tmp", ".tmp-0"}) c.plant(path + suffix);
    // Both planted names are taken, so the save has to succeed by way of some other temporary
    // name.
    ASSERT_TRUE(WriteFileAtomic(path, std::string("saved over ") + c.name).ok());
    EXPECT_EQ(*ReadFile(path), std::string("saved over ") + c.name);
    EXPECT_EQ(*ReadFile(victim), "precious");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(scratch.root()))
      if (e.path().filename().string().starts_with("web.json.tmp")) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    // Comparing the whole sorted list checks two things at once: the planted entries are still
    // there, and the save's own temporary file is gone.
    EXPECT_EQ(left, (std::vector<std::string>{"web.json.tmp", "web.json.tmp-0"}));
    // In the link case this read would go through to the victim file, which has been checked
    // above.
    if (std::string(c.name) == "file") EXPECT_EQ(*ReadFile(path + ".tmp"), "theirs");
    // The next round needs both names free; a link still there could carry its write into the
    // victim file.
    for (const char* suffix : {".tmp", ".tmp-0"}) std::filesystem::remove(path + suffix);
  }
}

TEST(Browser, OpensDetachedAndIgnoresMissingOpener) {
  ScratchHome scratch;
  std::string bin = scratch.root() + "/bin", marker = scratch.root() + "/opened";
  testsupport::WriteText(bin + "/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + marker + "\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  std::string old_path = getenv("PATH");
  setenv("PATH", bin.c_str(), 1);
  // The address reaches the opener as one argument, untouched by any shell.
  OpenUrl("http://127.0.0.1:8080/?a=1&b=$(x)");
  // The opener runs detached and may write the marker after OpenUrl has returned, so the test
  // waits for it.
  EXPECT_TRUE(testsupport::Eventually([&] { return testsupport::ReadText(marker).size() > 0; }));
  EXPECT_EQ(testsupport::ReadText(marker), "http://127.0.0.1:8080/?a=1&b=$(x)");
  setenv("PATH", "/nonexistent", 1);
  OpenUrl("http://127.0.0.1:8080/");  // returns, nothing reported
  setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace platform
