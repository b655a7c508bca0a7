// One side of the reference-model test: a folder (the mounted drive, or a
// plain local folder) that steps are applied to through the ordinary system
// calls, with the handles the steps opened; and what a folder shows.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "model/steps.h"

namespace model {

// What a step did: its result (-1 on failure, else bytes moved or 0), errno
// on failure, and what a read returned.
struct Outcome {
  long rc = 0;
  int err = 0;
  std::string data;
  bool skipped = false;  // a step on an empty slot, or an open on a busy one
};

class Side {
 public:
  explicit Side(std::string root) : root_(std::move(root)) {}
  ~Side() { CloseAll(); }
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  // Runs `s` below the root. kSync, kRestart, kRemote and kRemoteRename close
  // every handle here; the rest of them (waiting for the uploads, the
  // remount, the service's change) is the caller's part, as is all of kLand.
  Outcome Apply(const Step& s);
  void CloseAll();
  const std::string& root() const { return root_; }

 private:
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  std::string root_;
  int fds_[kSlots] = {-1, -1, -1};
};

// Relative path → content for every file below `root`, nullopt for a folder.
// On a failure to read, `error` says where and the map is what was read.
using Tree = std::map<std::string, std::optional<std::string>>;
Tree Snapshot(const std::string& root, std::string* error);

// The first difference between what `want` (the local folder) and `got` (the
// drive) show, in words; empty when they agree.
std::string Difference(const Tree& want, const Tree& got);

}  // namespace model
