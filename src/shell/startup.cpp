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

// Ending the program from outside (Ctrl-C, kill, the session closing) must not
// leave a dead mount behind, whose folder then answers "Transport endpoint is
// not connected" until someone unmounts it by hand: unmount first, then end.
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

int Main() {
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
