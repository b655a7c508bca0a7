/*
 * Starts programs for tests, either as a Child that is watched and signalled by pid and killed
 * when the object goes, or as a shell command run to its end with its output collected.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

// Failures after the fork show only as exit codes: 126 for the folder, 127 for the program. execv
// does not search PATH, so argv[0] must be a path.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& o) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(126);
    for (const auto& [k, v] : o.env) setenv(k.c_str(), v.c_str(), 1);
    int out = open(o.stdout_path.empty() ? "/dev/null" : o.stdout_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(o.stderr_path.empty() ? "/dev/null" : o.stderr_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
}

Child::~Child() {
  if (Running()) {
    kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
}

bool Child::Running() {
  if (status_) return false;
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // Kept because waitpid reports an exit just once. Death by a signal is stored as a negative
  // number: SIGKILL gives -9.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
  return false;
}

std::optional<int> Child::Wait(std::chrono::milliseconds limit) {
  Eventually([this] { return !Running(); }, limit);
  return status_;
}

void Child::Signal(int sig) {
  // Running comes first because the pid of a reaped child may already belong to another process.
  if (Running()) kill(pid_, sig);
}

ShellOut RunShell(const std::string& cmd, std::chrono::seconds kill_after) {
  std::string quoted;
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds \'
  // and opens it again.
  for (char c : cmd) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string limit =
      kill_after.count() > 0 ? "timeout -s KILL " + std::to_string(kill_after.count()) + " " : std::string();
  ShellOut out{-1, ""};
  FILE* p = popen((limit + "bash -o pipefail -c '" + quoted + "' 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, p)) > 0) out.text.append(chunk, n);
  int st = pclose(p);
  out.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

}  // namespace testsupport
