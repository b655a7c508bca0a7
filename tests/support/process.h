// Child processes for tests: start a program with its output in files, wait
// for it with a limit, and stop it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ChildOptions {
  std::string cwd;          // working directory; inherited when empty
  std::string stdout_path;  // /dev/null when empty
  std::string stderr_path;  // /dev/null when empty
  std::vector<std::pair<std::string, std::string>> env;  // set on top of this process's environment
};

class Child {
 public:
  Child(const std::vector<std::string>& argv, const ChildOptions& options = {});
  ~Child();  // SIGKILLs and reaps the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  // The exit status once the child ended within `limit`; -signal when killed by one.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `pred` every 20 ms until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    struct timespec ts{0, 20 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  return pred();
}

// A bash command (pipefail) with its output and errors as one text; `rc` is
// its exit status, -1 when it did not exit. With `kill_after` > 0 it is ended
// with SIGKILL after that long (a hung drive then shows as status 137).
struct ShellOut {
  int rc;
  std::string text;
};
ShellOut RunShell(const std::string& cmd, std::chrono::seconds kill_after = std::chrono::seconds(0));

}  // namespace testsupport
