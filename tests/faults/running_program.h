// The zolanfs program as a user runs it, for end-to-end suites that need the
// whole program (its upload workers, session keeper and local API) rather
// than a drive mounted inside the test: started in a scratch home against the
// emulator, driven through its local API like the page does, killed and
// started again on the same files.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace faults {

// DATA of a local API reply when it is an object; else an empty object.
nlohmann::json DataOf(const nlohmann::json& reply);

// A shell command's exit code, what it printed (both streams) and how long it took.
struct Timed {
  int rc;
  std::string text;
  double seconds;
};
Timed Sh(const std::string& cmd);
// Whether the command failed saying the text of error number `err`.
bool Says(const Timed& t, int err);

// Writes `bytes` as the whole content of the file at `path` (made when
// missing) and closes it; 0 or the errno of what failed.
int Save(const std::string& path, const std::string& bytes);
// The whole content of the file at `path`; nullopt when it cannot be read.
std::optional<std::string> Load(const std::string& path);
// Whether `candidate` is "NAME (conflict YYYY-MM-DD HH-MM-SS[ N]).EXT" for
// `name` NAME.EXT (plain names only).
bool IsConflictNameOf(const std::string& candidate, const std::string& name);

class RunningProgram {
 public:
  // `web` is laid over {"port": <free port>} in the first web.json; `env` is
  // added to the environment the program starts with.
  RunningProgram(testsupport::ScratchHome& home, testsupport::Emulator& emu, nlohmann::json web,
                 std::vector<std::pair<std::string, std::string>> env);
  ~RunningProgram();  // kills the program and lifts any drive left in the scratch home

  // Starts the program (again, on the same files) and waits until it serves
  // and its start-up check has ended (it opens the page last).
  void Start();
  void Kill();  // SIGKILL, then waits for the end
  void Stop();  // SIGTERM, as a user's logout or shutdown ends it, then waits for the end
  bool Running();

  // A local API call; the reply's JSON (null when there was none).
  nlohmann::json Get(const std::string& path);
  nlohmann::json Post(const std::string& path, const std::vector<std::pair<std::string, std::string>>& form = {});

  // Hands the emulator's next session over, as the sign-in page does.
  void SignIn();
  // Mounts drive X: through the local API and waits until the kernel shows it.
  bool Mount();
  bool Mounted() const;            // the kernel lists drive X: as a zolanfs mount
  std::string Drive() const;       // the folder of drive X:
  nlohmann::json DriveInfo();      // /zofs/driveInfo's data
  nlohmann::json Uploads();        // /zofs/uploadQueue's list

  // How far the program's standard error and logs go now, and what they
  // gained since.
  using LogMark = std::map<std::string, size_t>;
  LogMark Mark() const;
  std::string Since(const LogMark& mark) const;

 private:
  testsupport::ScratchHome& home_;
  testsupport::Emulator& emu_;
  int port_;
  std::string root_, bin_, cwd_, opened_;
  std::vector<std::pair<std::string, std::string>> env_;
  std::unique_ptr<testsupport::Child> child_;
  int runs_ = 0;

  std::vector<std::string> logFiles() const;
};

}  // namespace faults
