#include "shell/startup.h"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/gofmt.h"
#include "base/console.h"
#include "base/log.h"
#include "conf/web_cnf.h"
#include "platform/paths.h"
#include "platform/settings.h"
#include "shell/fixed_points.h"
#include "shell/options.h"
#include "shell/server.h"
#include "task/relocate.h"
#include "tools/browser.h"
#include "tools/port.h"
#include "zofs/mount.h"

#ifndef ZOLANFS_GIT_COMMIT
#define ZOLANFS_GIT_COMMIT "unknown"
#endif
#ifndef ZOLANFS_BUILD_TIME
#define ZOLANFS_BUILD_TIME "unknown"
#endif

namespace router {

const char* const Version = "1.0.19";
const char* const GitCommit = ZOLANFS_GIT_COMMIT;
const char* const BuildTime = ZOLANFS_BUILD_TIME;

std::string Banner(const std::string& version, const std::string& commit, const std::string& build_time) {
  return base::Sprintf("Version: %6s \nGit commit: %6s \nBuild time: %6s \n", version, commit, build_time);
}

namespace {

// How long the uploads may take to reach a safe point at the end: longer
// than a part usually needs, well within the service unit's stop timeout
// (which allows for the unmount too). A shorter network time limit cuts it.
constexpr long kUploadDrainMs = 20 * 1000;

// Ending the program from outside (Ctrl-C, kill, the session closing, the
// service stopping) must not leave a dead mount behind, whose folder then
// answers "Transport endpoint is not connected" until someone unmounts it by
// hand, nor cut a part upload that is almost there: unmount first, let the
// uploads reach a safe point (bounded), then end.
// Called before any other thread starts, so every thread inherits the mask
// and only this one takes the signals.
void UnmountOnTermination() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
    zofs::Unmout();
    DrainUploads(std::chrono::milliseconds(platform::LimitedMs(kUploadDrainMs)));
    base::FlushConsole(std::chrono::seconds(1));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
}

// Says once what an older version's folders gave up, and what they could not.
void ReportMove(const task::Moved& moved) {
  if (moved.any()) {
    base::Diag(base::Sprintf("moved %d waiting files, %d queue records and %d logs of an older version to %s",
                             moved.files, moved.documents, moved.logs, platform::LogDir()));
  }
  for (const std::string& problem : moved.problems) base::Diag("kept in its old place: " + problem);
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  const Options options = ParseOptions(args);
  switch (options.action) {
    case Options::kHelp:
      std::fputs(HelpText().c_str(), stdout);
      return 0;
    case Options::kVersion:
      std::fputs(VersionText(Version, GitCommit).c_str(), stdout);
      return 0;
    case Options::kBad:
      std::fprintf(stderr, "zolanfs: unknown option %s (see zolanfs --help)\n", options.bad.c_str());
      return 2;
    case Options::kRun:
      break;
  }
  if (options.no_browser) tools::NeverOpenBrowser();

  // A peer that closes early must not end the process with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  UnmountOnTermination();

  base::Console(Banner(Version, GitCommit, BuildTime));
  ReportMove(task::MoveOldFilesHere());

  std::string pwd = platform::WorkingDir();
  std::unique_ptr<conf::WebCnf> record = conf::LoadCnf();
  int64_t port;
  {
    base::MutexLock lock(&record->mu);
    // Refused before the file is rewritten: nothing about this start is kept.
    if (auto valid = conf::ValidatePort(record->Port); !valid) {
      base::Diag(base::Sprintf("ReadInConfig err: %v", valid.error()));
      return 1;
    }
    record->Version = Version;
    record->Pwd = pwd;
    conf::SaveCnf(*record);
    port = record->Port;
  }

  if (tools::CheckPort("tcp", port)) {
    // Another instance serves this port: let it show the page.
    tools::OpenBrowser(*record);
    return 0;
  }
  Run(*record);
  return 0;
}

}  // namespace router
