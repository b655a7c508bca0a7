#include "platform/browser.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace platform {

void OpenUrl(const std::string& url) {
  // Double fork: the opener is re-parented to init, so no zombie is left behind
  // and nothing here waits for the browser.
  pid_t child = fork();
  if (child < 0) return;
  if (child == 0) {
    // The opener starts with no blocked signals, whatever this process blocks.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    pid_t grandchild = fork();
    if (grandchild == 0) {
      // The address is one argument of exec: no shell ever sees it.
      const char* argv[] = {"xdg-open", url.c_str(), nullptr};
      execvp("xdg-open", const_cast<char**>(argv));
      _exit(127);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
}

}  // namespace platform
