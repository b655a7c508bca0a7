#include "conf/web_cnf.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/console.h"
#include "conf/value_conv.h"
#include "platform/protect.h"
#include "support/scratch.h"

namespace conf {
namespace {

using nlohmann::json;
using testsupport::ReadText;
using testsupport::ScratchHome;
using testsupport::WriteText;

TEST(ValueConv, TextAndIntegerForms) {
  struct Case {
    json in;
    std::string text;
    int64_t integer;
  } cases[] = {
      {"8080", "8080", 8080},
      {8080, "8080", 8080},
      {8080.9, "8080.9", 8080},
      {"0x1F90", "0x1F90", 8080},
      {"017620", "017620", 8080},
      {"-12", "-12", -12},
      {"8080.0", "8080.0", 8080},
      {"12abc", "12abc", 0},
      {"", "", 0},
      {true, "true", 1},
      {false, "false", 0},
      {nullptr, "", 0},
      {json::array({1}), "", 0},
      {json::object(), "", 0},
      {1e21, "1000000000000000000000", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToText(c.in), c.text) << c.in.dump();
    EXPECT_EQ(ToInt(c.in), c.integer) << c.in.dump();
  }
}

class ConfFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetStoreForTest();
    // Never the default of a program installed on this machine.
    SetShippedConfigForTest(ShippedFile());
    cwd_ = scratch_.root() + "/cwd";
    std::filesystem::create_directories(cwd_);
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(cwd_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    SetShippedConfigForTest("");
  }
  std::string ShippedFile() const { return scratch_.root() + "/share/zolanfs/web.json"; }
  std::string UserFile() const { return scratch_.config() + "/zolanfs/web.json"; }
  std::string CwdFile() const { return cwd_ + "/web.json"; }

  ScratchHome scratch_;
  std::string cwd_;
  std::filesystem::path old_cwd_;
};

TEST_F(ConfFile, LoadsAnySpellingAndWritesSortedForm) {
  WriteText(CwdFile(),
            R"({"Port": "8080", "ISMOUNT": true, "username": 12.5, "zeta": [1, "a<b"], "Alpha": {"k": null},
                "mountpoint": null, "expiresin": "0x10"})");
  auto rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  WebCnf& r = **rec;
  base::MutexLock lock(&r.mu);
  EXPECT_EQ(r.Port, 8080);
  EXPECT_EQ(r.IsMount, 1);
  EXPECT_EQ(r.UserName, "12.5");
  EXPECT_EQ(r.MountPoint, "");
  EXPECT_EQ(r.ExpiresIn, 16);
  r.PhoneNum = "13800000000";
  ASSERT_TRUE(TrySaveCnf(r).ok());
  ASSERT_TRUE(TrySaveCnf(r).ok());  // unknown members survive any number of saves
  EXPECT_EQ(ReadText(CwdFile()),
            "{\n"
            "  \"Alpha\": {\n    \"k\": null\n  },\n"
            "  \"accesstoken\": \"\",\n"
            "  \"downdone\": 0,\n"
            "  \"expiresin\": 16,\n"
            "  \"isautoup\": 0,\n"
            "  \"ismount\": 1,\n"
            "  \"mountpoint\": \"\",\n"
            "  \"newversion\": \"\",\n"
            "  \"phonenum\": \"13800000000\",\n"
            "  \"port\": 8080,\n"
            "  \"pwd\": \"\",\n"
            "  \"refreshtoken\": \"\",\n"
            "  \"sysname\": \"\",\n"
            "  \"username\": \"12.5\",\n"
            "  \"version\": \"\",\n"
            "  \"zeta\": [\n    1,\n    \"a\\u003cb\"\n  ]\n"
            "}");
}

TEST_F(ConfFile, SearchOrderUserFolderFirst) {
  WriteText(CwdFile(), R"({"port": 2})");
  {
    auto rec = TryLoadCnf();
    ASSERT_TRUE(rec.ok());
    EXPECT_EQ(ConfigFilePath(), CwdFile());
  }
  ResetStoreForTest();  // a new run
  WriteText(UserFile(), R"({"port": 1})");
  auto rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok());
  base::MutexLock lock(&(*rec)->mu);
  EXPECT_EQ((*rec)->Port, 1);
  EXPECT_EQ(ConfigFilePath(), UserFile());
  ASSERT_TRUE(TrySaveCnf(**rec).ok());
  EXPECT_EQ(ReadText(CwdFile()), R"({"port": 2})");  // the other file is untouched
}

// A per-user web.json made while the program runs changes neither the file the
// saves write nor the names the log collector is sent.
TEST_F(ConfFile, TheFileChosenAtStartStaysForTheRun) {
  WriteText(CwdFile(), R"({"port": 2, "phonenum": "139", "username": "Han", "keepme": 7})");
  auto rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok());
  WriteText(UserFile(), R"({"port": 1, "phonenum": "000", "username": "other"})");

  auto account = ReadAccount();
  ASSERT_TRUE(account.ok()) << account.error().message();
  EXPECT_EQ(account->PhoneNum, "139");
  EXPECT_EQ(account->UserName, "Han");
  ASSERT_TRUE(TryLoadCnf().ok());  // a later load reads the same file
  EXPECT_EQ(ConfigFilePath(), CwdFile());

  base::MutexLock lock(&(*rec)->mu);
  (*rec)->UserName = "Han Meimei";
  ASSERT_TRUE(TrySaveCnf(**rec).ok());
  json saved = json::parse(ReadText(CwdFile()));
  EXPECT_EQ(saved["username"], "Han Meimei");
  EXPECT_EQ(saved["keepme"], 7);
  EXPECT_EQ(ReadText(UserFile()), R"({"port": 1, "phonenum": "000", "username": "other"})");
  EXPECT_EQ(ReadAccount()->UserName, "Han Meimei");
}

TEST_F(ConfFile, AccountBeforeAnyLoadComesFromTheFileALoadWouldChoose) {
  EXPECT_FALSE(ReadAccount().ok());
  WriteText(CwdFile(), R"({"port": 2, "PhoneNum": 13800000000, "username": "Li Lei"})");
  auto account = ReadAccount();
  ASSERT_TRUE(account.ok());
  EXPECT_EQ(account->PhoneNum, "13800000000");
  EXPECT_EQ(account->UserName, "Li Lei");
  EXPECT_EQ(ConfigFilePath(), "");  // nothing chosen: the first real load still searches
}

TEST_F(ConfFile, TokensAreStoredProtectedAndPlainOnesStillLoad) {
  WriteText(CwdFile(), R"({"port": 1, "accesstoken": "plain-access-token-0123456789", "refreshtoken": "r"})");
  auto rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok());
  {
    base::MutexLock lock(&(*rec)->mu);
    EXPECT_EQ((*rec)->AccessToken, "plain-access-token-0123456789");
    ASSERT_TRUE(TrySaveCnf(**rec).ok());
  }
  std::string text = ReadText(CwdFile());
  EXPECT_EQ(text.find("plain-access-token"), std::string::npos);
  json stored = json::parse(text);
  EXPECT_EQ(UnprotectToken(stored["accesstoken"]), "plain-access-token-0123456789");
  EXPECT_EQ(UnprotectToken(stored["refreshtoken"]), "r");

  auto again = TryLoadCnf();
  ASSERT_TRUE(again.ok());
  base::MutexLock lock(&(*again)->mu);
  EXPECT_EQ((*again)->AccessToken, "plain-access-token-0123456789");
  EXPECT_EQ(ProtectToken(""), "");
}

// A damaged key file is replaced by a fresh key, with a line; a key that
// cannot be made stores nothing. A token never reaches the file in clear.
TEST_F(ConfFile, ADamagedProtectionKeyIsRenewedNeverFallingBackToClearText) {
  const std::string key = platform::ProtectKeyPath();
  struct Case {
    const char* name;
    std::function<void()> damage;
    bool stored;  // protected under a fresh key, or nothing stored
  } cases[] = {
      {"empty", [&] { WriteText(key, ""); }, true},
      {"short", [&] { WriteText(key, "0123456789"); }, true},
      {"long", [&] { WriteText(key, std::string(40, 'k')); }, true},
      {"a folder in its place", [&] { std::filesystem::create_directories(key + "/x"); }, false},
  };
  const std::string token = "access-token-0123456789abcdef";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(key);
    c.damage();
    testing::internal::CaptureStderr();
    std::string stored = ProtectToken(token);
    base::FlushConsole(std::chrono::seconds(10));  // lines are written by their own thread
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stored.find(token), std::string::npos);
    EXPECT_NE(err.find("protection key file " + key + " is damaged"), std::string::npos) << err;
    if (c.stored) {
      EXPECT_EQ(std::filesystem::file_size(key), 32u);
      EXPECT_EQ(UnprotectToken(stored), token);
    } else {
      EXPECT_EQ(stored, "");
      EXPECT_NE(err.find("the session is not stored"), std::string::npos) << err;
    }
  }
  std::filesystem::remove_all(key);
}

// The first start of an installed program: its shipped default becomes the
// user's own file, and only when no searched folder holds one.
TEST_F(ConfFile, ShippedDefaultIsCopiedOnlyWhenNoFileIsFound) {
  const std::string shipped = R"({"port": 18080})";
  struct Case {
    const char* name;
    bool ships;
    const char* user;  // the per-user file before the start; nullptr: none
    const char* cwd;   // the working directory's; nullptr: none
    int64_t port;      // loaded; 0: the load fails
  } cases[] = {
      {"only the default", true, nullptr, nullptr, 18080},
      {"a user file", true, R"({"port": 1})", nullptr, 1},
      {"a file in the working directory", true, nullptr, R"({"port": 2})", 2},
      {"nothing", false, nullptr, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStoreForTest();
    std::filesystem::remove_all(scratch_.config() + "/zolanfs");
    std::filesystem::remove(CwdFile());
    std::filesystem::remove(ShippedFile());
    if (c.ships) WriteText(ShippedFile(), shipped);
    if (c.user) WriteText(UserFile(), c.user);
    if (c.cwd) WriteText(CwdFile(), c.cwd);
    testing::internal::CaptureStderr();
    auto rec = TryLoadCnf();
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.port == 0) {
      ASSERT_FALSE(rec.ok());
      EXPECT_EQ(rec.error().message().rfind("Config File \"web\" Not Found in", 0), 0u) << rec.error().message();
      EXPECT_FALSE(std::filesystem::exists(UserFile()));
      continue;
    }
    ASSERT_TRUE(rec.ok()) << rec.error().message();
    base::MutexLock lock(&(*rec)->mu);
    EXPECT_EQ((*rec)->Port, c.port);
    const bool copied = !c.user && !c.cwd;
    if (copied) {
      EXPECT_EQ(ConfigFilePath(), UserFile());
      EXPECT_EQ(ReadText(UserFile()), shipped);
      struct stat st {};
      ASSERT_EQ(::stat(UserFile().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_NE(err.find("zolanfs: first start: the settings were written to " + UserFile() + "\n"), std::string::npos)
          << err;
    } else {
      if (c.user) EXPECT_EQ(ReadText(UserFile()), c.user);
      if (c.cwd) EXPECT_FALSE(std::filesystem::exists(UserFile()));
      EXPECT_EQ(err.find("first start"), std::string::npos) << err;
    }
    EXPECT_EQ(ReadText(ShippedFile()), shipped);  // the shipped file itself is never written
  }
}

TEST_F(ConfFile, MissingOrBrokenFileEndsWithStatusOne) {
  EXPECT_EXIT(LoadCnf(), ::testing::ExitedWithCode(1), "ReadInConfig err: Config File \"web\" Not Found in");
  // A broken file in the user folder is not skipped for a good one in the working directory.
  WriteText(UserFile(), "{ not json");
  WriteText(CwdFile(), R"({"port": 1})");
  EXPECT_EXIT(LoadCnf(), ::testing::ExitedWithCode(1), "ReadInConfig err: While parsing config");
  EXPECT_EQ(ReadText(UserFile()), "{ not json");
}

TEST_F(ConfFile, DeeplyNestedMemberIsRefusedAtLoad) {
  // Kept, such a member would run the stack out in every copy and save, and
  // each indented save would grow with the square of its depth.
  auto nested = [](int depth) {
    std::string v = "1";
    for (int i = 0; i < depth; ++i) v = R"({"x":)" + v + "}";
    return R"({"port": 1, "extra": )" + v + "}";
  };
  WriteText(CwdFile(), nested(2000));
  auto rec = TryLoadCnf();
  ASSERT_FALSE(rec.ok());
  EXPECT_EQ(rec.error().message(), "While parsing config: JSON nested too deeply");
  EXPECT_EXIT(LoadCnf(), ::testing::ExitedWithCode(1), "ReadInConfig err: While parsing config: JSON nested");

  WriteText(CwdFile(), nested(20));  // a few levels of someone's own notes still load and survive saves
  rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok()) << rec.error().message();
  base::MutexLock lock(&(*rec)->mu);
  ASSERT_TRUE(TrySaveCnf(**rec).ok());
  EXPECT_EQ(nlohmann::json::parse(ReadText(CwdFile()))["extra"], nlohmann::json::parse(nested(20))["extra"]);
}

TEST_F(ConfFile, UnwritableFileEndsWithStatusOne) {
  WriteText(CwdFile(), R"({"port": 1})");
  auto rec = TryLoadCnf();
  ASSERT_TRUE(rec.ok());
  std::filesystem::remove_all(cwd_);  // the folder is gone: nothing can be written there
  base::MutexLock lock(&(*rec)->mu);
  EXPECT_EXIT(SaveCnf(**rec), ::testing::ExitedWithCode(1), "WriteConfig err: ");
}

TEST_F(ConfFile, CrashDuringSaveLeavesAWholeFile) {
  WriteText(CwdFile(), R"({"port": 1, "big": ")" + std::string(1 << 20, 'x') + R"("})");
  for (int round = 0; round < 5; ++round) {
    pid_t child = fork();
    if (child == 0) {
      auto rec = TryLoadCnf();
      if (!rec.ok()) _exit(2);
      base::MutexLock lock(&(*rec)->mu);
      for (int64_t i = 0;; ++i) {
        (*rec)->Port = i;
        (void)TrySaveCnf(**rec);
      }
    }
    usleep(30000 + round * 17000);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    json doc = json::parse(ReadText(CwdFile()), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << "torn file after a crash in round " << round;
    EXPECT_EQ(doc["big"].get<std::string>().size(), 1u << 20);
  }
}

}  // namespace
}  // namespace conf
