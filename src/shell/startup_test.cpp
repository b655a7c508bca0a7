#include "shell/startup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/process.h"
#include "support/scratch.h"
#include "tools/port.h"

namespace router {
namespace {

using testsupport::Child;
using testsupport::ChildOptions;
using testsupport::Eventually;
using testsupport::ReadText;
using testsupport::WriteText;

TEST(Banner, Format) {
  EXPECT_EQ(Banner("1.0.19", "0c48bcd", "2023-05-09 14:43:33"),
            "Version: 1.0.19 \nGit commit: 0c48bcd \nBuild time: 2023-05-09 14:43:33 \n");
  EXPECT_EQ(Banner("1.0", "ab", ""), "Version:    1.0 \nGit commit:     ab \nBuild time:        \n");
}

// Runs the real program in a scratch home, with a fake browser opener that
// records the address it was given.
class StartupProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testsupport::FreePort();
    WriteText(UserConfig(), R"({"port": )" + std::to_string(port_) + R"(, "version": "0.0.1", "keepme": 7})");
  }
  std::string UserConfig() const { return scratch_.config() + "/zolanfs/web.json"; }
  std::string MakeCwd(const std::string& name) {
    std::string dir = scratch_.root() + "/" + name;
    WriteText(dir + "/static/static/hello.txt", "hello from " + name);
    return dir;
  }
  // Each instance gets its own opener, which records the addresses it was given.
  std::string Opened(const std::string& tag) { return ReadText(scratch_.root() + "/" + tag + ".opened"); }
  std::unique_ptr<Child> Start(const std::string& cwd, const std::string& tag,
                               std::vector<std::string> argv = {ZOLANFS_BINARY_DIR "/src/shell/zolanfs"},
                               std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string bin = scratch_.root() + "/bin-" + tag;
    WriteText(bin + "/xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " + scratch_.root() + "/" + tag + ".opened\n");
    chmod((bin + "/xdg-open").c_str(), 0755);
    ChildOptions o;
    o.cwd = cwd;
    o.stdout_path = scratch_.root() + "/" + tag + ".out";
    o.stderr_path = scratch_.root() + "/" + tag + ".err";
    o.env = {{"PATH", bin + ":/usr/bin:/bin"}};
    o.env.insert(o.env.end(), env.begin(), env.end());
    return std::make_unique<Child>(argv, o);
  }
  std::string Out(const std::string& tag) { return ReadText(scratch_.root() + "/" + tag + ".out"); }
  std::string Err(const std::string& tag) { return ReadText(scratch_.root() + "/" + tag + ".err"); }

  testsupport::ScratchHome scratch_;
  int port_ = 0;
};

TEST_F(StartupProcess, ServesThenSecondStartHandsOver) {
  std::string first_cwd = MakeCwd("first");
  auto first = Start(first_cwd, "first");
  ASSERT_TRUE(Eventually([&] { return tools::CheckPort("tcp", port_); })) << Err("first");

  // The console thread writes the banner a moment after the start.
  EXPECT_TRUE(Eventually([&] {
    return std::regex_match(Out("first"), std::regex("Version: 1\\.0\\.19 \nGit commit: +\\S+ \n"
                                                     "Build time: .+ \n\n(.|\n)*"));
  })) << Out("first");
  auto cnf = nlohmann::json::parse(ReadText(UserConfig()));
  EXPECT_EQ(cnf["version"], "1.0.19");
  EXPECT_EQ(cnf["pwd"], first_cwd);
  EXPECT_EQ(cnf["keepme"], 7);
  EXPECT_NE(Err("first").find("ReadInConfig from tmp dir ok"), std::string::npos);

  std::string second_cwd = MakeCwd("second");
  auto second = Start(second_cwd, "second");
  auto status = second->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value()) << "the second start did not end";
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadText(UserConfig()))["pwd"], second_cwd);
  // The browser is started on the launch page, which sends it on to the first
  // instance with the key; the key never shows on a command line.
  const std::string page = scratch_.config() + "/zolanfs/open-ui.html";
  EXPECT_TRUE(Eventually([&] { return Opened("second") == "file://" + page + "\n"; })) << Opened("second");
  std::string key = ReadText(scratch_.config() + "/zolanfs/ui-secret");
  key.pop_back();
  EXPECT_NE(ReadText(page).find("url=http://127.0.0.1:" + std::to_string(port_) + "/?k=" + key + "\""), std::string::npos);
  EXPECT_NE(Out("first").find("UI: http://127.0.0.1:" + std::to_string(port_) + "/?k=" + key + "\n"), std::string::npos)
      << "the first instance printed its address with the key";
  struct stat st {};
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first instance is undisturbed and serves from its own working directory.
  ASSERT_TRUE(first->Running());
  httplib::Client c("127.0.0.1", port_);
  auto r = c.Get("/static/hello.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello from first");
}

TEST_F(StartupProcess, PortTakenByASilentProgramKeepsRunningWithoutServer) {
  // Bound but not listening: the probe finds the port free, the bind fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto child = Start(MakeCwd("busy"), "busy");
  std::string line = "listen: listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use\n";
  EXPECT_TRUE(Eventually([&] { return Out("busy").find(line) != std::string::npos; })) << Out("busy");
  usleep(300 * 1000);
  EXPECT_TRUE(child->Running());
  close(fd);
}

// An installed program started anywhere: its page and its default settings
// are found beside it (here a copy in a folder of its own, as a relocated
// install has them), the default becomes the user's file, and SIGTERM ends it
// cleanly.
TEST_F(StartupProcess, AnInstalledCopyStartedFromRootServesItsOwnPage) {
  std::filesystem::remove(UserConfig());
  const std::string prefix = scratch_.root() + "/inst";
  std::filesystem::create_directories(prefix + "/bin");
  std::filesystem::copy_file(ZOLANFS_BINARY_DIR "/src/shell/zolanfs", prefix + "/bin/zolanfs");
  WriteText(prefix + "/share/zolanfs/static/index.html", "<p>installed page</p>");
  WriteText(prefix + "/share/zolanfs/static/static/app.txt", "installed script");
  WriteText(prefix + "/share/zolanfs/web.json", R"({"port": )" + std::to_string(port_) + "}");

  // As the service unit starts it: its output goes to the journal.
  auto child = Start("/", "inst", {prefix + "/bin/zolanfs", "--no-browser"}, {{"JOURNAL_STREAM", "8:12345"}});
  ASSERT_TRUE(Eventually([&] { return tools::CheckPort("tcp", port_); }, std::chrono::seconds(30))) << Err("inst");
  httplib::Client c("127.0.0.1", port_);
  auto page = c.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, "<p>installed page</p>");
  auto script = c.Get("/static/app.txt");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->body, "installed script");
  EXPECT_NE(Err("inst").find("first start: the settings were written to " + UserConfig() + "\n"), std::string::npos)
      << Err("inst");
  EXPECT_EQ(nlohmann::json::parse(ReadText(UserConfig()))["port"], port_);
  EXPECT_EQ(nlohmann::json::parse(ReadText(UserConfig()))["pwd"], "/");
  EXPECT_EQ(ReadText(prefix + "/share/zolanfs/web.json"), R"({"port": )" + std::to_string(port_) + "}");
  // The journal learns where the page is, never its key.
  EXPECT_TRUE(Eventually([&] { return Out("inst").find("UI: http://127.0.0.1:") != std::string::npos; })) << Out("inst");
  EXPECT_EQ(Out("inst").find("?k="), std::string::npos) << Out("inst");

  child->Signal(SIGTERM);
  auto status = child->Wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not end it";
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(Opened("inst").empty()) << "--no-browser opened " << Opened("inst");
}

TEST_F(StartupProcess, CommandLineQuestionsAreAnsweredAtOnce) {
  const std::string bin = ZOLANFS_BINARY_DIR "/src/shell/zolanfs";
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* out;  // a regular expression for all of standard output
    const char* err;  // ... and of standard error
  } cases[] = {
      {{"--help"}, 0, R"(Usage: zolanfs (.|\n)*web\.json(.|\n)*ZOLANFS_TIME_LIMIT(.|\n)*)", ""},
      {{"-h"}, 0, R"(Usage: zolanfs (.|\n)*)", ""},
      {{"--version"}, 0, R"(zolanfs 1\.0\.19 \(git commit \S+\)\n)", ""},
      {{"--no-browser", "--frobnicate"}, 2, "", R"(zolanfs: unknown option --frobnicate \(see zolanfs --help\)\n)"},
      {{"mount"}, 2, "", R"(zolanfs: unknown option mount \(see zolanfs --help\)\n)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::vector<std::string> argv{bin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto child = Start(MakeCwd("ask"), "ask", argv);
    auto status = child->Wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, c.status);
    EXPECT_TRUE(std::regex_match(Out("ask"), std::regex(c.out))) << Out("ask");
    EXPECT_TRUE(std::regex_match(Err("ask"), std::regex(c.err))) << Err("ask");
    EXPECT_FALSE(tools::CheckPort("tcp", port_));  // nothing started
  }
  // One screen.
  auto child = Start(MakeCwd("ask"), "ask", {bin, "--help"});
  ASSERT_TRUE(child->Wait(std::chrono::seconds(30)).has_value());
  const std::string help = Out("ask");
  EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 24) << help;
  size_t widest = 0;
  for (size_t at = 0, next; at < help.size(); at = next + 1) {
    next = help.find('\n', at);
    widest = std::max(widest, next - at);
  }
  EXPECT_LE(widest, 80u) << help;
}

TEST_F(StartupProcess, MissingConfigurationEndsWithStatusOne) {
  std::filesystem::remove(UserConfig());
  auto child = Start(MakeCwd("none"), "none");
  auto status = child->Wait(std::chrono::seconds(10));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(std::regex_search(Err("none"), std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ReadInConfig err: )")))
      << Err("none");
}

// A port outside 1-65535 would wrap to another one than the browser is sent
// to: the start is refused before anything is written.
TEST_F(StartupProcess, PortOutsideTheTcpRangeEndsWithStatusOne) {
  for (std::string port : {"0", "-1", "65536", "70000", "\"0x10000\""}) {
    SCOPED_TRACE(port);
    std::string cnf = R"({"port": )" + port + "}";
    WriteText(UserConfig(), cnf);
    auto child = Start(MakeCwd("range"), "range");
    auto status = child->Wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value()) << "a start with port " << port << " kept running";
    EXPECT_EQ(*status, 1);
    EXPECT_TRUE(std::regex_search(Err("range"), std::regex(R"(\d\d:\d\d:\d\d ReadInConfig err: port -?\d+ is outside 1-65535\n$)")))
        << Err("range");
    EXPECT_EQ(ReadText(UserConfig()), cnf);
  }
}

}  // namespace
}  // namespace router
