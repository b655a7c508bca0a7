// The steps of the reference-model test: file operations written as one line
// each, made at random from a seed, and cut down to the fewest that still
// fail. Pure functions: nothing here touches a file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace model {

enum class Kind {
  kMkdir, kRmdir, kUnlink, kRename, kOpen, kWrite, kTruncate, kTruncatePath, kRead, kClose, kSync,
  // Closes every handle, waits for the uploads, and starts the drive afresh
  // (unmounted and mounted again): what it shows must not change.
  kRestart,
  // Another device replaces the content of the file at `path` on the service
  // with `length` bytes (Bytes at offset 0). The drive must show them once it
  // lists the folder again.
  kRemote,
  // The uploads waiting so far land on the service; the handles stay open.
  kLand,
  // Another device renames the file at `path` to `to` on the service,
  // replacing a file there.
  kRemoteRename,
};

// One operation. Paths are relative to the folder the step runs in; `slot`
// names one of a few handles, and a step on a slot that holds no handle (or an
// open on one that does) does nothing, so any subsequence of steps can run.
struct Step {
  Kind kind = Kind::kSync;
  std::string path, to;  // to: rename's target
  int slot = 0;
  std::string flags;     // open: c create, t truncate, a append, x exclusive, r read-only
  int64_t offset = 0;    // write, read: where; truncate: the new size
  int64_t length = 0;    // write, read, remote: how many bytes
  int fill = 0;          // write, remote: which bytes (see Bytes)
};

constexpr int kSlots = 3;

// "mkdir a/b", "rename a b/c", "open 1 a.txt ct", "write 1 10 300 7",
// "truncate 1 5", "truncate-path a.txt 5", "read 1 0 100", "close 1", "sync",
// "restart", "remote a.txt 300 7", "land", "remote-rename a b/c".
std::string Format(const Step& s);
std::string Format(const std::vector<Step>& steps);  // one per line
std::optional<Step> Parse(const std::string& line);
// Lines that are blank or start with '#' are skipped; nullopt names no step
// when a line does not parse (the line's number goes into `bad_line`).
std::optional<std::vector<Step>> ParseAll(const std::string& text, int* bad_line = nullptr);

// What a write step writes: `length` bytes that differ with `fill` and the
// offset, so a byte written at the wrong place shows.
std::string Bytes(const Step& s);

// `n` random steps from `seed` over a few names three folders deep; the same
// seed always gives the same steps. Every step may fail (no such file…): the
// test compares failures too.
std::vector<Step> Generate(uint64_t seed, int n);
// The same over many reused names in two folders ("f0".."f15" and
// "d/f0".."d/f15"): renames within and across the folders, deletes, often
// right after a rename, writes at offsets, appends and truncates through
// handles, and hardly any waiting for the uploads.
std::vector<Step> GenerateBusy(uint64_t seed, int n);

// The shortest sequence found, by cutting chunks then single steps, for
// which `fails` still holds (it must hold for `steps`). At most `budget`
// calls of `fails`.
std::vector<Step> Shrink(const std::vector<Step>& steps, const std::function<bool(const std::vector<Step>&)>& fails,
                         int budget);

}  // namespace model
