// The local API over real HTTP: the zolanfs program runs in a scratch home,
// pointed at the emulator, with a fake browser opener.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "conf/web_cnf.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using nlohmann::json;
using testsupport::Eventually;
using testsupport::ReadText;
using testsupport::WriteText;
namespace fs = std::filesystem;

constexpr char kJsonType[] = "application/json; charset=utf-8";

class LocalApi : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    emu_->PutFile("/docs/readme.txt", "hello from the cloud");
    port_ = testsupport::FreePort();
    bin_ = scratch_.root() + "/bin";
    WriteText(bin_ + "/xdg-open", "#!/bin/sh\necho \"$1\" >> " + scratch_.root() + "/opened\n");
    chmod((bin_ + "/xdg-open").c_str(), 0755);
    cwd_ = scratch_.root() + "/cwd";
    WriteText(cwd_ + "/static/index.html", "<p>page one</p>");
  }

  void TearDown() override {
    child_.reset();
    // A test that failed half-way must not leave a drive behind.
    for (const auto& mp : Mounted()) std::system(("fusermount3 -u -z " + mp + " 2>/dev/null").c_str());
  }

  // Starts zolanfs with web.json holding `fields` besides the port, and waits
  // until it serves.
  void Start(const json& fields = json::object()) {
    json file = {{"port", port_}};
    file.update(fields);
    WriteText(ConfigFile(), file.dump());
    testsupport::ChildOptions o;
    o.cwd = cwd_;
    o.stdout_path = scratch_.root() + "/out";
    o.stderr_path = scratch_.root() + "/err";
    o.env = {{"PATH", bin_ + ":/usr/bin:/bin"}};
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{ZOLANFS_BINARY_DIR "/src/shell/zolanfs"}, o);
    ASSERT_TRUE(Eventually([&] { return static_cast<bool>(Client().Get("/static/none")); }))
        << ReadText(scratch_.root() + "/err");
    // The mount check opens the browser last; after that it changes nothing.
    ASSERT_TRUE(Eventually([&] { return !ReadText(scratch_.root() + "/opened").empty(); }, std::chrono::seconds(30)));
  }

  // Starts zolanfs with the emulator's session handed over.
  void StartSignedIn() {
    Start();
    HandOver();
  }
  void HandOver() {
    json s = emu_->Session();
    auto r = Post("/zofs/sendToken", {{"accessToken", s["access_token"]}, {"refreshToken", s["refresh_token"]}});
    ASSERT_EQ(Envelope(r)["RSP"]["RSP_CODE"], "0000");
  }

  // The key a script of the user's own reads from the 0600 secret file.
  std::string Key() const {
    std::string key = ReadText(scratch_.config() + "/zolanfs/ui-secret");
    while (!key.empty() && key.back() == '\n') key.pop_back();
    return key;
  }
  // A client as the user's own scripts use it: with the key in its header.
  httplib::Client Client() {
    httplib::Client c = KeylessClient();
    c.set_default_headers({{"X-Zolanfs-Key", Key()}});
    return c;
  }
  // A client as another user of the machine has it: without the key.
  httplib::Client KeylessClient() {
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(std::chrono::seconds(60));
    return c;
  }
  httplib::Result Get(const std::string& path) { return Client().Get(path); }
  httplib::Result Post(const std::string& path, const httplib::Params& form = {}) {
    return Client().Post(path, form);
  }
  // The reply as JSON, after checking what every JSON reply has in common.
  json Envelope(const httplib::Result& r) {
    EXPECT_TRUE(r);
    if (!r) return json();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
    return json::parse(r->body);
  }
  json Data(const httplib::Result& r) { return Envelope(r)["RSP"]["DATA"]; }

  std::string ConfigFile() const { return scratch_.config() + "/zolanfs/web.json"; }
  json Saved() const { return json::parse(ReadText(ConfigFile())); }
  std::string DriveFolder(char letter) const { return scratch_.drives() + "/" + letter; }
  std::set<std::string> Mounted() const {
    std::set<std::string> out;
    std::ifstream in("/proc/mounts");
    std::string dev, mp, rest;
    while (in >> dev >> mp && std::getline(in, rest))
      if (mp.rfind(scratch_.drives() + "/", 0) == 0) out.insert(mp);
    return out;
  }
  std::string QueueDir() const { return scratch_.state() + "/queue"; }
  std::string ConflictFile(const std::string& id) const {
    return scratch_.state() + "/conflict/" + id + ".json";
  }
  // A conflict record as the uploads leave it in the store.
  void StoreConflict(const std::string& id, const std::string& path, int64_t at) {
    const std::string kept = path.substr(0, path.rfind('.')) + " (conflict 2026-12-17 10-04-05).txt";
    nlohmann::ordered_json doc = {{"id", id}, {"path", path}, {"keptAs", kept}, {"at", at}, {"kind", "changed"}};
    WriteText(ConflictFile(id), doc.dump(1, '\t'));
  }
  // A stored task document as an earlier run left it.
  void StoreTask(const std::string& name, const std::string& path, int64_t status, int64_t size = 10,
                 const std::string& id = "") {
    json doc = {{"fileName", name}, {"filePath", scratch_.state() + "/files/cache-" + name},
                {"fileSize", size}, {"path", path},
                {"upSize", 0},      {"status", status}};
    if (!id.empty()) doc["formField"] = {{"uniqueId", id}};
    WriteText(QueueDir() + "/" + fs::path(name).stem().string() + ".json", doc.dump());
    WriteText(scratch_.state() + "/files/cache-" + name, "local bytes");
  }

  testsupport::ScratchHome scratch_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
  std::string bin_, cwd_;
};

TEST_F(LocalApi, RouteTableAnswersOnlyItsMethods) {
  Start();
  struct Case {
    const char* method;
    const char* path;
  } routes[] = {
      {"GET", "/"},
      {"GET", "/main"},
      {"GET", "/zofs/getDrives"},
      {"POST", "/zofs/sendToken"},
      {"POST", "/zofs/getUserInfo"},
      {"POST", "/zofs/getCloudUsageInfo"},
      {"POST", "/zofs/mount"},
      {"GET", "/zofs/uploadList"},
      {"POST", "/zofs/logout"},
      {"POST", "/zofs/getTaskNum"},
      {"POST", "/zofs/proceedTask"},
      {"GET", "/zofs/uploadQueue"},
      {"POST", "/zofs/retryUpload"},
      {"POST", "/zofs/discardUpload"},
      {"GET", "/zofs/driveInfo"},
      {"POST", "/zofs/openFolder"},
      {"POST", "/zofs/clearCache"},
      {"POST", "/zofs/stopKeepingFolder"},
      {"GET", "/zofs/conflicts"},
      {"POST", "/zofs/dismissConflict"},
      {"GET", "/zofs/storedUploads"},
  };
  for (const auto& c : routes) {
    bool get = std::string(c.method) == "GET";
    auto right = get ? Get(c.path) : Post(c.path);
    auto wrong = get ? Post(c.path) : Get(c.path);
    ASSERT_TRUE(right && wrong) << c.path;
    EXPECT_EQ(right->status, 200) << c.path;
    if (std::string(c.path) == "/zofs/logout") {
      // A link that would sign out is answered, and changes nothing.
      EXPECT_EQ(wrong->status, 405);
      continue;
    }
    EXPECT_EQ(wrong->status, 404) << c.path;
    EXPECT_EQ(wrong->body, "404 page not found") << c.path;
  }
  // The envelope keeps its member order; DATA's members are sorted by name.
  auto r = Get("/zofs/uploadList");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body,
            R"({"STATUS":"200","MSG":"success","LOGID":"","RSP":{"RSP_CODE":"0000","RSP_DESC":"",)"
            R"("DATA":{"curPage":0,"list":[],"total":0}}})");
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
}

TEST_F(LocalApi, PageIsReadAtEveryRequest) {
  Start();
  auto root = Get("/");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->body, "<p>page one</p>");
  EXPECT_EQ(Get("/main")->body, "<p>page one</p>");

  WriteText(cwd_ + "/static/index.html", "<p>page two{{/* comment */}}</p>");
  EXPECT_EQ(Get("/")->body, "<p>page two</p>");

  // The page learns where the service's sign-in page is.
  WriteText(cwd_ + "/static/index.html", "<a href=\"{{.SignInUrl}}\">");
  EXPECT_EQ(Get("/")->body, "<a href=\"" + emu_->info().service + "/login\">");

  WriteText(cwd_ + "/static/index.html", "<p>{{.User}}</p>");
  auto failed = Get("/");
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->body.rfind("template Execute err: ", 0), 0u) << failed->body;

  fs::remove(cwd_ + "/static/index.html");
  auto missing = Get("/main");
  EXPECT_EQ(missing->status, 500);
  // Never an empty error: the page says which file is missing.
  EXPECT_NE(missing->body.find(cwd_ + "/static/index.html could not be read"), std::string::npos) << missing->body;
  EXPECT_NE(missing->body.find("UI files are missing"), std::string::npos) << missing->body;
}

TEST_F(LocalApi, SendTokenStoresTheHandedOverSession) {
  Start();
  auto bad = Envelope(Post("/zofs/sendToken", {{"accessToken", "a-token-without-its-pair"}}));
  EXPECT_EQ(bad["STATUS"], "200");
  EXPECT_EQ(bad["MSG"], "Bad Request");
  EXPECT_EQ(bad["RSP"]["RSP_CODE"], "1000");
  EXPECT_EQ(Saved()["accesstoken"], "");

  struct Case {
    const char* expires;  // null: the field is not sent
    int64_t stored;
  } cases[] = {{nullptr, 604799}, {"", 604799}, {"letters", 0}, {"0x10", 16}, {"-0017", -15}};
  for (const auto& c : cases) {
    httplib::Params form = {{"accessToken", "access-1234567890"}, {"refreshToken", "refresh-1"}};
    if (c.expires) form.emplace("expires", c.expires);
    EXPECT_EQ(Envelope(Post("/zofs/sendToken", form))["RSP"]["RSP_CODE"], "0000");
    json f = Saved();
    EXPECT_EQ(f["expiresin"], c.stored) << (c.expires ? c.expires : "(absent)");
    EXPECT_EQ(conf::UnprotectToken(f["accesstoken"]), "access-1234567890");
    EXPECT_NE(f["accesstoken"], "access-1234567890");  // stored protected
  }

  // A multipart form works the same, and the query string is not a form field.
  json s = emu_->Session();
  httplib::MultipartFormDataItems items = {{"accessToken", s["access_token"], "", ""},
                                           {"refreshToken", s["refresh_token"], "", ""},
                                           {"expires", "3600", "", ""}};
  EXPECT_EQ(Envelope(Client().Post("/zofs/sendToken?expires=7", items))["RSP"]["RSP_CODE"], "0000");
  EXPECT_EQ(Saved()["expiresin"], 3600);
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "200");  // the session is in use at once
}

TEST_F(LocalApi, InfoChecksTheSessionAndFillsLocalState) {
  Start({{"downdone", 1}, {"newversion", "1.0.20"}, {"isautoup", 1}});
  auto out = Envelope(Post("/zofs/getUserInfo"));
  EXPECT_EQ(out["STATUS"], "401");
  EXPECT_EQ(out["MSG"], "Unauthorized");
  EXPECT_EQ(out["RSP"]["RSP_CODE"], "401");
  EXPECT_EQ(Saved()["expiresin"], 100);
  EXPECT_EQ(Saved()["downdone"], 0);

  StoreTask("a.txt", "/a.txt", 2);  // stored, not in memory: still counted
  StoreTask("b.txt", "/b.txt", 2);
  HandOver();
  json reply = Envelope(Post("/zofs/getUserInfo"));
  EXPECT_EQ(reply["RSP"]["RSP_CODE"], "0000");
  json data = reply["RSP"]["DATA"];
  EXPECT_FALSE(data["userId"].get<std::string>().empty());
  EXPECT_EQ(data["taskNum"], 2);
  EXPECT_EQ(data["ismount"], 0);
  EXPECT_EQ(data["mp"], "");
  EXPECT_EQ(data["version"], "1.0.19");
  EXPECT_EQ(data["newVersion"], "1.0.20");
  EXPECT_EQ(data["isAutoUp"], 1);
  EXPECT_EQ(data["accesstoken"], "");  // the tokens never leave the process
  EXPECT_EQ(data["refreshtoken"], "");
  EXPECT_EQ(Saved()["phonenum"], data["userId"]);
  EXPECT_EQ(Saved()["username"], data["userName"]);

  // The service refuses the session: not logged in, and the session is forgotten.
  emu_->Fault({{"target", "AppQueryUserV2"}, {"kind", "code"}, {"value", "1001"}, {"count", 1}});
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  json f = Saved();
  EXPECT_EQ(f["accesstoken"], "");
  EXPECT_EQ(f["refreshtoken"], "");
  EXPECT_EQ(f["expiresin"], 100);

  // The service out of reach: not answered, but the session is kept.
  HandOver();
  emu_.reset();
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  EXPECT_NE(Saved()["accesstoken"], "");
  EXPECT_NE(Saved()["refreshtoken"], "");
}

TEST_F(LocalApi, CloudUsageInfoPassesTheServiceReplyOrItsError) {
  StartSignedIn();
  json ok = Envelope(Post("/zofs/getCloudUsageInfo"));
  EXPECT_EQ(ok["RSP"]["RSP_CODE"], "0000");
  EXPECT_TRUE(ok["RSP"]["DATA"]["usageInfo"].contains("totalSize")) << ok.dump();

  emu_->Fault({{"target", "QueryCloudUsageInfo"}, {"kind", "status"}, {"value", 502}});
  json failed = Envelope(Post("/zofs/getCloudUsageInfo"));
  EXPECT_EQ(failed["STATUS"], "200");
  EXPECT_EQ(failed["MSG"], "resp.StatusCode 502");
  EXPECT_EQ(failed["RSP"]["RSP_CODE"], "0000");
  EXPECT_TRUE(failed["RSP"]["DATA"].is_null());
}

TEST_F(LocalApi, MountRefusalsChangeNothing) {
  StartSignedIn();
  int64_t zone_before = emu_->Requests().value("GetZoneInfo", 0);
  for (const char* op : {"2", "01", ""}) {
    json r = Envelope(Post("/zofs/mount", {{"operation", op}, {"driveLetter", "X:"}}));
    EXPECT_EQ(r["MSG"], "Bad Request") << op;
    EXPECT_EQ(r["RSP"]["RSP_CODE"], "1000") << op;
  }
  // The upload address is fetched before the fields are looked at.
  EXPECT_EQ(emu_->Requests().value("GetZoneInfo", 0), zone_before + 3);

  fs::create_directories(DriveFolder('Q') + "/theirs");  // a folder that is not ours
  json taken = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "Q:"}}));
  EXPECT_EQ(taken["STATUS"], "200");
  EXPECT_EQ(taken["MSG"], "盘符已被占用，请换一个");
  EXPECT_EQ(taken["RSP"]["RSP_CODE"], "1001");
  json outside = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "../../etc"}}));
  EXPECT_EQ(outside["RSP"]["RSP_CODE"], "1001");

  for (char c = 'D'; c <= 'Z'; ++c) fs::create_directories(DriveFolder(c) + "/theirs");
  EXPECT_EQ(Get("/zofs/getDrives")->body, "null");
  json none = Envelope(Post("/zofs/mount", {{"operation", "1"}}));
  EXPECT_EQ(none["MSG"], "未选择盘符，请选择盘符");
  EXPECT_EQ(none["RSP"]["RSP_CODE"], "1002");
  EXPECT_EQ(Saved()["ismount"], 0);
  EXPECT_EQ(Saved()["mountpoint"], "");
  EXPECT_TRUE(Mounted().empty());
}

TEST_F(LocalApi, GetDrivesNeedsASessionAndListsFreeLetters) {
  Start();
  EXPECT_EQ(Envelope(Get("/zofs/getDrives"))["STATUS"], "401");
  HandOver();
  fs::create_directories(DriveFolder('D') + "/theirs");
  auto r = Get("/zofs/getDrives");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get_header_value("Content-Type"), kJsonType);
  json letters = json::parse(r->body);
  ASSERT_EQ(letters.size(), 22u);
  EXPECT_EQ(letters.front(), "E:");
  EXPECT_EQ(letters.back(), "Z:");
}

TEST_F(LocalApi, MountThenUnmount) {
  StartSignedIn();
  json up = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}}));
  EXPECT_EQ(up["RSP"]["DATA"], json({{"mp", "X:"}, {"status", "0"}})) << up.dump();
  EXPECT_EQ(Saved()["ismount"], 1);
  EXPECT_EQ(Saved()["mountpoint"], "X:");
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('X')) == 1; }));
  EXPECT_EQ(ReadText(DriveFolder('X') + "/docs/readme.txt"), "hello from the cloud");

  // While mounted a mount request changes nothing.
  json again = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "Y:"}}));
  EXPECT_EQ(again["RSP"]["DATA"], json({{"mp", "X:"}, {"status", "0"}}));
  EXPECT_FALSE(fs::exists(DriveFolder('Y')));

  json down = Envelope(Post("/zofs/mount", {{"operation", "0"}}));
  EXPECT_EQ(down["RSP"]["DATA"], json({{"mp", ""}, {"status", "0"}}));
  EXPECT_EQ(Saved()["ismount"], 0);
  EXPECT_TRUE(Eventually([&] { return Mounted().empty() && !fs::exists(DriveFolder('X')); }));

  // No letter given: the first free one.
  json first = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", ""}}));
  EXPECT_EQ(first["RSP"]["DATA"]["mp"], "D:");
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('D')) == 1; }));

  // The service out of reach for a moment: the drive stays.
  emu_->Fault({{"target", "AppQueryUserV2"}, {"kind", "status"}, {"value", 502}, {"count", 1}});
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  EXPECT_EQ(Mounted().count(DriveFolder('D')), 1u);
  EXPECT_EQ(Saved()["ismount"], 1);
  // Another code than the refusal of the token: the session and the drive stay.
  emu_->Fault({{"target", "AppQueryUserV2"}, {"kind", "code"}, {"value", "9999"}, {"count", 1}});
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  EXPECT_EQ(Mounted().count(DriveFolder('D')), 1u);
  EXPECT_NE(Saved()["accesstoken"], "");

  // The session refused: the next checked request resets it and unmounts.
  emu_->Fault({{"target", "AppQueryUserV2"}, {"kind", "code"}, {"value", "1001"}, {"count", 1}});
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  EXPECT_TRUE(Eventually([&] { return Mounted().empty(); }));
  json f = Saved();
  EXPECT_EQ(f["ismount"], 0);
  EXPECT_EQ(f["accesstoken"], "");

  // The page learns why, and which drive to offer again, until the next mount
  // (a new session keeps it: the offer comes after the sign-in).
  json ended = Data(Get("/zofs/driveInfo"))["sessionEnded"];
  EXPECT_EQ(ended["why"], "refused");
  EXPECT_EQ(ended["mp"], "D:");
  EXPECT_GT(ended["at"].get<int64_t>(), 0);
  HandOver();
  EXPECT_EQ(Data(Get("/zofs/driveInfo"))["sessionEnded"], ended);
  Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "D:"}}));
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('D')) == 1; }));
  EXPECT_EQ(Data(Get("/zofs/driveInfo"))["sessionEnded"], nullptr);

  // Refused again, then the user's own sign-out: nothing is left to explain.
  emu_->Fault({{"target", "AppQueryUserV2"}, {"kind", "code"}, {"value", "1001"}, {"count", 1}});
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["STATUS"], "401");
  EXPECT_EQ(Data(Get("/zofs/driveInfo"))["sessionEnded"]["mp"], "D:");
  HandOver();
  EXPECT_EQ(Envelope(Post("/zofs/logout"))["RSP"]["RSP_CODE"], "0000");
  EXPECT_EQ(Data(Get("/zofs/driveInfo"))["sessionEnded"], nullptr);
}

TEST_F(LocalApi, DriveInfoOpenFolderAndCacheActOnlyOnTheMountedDrive) {
  Start();
  const std::string opened = scratch_.root() + "/opened";
  const std::string before = ReadText(opened);  // the page, opened at start
  // `last`: the letter last mounted, kept after the unmount for the page's picker.
  auto info = [&](const std::string& mp, const std::string& folder, bool signed_in, const json& cache = nullptr,
                  const std::string& last = "") {
    return json({{"mp", mp}, {"folder", folder}, {"mounted", !mp.empty()}, {"drivesDir", scratch_.drives()},
                 {"signedIn", signed_in}, {"sessionEnded", nullptr}, {"offline", nullptr}, {"cache", cache},
                 {"lastMp", last}, {"openForWriting", 0}, {"recovered", json::array()}});
  };
  auto code = [&](const std::string& path, const httplib::Params& form = {}) {
    return Envelope(Post(path, form))["RSP"]["RSP_CODE"];
  };
  EXPECT_EQ(Data(Get("/zofs/driveInfo")), info("", "", false));
  HandOver();
  EXPECT_EQ(Data(Get("/zofs/driveInfo")), info("", "", true));
  EXPECT_EQ(code("/zofs/openFolder"), "1005");
  EXPECT_EQ(code("/zofs/clearCache"), "1005");
  EXPECT_EQ(code("/zofs/stopKeepingFolder", {{"path", "/docs"}}), "1005");

  Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}}));
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('X')) == 1; }));
  json cache = Data(Get("/zofs/driveInfo"))["cache"];
  ASSERT_TRUE(cache.is_object()) << cache;
  EXPECT_GT(cache["budget"], 0);
  cache.update({{"used", 0}, {"kept", 0}, {"contents", 0}, {"keptFolders", json::array()}});
  EXPECT_EQ(Data(Get("/zofs/driveInfo")), info("X:", DriveFolder('X'), true, cache, "X:"));
  // Whatever the request names, the drive's own folder is what opens.
  EXPECT_EQ(Data(Post("/zofs/openFolder", {{"folder", "/etc"}, {"path", "/etc"}})),
            json({{"folder", DriveFolder('X')}}));
  EXPECT_TRUE(Eventually([&] { return ReadText(opened) == before + DriveFolder('X') + "\n"; }))
      << ReadText(opened);

  // A file written into the drive is in its cache once uploaded, until the
  // cache is cleared.
  const std::string text = "written on this machine";
  auto used = [&] { return Data(Get("/zofs/driveInfo"))["cache"]["used"].get<int64_t>(); };
  WriteText(DriveFolder('X') + "/docs/new.txt", text);
  EXPECT_TRUE(Eventually([&] { return used() == static_cast<int64_t>(text.size()); }, std::chrono::seconds(60)))
      << used();
  int64_t freed = 0;
  EXPECT_TRUE(Eventually([&] {
    freed += Data(Post("/zofs/clearCache"))["freed"].get<int64_t>();
    return used() == 0;
  }));
  EXPECT_EQ(freed, static_cast<int64_t>(text.size()));
  EXPECT_EQ(Data(Post("/zofs/stopKeepingFolder", {{"path", "/docs"}})), json({{"ok", true}}));
  EXPECT_EQ(code("/zofs/stopKeepingFolder", {{"path", "docs"}}), "400");

  Envelope(Post("/zofs/mount", {{"operation", "0"}}));
  EXPECT_TRUE(Eventually([&] { return Mounted().empty(); }));
  EXPECT_EQ(Data(Get("/zofs/driveInfo")), info("", "", true, nullptr, "X:"));
  EXPECT_EQ(code("/zofs/openFolder"), "1005");
  EXPECT_EQ(code("/zofs/clearCache"), "1005");
}

TEST_F(LocalApi, TerminationUnmountsTheDrive) {
  for (int sig : {SIGTERM, SIGINT}) {
    StartSignedIn();
    Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}});
    ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('X')) == 1; }));
    child_->Signal(sig);
    auto status = child_->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << "still running after signal " << sig;
    EXPECT_EQ(*status, 0);
    EXPECT_TRUE(Mounted().empty()) << "signal " << sig << " left the drive mounted";
    EXPECT_FALSE(fs::exists(DriveFolder('X')));
  }
}

// A file saved into the drive survives the program being killed in the middle
// of its upload: the next run resumes it with the session of that run.
TEST_F(LocalApi, AnUploadStoppedByAKillIsResumedByTheNextRun) {
  // The first part is refused; the program is killed while it waits to try again.
  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}, {"count", 1}});
  StartSignedIn();
  Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}});
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('X')) == 1; }));
  std::string content(6 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131 + (i >> 10)) & 0xff);
  WriteText(scratch_.root() + "/big.bin", content);
  ASSERT_EQ(std::system(("cp " + scratch_.root() + "/big.bin " + DriveFolder('X') + "/big.bin").c_str()), 0);
  ASSERT_TRUE(Eventually([&] { return emu_->Requests().value("upload", 0) >= 1; }, std::chrono::seconds(30)));
  child_->Signal(SIGKILL);
  ASSERT_TRUE(child_->Wait(std::chrono::seconds(30)).has_value());
  std::system(("fusermount3 -u -z " + DriveFolder('X') + " 2>/dev/null").c_str());
  auto onService = [&] {
    for (const auto& e : emu_->Tree())
      if (e["path"] == "/big.bin") return e["sha256"] == testsupport::Sha256Hex(content);
    return false;
  };
  ASSERT_FALSE(onService());

  StartSignedIn();
  EXPECT_EQ(Data(Post("/zofs/proceedTask", {{"isClear", "0"}})), json({{"taskNum", 1}}));
  ASSERT_TRUE(Eventually(onService, std::chrono::seconds(60)));
  EXPECT_TRUE(Eventually([&] { return fs::is_empty(QueueDir()); }));
}

// A run killed while mounted leaves a dead mount and its folder; the next run
// releases them and mounts again on the stored letter.
TEST_F(LocalApi, AKilledRunsDriveIsMountedAgainByTheNextRun) {
  StartSignedIn();
  Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "X:"}});
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('X')) == 1; }));
  child_->Signal(SIGKILL);
  ASSERT_TRUE(child_->Wait(std::chrono::seconds(30)).has_value());
  ASSERT_EQ(Mounted().count(DriveFolder('X')), 1u);  // dead, still in the mount table

  json s = emu_->Session();
  Start({{"accesstoken", s["access_token"]}, {"refreshtoken", s["refresh_token"]}, {"ismount", 1},
         {"mountpoint", "X:"}});
  EXPECT_EQ(Saved()["ismount"], 1);
  EXPECT_EQ(Saved()["mountpoint"], "X:");
  EXPECT_TRUE(Eventually([&] {
    return std::system(("ls " + DriveFolder('X') + "/docs >/dev/null 2>&1").c_str()) == 0;
  }, std::chrono::seconds(30)));
}

TEST_F(LocalApi, StartMountsAgainOnTheStoredLetter) {
  json s = emu_->Session();
  Start({{"accesstoken", s["access_token"]}, {"refreshtoken", s["refresh_token"]}, {"ismount", 1},
         {"mountpoint", "M:"}});
  ASSERT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('M')) == 1; }, std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return !ReadText(scratch_.root() + "/opened").empty(); }));
  EXPECT_EQ(Saved()["mountpoint"], "M:");
  EXPECT_NE(conf::UnprotectToken(Saved()["accesstoken"]), s["access_token"]);  // renewed at start
}

TEST_F(LocalApi, UploadListPages) {
  StartSignedIn();
  EXPECT_EQ(Data(Get("/zofs/uploadList?page=3")), json::parse(R"({"curPage":0,"list":[],"total":0})"));

  // Seven active uploads (status 3 stays put: no worker takes it) and one done.
  for (int i = 0; i < 7; ++i) StoreTask("s" + std::to_string(i) + ".txt", "/docs/deep/s" + std::to_string(i) + ".txt", 3);
  StoreTask("z-done.txt", "/z-done.txt", 4);
  Envelope(Post("/zofs/proceedTask", {{"isClear", "0"}}));
  json seven = Data(Get("/zofs/uploadList?page=5"));
  EXPECT_EQ(seven["curPage"], 5);
  EXPECT_EQ(seven["total"], 7);
  ASSERT_EQ(seven["list"].size(), 7u);
  EXPECT_EQ(seven["list"][0], json::parse(R"({"fileName":"s0.txt","fileSize":10,"path":"/docs/deep","upSize":0,"status":3})"));

  for (int i = 0; i < 18; ++i) {
    char name[16];
    snprintf(name, sizeof name, "t%02d.txt", i);
    StoreTask(name, std::string("/") + name, 3);
  }
  Envelope(Post("/zofs/proceedTask", {{"isClear", "0"}}));
  struct Case {
    const char* query;
    int64_t cur_page;
    size_t first, count;  // count 0: list null
  } cases[] = {{"", 1, 0, 10}, {"?page=3", 3, 20, 5}, {"?page=4", 4, 0, 0}, {"?page=0", 0, 0, 10}, {"?page=-2", -2, 0, 10}};
  std::vector<json> all;
  for (const auto& c : cases) {
    json d = Data(Get(std::string("/zofs/uploadList") + c.query));
    EXPECT_EQ(d["total"], 25) << c.query;
    EXPECT_EQ(d["curPage"], c.cur_page) << c.query;
    if (c.count == 0) {
      EXPECT_TRUE(d["list"].is_null()) << c.query;
    } else {
      EXPECT_EQ(d["list"].size(), c.count) << c.query;
    }
  }
  json third = Data(Get("/zofs/uploadList?page=3"));
  EXPECT_EQ(third["list"][0]["fileName"], "t13.txt");  // queue order: s0..s6, then t00..t17
  EXPECT_EQ(third["list"][0]["path"], "/");
}

TEST_F(LocalApi, ProceedTaskClearsResumesOrRefuses) {
  Start();
  StoreTask("a.txt", "/a.txt", 3);
  StoreTask("b.txt", "/b.txt", 3);
  StoreTask("c.txt", "/c.txt", 3);

  json refused = Envelope(Post("/zofs/proceedTask", {{"isClear", "x"}}));
  EXPECT_EQ(refused["STATUS"], "400");
  EXPECT_EQ(refused["MSG"], "Bad Request");
  EXPECT_EQ(refused["RSP"]["RSP_CODE"], "400");
  EXPECT_EQ(refused["RSP"]["DATA"], json({{"taskNum", 3}}));
  EXPECT_EQ(Data(Get("/zofs/uploadList"))["total"], 0);

  EXPECT_EQ(Data(Post("/zofs/proceedTask", {{"isClear", "1"}})), json({{"taskNum", 3}}));
  EXPECT_EQ(Data(Post("/zofs/getTaskNum")), json({{"taskNum", 0}}));
  EXPECT_EQ(Data(Get("/zofs/uploadList"))["total"], 0);
  EXPECT_FALSE(fs::exists(QueueDir()));
  EXPECT_FALSE(fs::exists(scratch_.state() + "/files/cache-a.txt"));

  // Resumed uploads are this run's: counted no more, and never dropped.
  StoreTask("d.txt", "/d.txt", 3);
  StoreTask("e.txt", "/e.txt", 3);
  EXPECT_EQ(Data(Post("/zofs/proceedTask", {{"isClear", "0"}})), json({{"taskNum", 2}}));
  EXPECT_EQ(Data(Get("/zofs/uploadList"))["total"], 2);
  EXPECT_EQ(Data(Post("/zofs/getTaskNum")), json({{"taskNum", 0}}));
  EXPECT_EQ(Data(Post("/zofs/proceedTask", {{"isClear", "1"}})), json({{"taskNum", 0}}));
  EXPECT_EQ(Data(Get("/zofs/uploadList"))["total"], 2);
  EXPECT_TRUE(fs::exists(scratch_.state() + "/files/cache-d.txt"));
}

TEST_F(LocalApi, LogOutAcceptedAndRefused) {
  StartSignedIn();
  Post("/zofs/getUserInfo");  // fills the user fields
  StoreTask("a.txt", "/a.txt", 3);
  json mounted = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "L:"}}));
  ASSERT_EQ(mounted["RSP"]["DATA"]["mp"], "L:");

  emu_->Fault({{"target", "AppLogout"}, {"kind", "code"}, {"value", "1001"}});
  json refused = Envelope(Post("/zofs/logout"));
  EXPECT_EQ(refused["STATUS"], "1000");
  EXPECT_EQ(refused["MSG"], "无效的令牌");
  EXPECT_EQ(refused["RSP"]["RSP_CODE"], "1000");
  EXPECT_NE(Saved()["accesstoken"], "");
  EXPECT_TRUE(Eventually([&] { return Mounted().empty(); }));  // the unmount is not undone
  EXPECT_EQ(Saved()["ismount"], 0);  // and the record says so
  // So the drive can be mounted again.
  json again = Envelope(Post("/zofs/mount", {{"operation", "1"}, {"driveLetter", "L:"}}));
  EXPECT_EQ(again["RSP"]["DATA"]["status"], "0");
  EXPECT_TRUE(Eventually([&] { return Mounted().count(DriveFolder('L')) == 1; }));

  json accepted = Envelope(Post("/zofs/logout"));
  EXPECT_EQ(accepted["RSP"]["RSP_CODE"], "0000");
  json f = Saved();
  for (const char* key : {"accesstoken", "refreshtoken", "mountpoint", "phonenum", "username"})
    EXPECT_EQ(f[key], "") << key;
  EXPECT_EQ(f["ismount"], 0);
  EXPECT_EQ(Data(Post("/zofs/getTaskNum")), json({{"taskNum", 0}}));
}

// Another user of the machine reaches the port too, without the key: every
// route of the API answers 401 and changes nothing. The user's own terminal
// gets the address with the key, whose file only the user can read.
TEST_F(LocalApi, WithoutTheKeyNothingIsAnsweredOrChanged) {
  StoreConflict("c1", "/a.txt", 100);
  StartSignedIn();
  StoreTask("a.txt", "/a.txt", 3);
  const std::string session = Saved()["accesstoken"];
  struct stat st {};
  ASSERT_EQ(stat((scratch_.config() + "/zolanfs/ui-secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(Key().size(), 64u);
  EXPECT_TRUE(Eventually([&] {
    return ReadText(scratch_.root() + "/out").find("UI: http://127.0.0.1:" + std::to_string(port_) + "/?k=" + Key() +
                                                   "\n") != std::string::npos;
  }));
  json s = emu_->Session();
  const httplib::Params other_account{{"accessToken", s["access_token"]}, {"refreshToken", s["refresh_token"]}};
  struct Case {
    const char* method;
    const char* path;
    httplib::Params form;
  } cases[] = {
      {"POST", "/zofs/sendToken", other_account},
      {"POST", "/zofs/logout", {}},
      {"POST", "/zofs/mount", {{"operation", "1"}, {"driveLetter", "M:"}}},
      {"POST", "/zofs/proceedTask", {{"isClear", "1"}}},
      {"POST", "/zofs/discardUpload", {{"id", "a"}}},
      {"POST", "/zofs/clearCache", {}},
      {"POST", "/zofs/stopKeepingFolder", {{"path", "/docs"}}},
      {"POST", "/zofs/dismissConflict", {{"id", "c1"}}},
      {"POST", "/zofs/settings", {{"errorReports", "0"}}},
      {"GET", "/zofs/settings", {}},
      {"GET", "/zofs/storedUploads", {}},
      {"POST", "/zofs/getUserInfo", {}},
      {"POST", "/zofs/getCloudUsageInfo", {}},
      {"GET", "/zofs/uploadQueue", {}},
      {"GET", "/zofs/driveInfo", {}},
      {"GET", "/zofs/conflicts", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto keyless = KeylessClient();
    auto r = std::string(c.method) == "GET" ? keyless.Get(c.path) : keyless.Post(c.path, c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->get_header_value("Content-Type").rfind("text/plain", 0), 0u);
    EXPECT_EQ(r->body.find("accessToken"), std::string::npos);
    // A wrong key is no key.
    keyless.set_default_headers({{"X-Zolanfs-Key", std::string(64, '0')}});
    auto wrong = std::string(c.method) == "GET" ? keyless.Get(c.path) : keyless.Post(c.path, c.form);
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
  }
  EXPECT_EQ(Saved()["accesstoken"], session);
  EXPECT_TRUE(fs::exists(QueueDir() + "/a.json"));
  EXPECT_TRUE(fs::exists(ConflictFile("c1")));
  EXPECT_TRUE(Mounted().empty());
  // The page itself holds nothing and needs no key.
  EXPECT_EQ(KeylessClient().Get("/")->status, 200);
}

// What a drop of the stored uploads would lose is named first; asking
// changes nothing, and a signed-out page is told nothing.
TEST_F(LocalApi, StoredUploadsNameWhatADropLoses) {
  StartSignedIn();
  StoreTask("a.txt", "/docs/a.txt", 3);
  StoreTask("b.txt", "/b.txt", 3, 2048);
  json stored = Data(Get("/zofs/storedUploads"));
  EXPECT_EQ(stored, json({{"list",
                           {{{"fileName", "a.txt"}, {"fileSize", 10}, {"path", "/docs"}},
                            {{"fileName", "b.txt"}, {"fileSize", 2048}, {"path", "/"}}}},
                          {"size", 2058},
                          {"total", 2}}));
  EXPECT_EQ(Data(Post("/zofs/getTaskNum")), json({{"taskNum", 2}}));
  EXPECT_EQ(Data(Post("/zofs/proceedTask", {{"isClear", "1"}})), json({{"taskNum", 2}}));
  EXPECT_EQ(Data(Get("/zofs/storedUploads"))["total"], 0);
  Post("/zofs/logout");
  EXPECT_EQ(Envelope(Get("/zofs/storedUploads"))["RSP"]["RSP_CODE"], "401");
}

// The page's switches are kept in web.json, and error reports off holds at
// the next failure: the collector hears nothing until they are on again.
TEST_F(LocalApi, SettingsAreSavedAndErrorReportsOffSendNothing) {
  StartSignedIn();
  EXPECT_EQ(Data(Get("/zofs/settings")), json({{"errorReports", true}, {"notifications", true}}));
  EXPECT_EQ(Envelope(Post("/zofs/settings", {{"errorReports", "maybe"}}))["RSP"]["RSP_CODE"], "400");
  EXPECT_EQ(Data(Post("/zofs/settings", {{"errorReports", "0"}, {"notifications", "0"}})),
            json({{"errorReports", false}, {"notifications", false}}));
  EXPECT_EQ(Saved()["errorreports"], false);
  EXPECT_EQ(Saved()["notifications"], false);
  EXPECT_EQ(Data(Post("/zofs/settings", {{"notifications", "1"}})),
            json({{"errorReports", false}, {"notifications", true}}));

  // A refused usage query is a failure the program reports; records go out
  // in order, so once the second (code 1003) has arrived, the first (1002)
  // would have too.
  const auto sent = [&](const std::string& code) {
    for (const auto& form : emu_->Collector())
      if (form.value("data", "").find("\"code\":\"" + code + "\"") != std::string::npos) return true;
    return false;
  };
  emu_->Fault({{"target", "QueryCloudUsageInfo"}, {"kind", "code"}, {"value", "1002"}});
  Post("/zofs/getCloudUsageInfo");
  Post("/zofs/settings", {{"errorReports", "1"}});
  emu_->Fault({{"target", "QueryCloudUsageInfo"}, {"kind", "code"}, {"value", "1003"}});
  Post("/zofs/getCloudUsageInfo");
  EXPECT_TRUE(Eventually([&] { return sent("1003"); }, std::chrono::seconds(30)));
  EXPECT_FALSE(sent("1002"));
}

// A link to the sign-out (opened from mail or chat: no page sent it) signs
// nothing out and keeps the uploads; the page signs out with a POST.
TEST_F(LocalApi, ALinkDoesNotSignOut) {
  StartSignedIn();
  StoreTask("a.txt", "/a.txt", 3);
  const std::string session = Saved()["accesstoken"];
  auto r = Client().Get("/zofs/logout", {{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(Saved()["accesstoken"], session);
  EXPECT_TRUE(fs::exists(QueueDir() + "/a.json"));
  EXPECT_EQ(Envelope(Post("/zofs/logout"))["RSP"]["RSP_CODE"], "0000");
  EXPECT_EQ(Saved()["accesstoken"], "");
}

// Any web page on this machine can make the browser send a GET (an image) or
// a form POST here; only the page itself, or a program that is not a browser,
// may change anything.
TEST_F(LocalApi, StateChangesComeOnlyFromThePageOrFromNoBrowser) {
  StartSignedIn();
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string other = "http://127.0.0.1:1";
  struct Case {
    httplib::Headers headers;
    bool allowed;
  } cases[] = {
      {{}, true},  // curl and other programs
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},  // typed into the address bar
      {{{"Origin", own}}, true},
      {{{"Origin", "http://localhost:" + std::to_string(port_)}}, true},
      {{{"Referer", own + "/main"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Referer", other + "/"}}, true},  // the first one sent decides
      {{{"Sec-Fetch-Site", "same-site"}}, false},  // another port of 127.0.0.1
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}, {"Origin", own}}, false},
      {{{"Origin", other}}, false},
      {{{"Origin", "null"}}, false},
      {{{"Referer", other + "/page.html?x=1"}}, false},
      {{{"Referer", own + ".evil.example/"}}, false},
  };
  std::vector<std::string> handed;  // every access token sent, to look for in the log
  int refusals = 0;
  for (const auto& c : cases) {
    std::string what = c.headers.empty() ? "(none)" : c.headers.begin()->first + ": " + c.headers.begin()->second;
    StoreTask("a.txt", "/a.txt", 3);
    const std::string session = Saved()["accesstoken"];
    json s = emu_->Session();
    handed.push_back(s["access_token"]);
    auto logout = Client().Post("/zofs/logout", c.headers, "", "application/x-www-form-urlencoded");
    auto token = Client().Post("/zofs/sendToken", c.headers,
                               httplib::Params{{"accessToken", s["access_token"]}, {"refreshToken", s["refresh_token"]}});
    ASSERT_TRUE(logout && token) << what;
    if (c.allowed) {
      EXPECT_EQ(Envelope(logout)["RSP"]["RSP_CODE"], "0000") << what;
      EXPECT_EQ(Envelope(token)["RSP"]["RSP_CODE"], "0000") << what;
      EXPECT_EQ(conf::UnprotectToken(Saved()["accesstoken"]), s["access_token"]) << what;
      EXPECT_FALSE(fs::exists(QueueDir() + "/a.json")) << what;  // signing out drops the uploads
      continue;
    }
    refusals += 2;
    for (const httplib::Result* r : {&logout, &token}) {
      EXPECT_EQ((*r)->status, 403) << what;
      EXPECT_EQ((*r)->get_header_value("Content-Type"), kJsonType) << what;
      json body = json::parse((*r)->body);
      EXPECT_EQ(body["STATUS"], "403") << what;
      EXPECT_EQ(body["MSG"], "This request did not come from the zolanfs page.") << what;
      EXPECT_EQ(body["RSP"]["RSP_CODE"], "403") << what;
    }
    EXPECT_EQ(Saved()["accesstoken"], session) << what;
    EXPECT_TRUE(fs::exists(QueueDir() + "/a.json")) << what;
  }
  // Still signed in with the last session handed over.
  EXPECT_EQ(Envelope(Post("/zofs/getUserInfo"))["RSP"]["RSP_CODE"], "0000");

  // One line per refusal, and no token in the log. The program's console
  // thread writes the lines a moment after the replies.
  std::string out;
  int logged = 0;
  Eventually([&] {
    out = ReadText(scratch_.root() + "/out");
    std::istringstream lines(out);
    logged = 0;
    for (std::string line; std::getline(lines, line);)
      if (line.find("not from the page") != std::string::npos) ++logged;
    return logged >= refusals;
  });
  EXPECT_EQ(logged, refusals) << out;
  for (const auto& t : handed) EXPECT_EQ(out.find(t), std::string::npos);
}

// Stored uploads whose cached file is longer than recorded: a worker fails
// each at once, and it stays listed as failed.
TEST_F(LocalApi, FailedUploadsAreListedDiscardedAndDroppedBySignOut) {
  StartSignedIn();
  StoreTask("a.txt", "/docs/deep/a.txt", 2, 10, "ua");
  StoreTask("b.txt", "/b.txt", 2, 10, "ub");
  Envelope(Post("/zofs/proceedTask", {{"isClear", "0"}}));
  json list;
  ASSERT_TRUE(Eventually([&] {
    list = Data(Get("/zofs/uploadQueue"))["list"];
    return list.size() == 2 && list[0]["status"] == 6 && list[1]["status"] == 6;
  })) << list;
  EXPECT_EQ(Data(Get("/zofs/uploadQueue"))["total"], 2);
  json first = list[0];
  EXPECT_NE(first["error"], "");
  first.erase("error");
  first.erase("speed");
  // A local copy unlike its task is a failure no wait mends: no next try.
  EXPECT_EQ(first, json::parse(R"({"id":"ua","fileName":"a.txt","path":"/docs/deep","fileSize":10,)"
                               R"("upSize":0,"status":6,"placing":false,"rate":0,"safe":false,)"
                               R"("reason":"The copy on this computer could not be read"})"));
  EXPECT_EQ(list[1]["path"], "/");

  struct Case {
    const char* path;
    const char* id;
    const char* status;
    const char* msg;
    const char* code;
  } refusals[] = {
      {"/zofs/retryUpload", "", "400", "Bad Request", "400"},
      {"/zofs/discardUpload", "", "400", "Bad Request", "400"},
      {"/zofs/retryUpload", "nope", "200", "No failed upload with that id.", "1004"},
      {"/zofs/discardUpload", "nope", "200", "No failed upload with that id.", "1004"},
  };
  for (const auto& c : refusals) {
    json r = Envelope(Post(c.path, {{"id", c.id}}));
    EXPECT_EQ(r["STATUS"], c.status) << c.path << " " << c.id;
    EXPECT_EQ(r["MSG"], c.msg) << c.path << " " << c.id;
    EXPECT_EQ(r["RSP"]["RSP_CODE"], c.code) << c.path << " " << c.id;
  }
  EXPECT_EQ(Data(Get("/zofs/uploadQueue"))["total"], 2);

  // Discarded: unlisted, with its document and cached file.
  EXPECT_EQ(Data(Post("/zofs/discardUpload", {{"id", "ub"}})), json({{"ok", true}}));
  list = Data(Get("/zofs/uploadQueue"))["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], "ua");
  EXPECT_FALSE(fs::exists(QueueDir() + "/b.json"));
  EXPECT_FALSE(fs::exists(scratch_.state() + "/files/cache-b.txt"));
  EXPECT_TRUE(fs::exists(QueueDir() + "/a.json"));

  // Signing out drops what this run listed too.
  ASSERT_EQ(Envelope(Post("/zofs/logout"))["RSP"]["RSP_CODE"], "0000");
  EXPECT_EQ(Data(Get("/zofs/uploadQueue")), json::parse(R"({"list":[],"total":0})"));
  EXPECT_FALSE(fs::exists(QueueDir() + "/a.json"));
  EXPECT_FALSE(fs::exists(scratch_.state() + "/files/cache-a.txt"));
}

// Conflicts are read from the store whether a drive is mounted or not, and
// go only when the page dismisses them.
TEST_F(LocalApi, ConflictsAreListedUntilTheirDismissal) {
  StoreConflict("c2", "/docs/b.txt", 200);
  StoreConflict("c1", "/a.txt", 100);
  StartSignedIn();
  auto ids = [&] {
    std::string out;
    const json data = Data(Get("/zofs/conflicts"));
    for (const auto& c : data["conflicts"]) out += (out.empty() ? "" : ",") + c["id"].get<std::string>();
    return out;
  };
  EXPECT_EQ(Data(Get("/zofs/conflicts")),
            json::parse(R"({"conflicts":[{"id":"c1","path":"/a.txt","keptAs":"/a (conflict 2026-12-17 10-04-05).txt",)"
                        R"("at":100,"kind":"changed"},{"id":"c2","path":"/docs/b.txt",)"
                        R"("keptAs":"/docs/b (conflict 2026-12-17 10-04-05).txt","at":200,"kind":"changed"}]})"));

  // Another page cannot dismiss one for the user.
  auto foreign =
      Client().Post("/zofs/dismissConflict", {{"Sec-Fetch-Site", "same-site"}}, httplib::Params{{"id", "c1"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(ids(), "c1,c2");

  EXPECT_EQ(Data(Post("/zofs/dismissConflict", {{"id", "c1"}})), json({{"ok", true}}));
  EXPECT_EQ(ids(), "c2");
  EXPECT_FALSE(fs::exists(ConflictFile("c1")));
  json again = Envelope(Post("/zofs/dismissConflict", {{"id", "c1"}}));
  EXPECT_EQ(again["MSG"], "No conflict with that id.");
  EXPECT_EQ(again["RSP"]["RSP_CODE"], "1004");
  EXPECT_EQ(ids(), "c2");
}

}  // namespace
