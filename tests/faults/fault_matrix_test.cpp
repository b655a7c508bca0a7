// The fault matrix: every service operation the drive uses, under every fault
// the emulator injects, with the whole program running a real mount. One
// table drives it and each cell prints one line with what it saw. In every
// cell the program keeps running, the user is told (an error number from the
// drive, a line in a log, a state in the upload list), the drive ends showing
// what the service holds, and every file closed in the drive ends on the
// service byte for byte or stays listed and resumable. A last cell kills the
// program in the middle of an upload and starts it again.
//
// The program runs with a time limit of a few seconds (ZOLANFS_TIME_LIMIT),
// so that a delay past the client's limit costs seconds, not minutes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "faults/running_program.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Sha256Hex;
using Clock = std::chrono::steady_clock;

constexpr int kLimitSeconds = 6;     // the program's time limit
constexpr int64_t kDelayMs = 9000;   // a delay past it
constexpr int64_t kTries = 3;        // of an upload part, and of each placement step
constexpr int64_t kMiB = 1 << 20;

// The faults, in the order of the table's columns.
enum Fault { kHttp500, kCode1001, kCode9999, kDelay, kCut, kThrottle, kFaultCount };
const char* const kFaultNames[kFaultCount] = {"HTTP 500", "code 1001", "code 9999", "delay", "cut", "throttle"};

// What a cell can end with, as the user meets it.
enum class Outcome {
  kSkipped,
  kDone,          // the command did what was asked, exactly
  kRetried,       // the same, after a failed try that the logs show
  kError,         // the command failed with an error number; nothing changed
  kLost,          // the command failed, but the service made the change (the reply was lost);
                  // the drive shows it once listed
  kFailedListed,  // the upload failed and is listed with its error; a Retry from the list landed it
  kSignedOut,     // the session ended: drive unmounted, signed out; a new sign-in carries on
  kKept,          // the renewal failed; session and drive stay
  kResumed,       // killed mid-upload: the next start listed the upload and, resumed, it landed
  kWrong,         // anything else: a wrong result, a success that was none, a hang
};

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::kSkipped: return "skipped";
    case Outcome::kDone: return "done";
    case Outcome::kRetried: return "done after a retry";
    case Outcome::kError: return "error";
    case Outcome::kLost: return "error, made on the service all the same";
    case Outcome::kFailedListed: return "failed, listed, retried from the list";
    case Outcome::kSignedOut: return "signed out";
    case Outcome::kKept: return "session kept";
    case Outcome::kResumed: return "resumed after the restart";
    case Outcome::kWrong: return "WRONG";
  }
  return "?";
}

struct Expect {
  Outcome outcome = Outcome::kSkipped;
  int err = 0;                     // kError, kLost
  Outcome also = Outcome::kWrong;  // a second outcome that is as good, where the fault races another limit
  const char* skip = nullptr;      // why the cell makes no sense
};

constexpr Expect Done{Outcome::kDone};
constexpr Expect Retried{Outcome::kRetried};
constexpr Expect FailedListed{Outcome::kFailedListed};
constexpr Expect SignedOut{Outcome::kSignedOut};
constexpr Expect Kept{Outcome::kKept};
constexpr Expect Error(int err) { return Expect{Outcome::kError, err}; }
constexpr Expect Lost(int err) { return Expect{Outcome::kLost, err}; }
constexpr Expect RetriedOrError(int err) { return Expect{Outcome::kRetried, err, Outcome::kError}; }
constexpr Expect Skip(const char* why) { return Expect{Outcome::kSkipped, 0, Outcome::kWrong, why}; }

constexpr const char* kSmallReply = "a reply of a few hundred bytes: a throttle only delays it, as the delay column does";
constexpr const char* kNoCodes = "the download host answers HTTP statuses, never service codes";

struct Seen {
  Outcome outcome = Outcome::kWrong;
  int err = 0;
  std::string detail;
};

class FaultMatrix;
struct Cell;
using RowRun = Seen (FaultMatrix::*)(const Cell&);

struct Row {
  const char* name;
  const char* target;  // the emulator's fault target
  int64_t cut;         // body bytes before the cut
  int64_t throttle;    // bytes per second
  RowRun run;
  Expect cells[kFaultCount];
};

struct Cell {
  const Row* row;
  Fault fault;
  std::string dir;  // the cell's own folder, on the service and in the drive
};

// A shell command, ended with SIGKILL after 100 s (a hung drive shows as
// status 137).
using Out = testsupport::ShellOut;
Out Shell(const std::string& cmd) { return testsupport::RunShell(cmd, std::chrono::seconds(100)); }

// The error number a failed command names, by its text.
int ErrnoOf(const Out& out) {
  for (int e : {EIO, EACCES, ENOENT, ENOTCONN, ECANCELED, EEXIST, ENOTEMPTY, ETIMEDOUT, EPERM})
    if (out.text.find(std::strerror(e)) != std::string::npos) return e;
  return 0;
}
std::string ErrName(int e) {
  switch (e) {
    case EIO: return "EIO";
    case EACCES: return "EACCES";
    case ENOENT: return "ENOENT";
    case ENOTCONN: return "ENOTCONN";
    case 0: return "no error number";
    default: return std::strerror(e);
  }
}

// Polls `pred` every 200 ms (each look asks the emulator or the program
// over HTTPS) until it holds or `limit` passes.
template <class Pred>
bool Eventually(Pred pred, milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(200));
  }
  return pred();
}

// Bytes that differ at every position and from one file to the next.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + (i >> 12) * 7 + seed) & 0xff);
  return s;
}

std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find('\n'));
  return line.size() > 160 ? line.substr(0, 160) + "..." : line;
}

// The first log line that shows the fault: the text of the error it caused.
// Empty when none does.
std::string Trace(Fault f, const std::string& logs) {
  std::vector<const char*> marks;
  switch (f) {
    case kHttp500: marks = {"StatusCode 500", "status: 500"}; break;
    case kCode1001: marks = {"无效的令牌", "code 1001"}; break;
    case kCode9999: marks = {"系统异常", "code 9999"}; break;
    case kDelay: marks = {"timed out", "Timeout", "read time over"}; break;
    case kCut: marks = {"transfer closed", "partial", "Failure when receiving", "reply ended"}; break;
    default: return "";
  }
  size_t first = std::string::npos;
  for (const char* m : marks) first = std::min(first, logs.find(m));
  if (first == std::string::npos) return "";
  // The part of its line just before the mark says which request failed.
  const size_t line = logs.rfind('\n', first);
  const size_t begin = std::max(line == std::string::npos ? 0 : line + 1, first < 100 ? 0 : first - 100);
  return FirstLine(logs.substr(begin));
}

class FaultMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    // A token lifetime of 8 s renews the session every 4 s, so that the
    // renewal cells need not wait long.
    program_ = std::make_unique<faults::RunningProgram>(
        home_, *emu_, json{{"expiresin", 8}},
        std::vector<std::pair<std::string, std::string>>{{"ZOLANFS_TIME_LIMIT", std::to_string(kLimitSeconds)}});
    program_->Start();
    program_->SignIn();
    ASSERT_TRUE(program_->Mount());
  }
  void TearDown() override {
    program_.reset();
    emu_.reset();
  }

 public:
  // ---- The rows. Each arranges its cell, injects the fault, runs the
  // user's command and tells what it saw; the checks every cell shares
  // follow in RunCell.

  Seen Listing(const Cell& c) {
    // Empty files: a long listing, and nothing to download when the drive is compared.
    json files = json::array();
    for (int i = 0; i < 150; ++i)
      files.push_back({{"path", c.dir + "/entry-" + std::to_string(1000 + i) + ".txt"}, {"content", ""}});
    emu_->Call("POST", "/_emu/files", files.dump());
    Refresh("/");
    Inject(c);
    Seen s = AllListed(Shell("ls " + D(c.dir)), 150);
    if (s.outcome == Outcome::kError) {
      // The folder lists again once the fault has passed.
      Seen again = AllListed(Shell("ls " + D(c.dir)), 150);
      if (again.outcome != Outcome::kDone) s = Seen{Outcome::kWrong, s.err, "no listing after the fault: " + again.detail};
    }
    return s;
  }

  Seen ReadAddress(const Cell& c) { return ReadFile(c, 100 * 1024); }
  Seen ReadContent(const Cell& c) { return ReadFile(c, 5 * kMiB + 12345); }

  Seen UploadPart(const Cell& c) {
    emu_->MakeDir(c.dir);
    Refresh(c.dir);
    const std::string content = Pattern(c.fault == kThrottle ? 2 * kMiB : 300 * 1024, Seed(c));
    Inject(c, c.fault == kHttp500 ? kTries : 1);
    Out cp = Copy(content, c.dir + "/f.bin");
    if (cp.rc != 0) return Seen{Outcome::kWrong, ErrnoOf(cp), "cp: " + FirstLine(cp.text)};
    return Landing(c.dir + "/f.bin", content);
  }

  // A rename made while the upload runs is carried out after it: the
  // listing that finds the uploaded file takes the fault.
  Seen PlacementListing(const Cell& c) {
    emu_->MakeDir(c.dir);
    Refresh(c.dir);
    const std::string content = Pattern(kMiB, Seed(c));
    // About three seconds in the upload, for the rename to come first.
    emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", kMiB / 3}, {"count", 1}});
    Inject(c, c.fault == kHttp500 ? kTries : 1);
    Out cp = Copy(content, c.dir + "/f.bin");
    if (cp.rc != 0) return Seen{Outcome::kWrong, ErrnoOf(cp), "cp: " + FirstLine(cp.text)};
    if (!Eventually([&] { return !UploadOf(c.dir + "/f.bin").is_null(); }, seconds(20)))
      return Seen{Outcome::kWrong, 0, "the upload was never listed"};
    Out mv = Shell("mv " + D(c.dir + "/f.bin") + " " + D(c.dir + "/g.bin"));
    if (mv.rc != 0) return Seen{Outcome::kWrong, ErrnoOf(mv), "mv: " + FirstLine(mv.text)};
    Seen s = Landing(c.dir + "/g.bin", content);
    if (!Entry(c.dir + "/f.bin").is_null()) s = Seen{Outcome::kWrong, 0, "the upload's first name stays on the service"};
    return s;
  }

  Seen Rename(const Cell& c) {
    emu_->PutFile(c.dir + "/a.txt", "rename me\n");
    Refresh(c.dir);
    return Change(c, "mv " + D(c.dir + "/a.txt") + " " + D(c.dir + "/b.txt"),
                  [&] { return !Entry(c.dir + "/b.txt").is_null() && Entry(c.dir + "/a.txt").is_null(); });
  }

  Seen Move(const Cell& c) {
    emu_->PutFile(c.dir + "/src/f.txt", "move me\n");
    emu_->PutFile(c.dir + "/dst/keep.txt", "stays\n");
    Refresh(c.dir + "/src");
    Refresh(c.dir + "/dst");
    return Change(c, "mv " + D(c.dir + "/src/f.txt") + " " + D(c.dir + "/dst/f.txt"),
                  [&] { return !Entry(c.dir + "/dst/f.txt").is_null() && Entry(c.dir + "/src/f.txt").is_null(); });
  }

  Seen Delete(const Cell& c) {
    emu_->PutFile(c.dir + "/f.txt", "delete me\n");
    emu_->PutFile(c.dir + "/keep.txt", "stays\n");
    Refresh(c.dir);
    return Change(c, "rm " + D(c.dir + "/f.txt"), [&] { return Entry(c.dir + "/f.txt").is_null(); });
  }

  Seen MakeFolder(const Cell& c) {
    emu_->MakeDir(c.dir);
    Refresh(c.dir);
    return Change(c, "mkdir " + D(c.dir + "/new"), [&] { return !Entry(c.dir + "/new").is_null(); });
  }

  // The session keeper renews every few seconds: the next renewal takes the
  // fault. A file closed afterwards must land either way.
  Seen Renewal(const Cell& c) {
    emu_->MakeDir(c.dir);
    Refresh(c.dir);
    const auto mark = program_->Mark();
    Inject(c);
    if (!Eventually([&] { return program_->Since(mark).find("RefreshToken err") != std::string::npos; },
                    seconds(30)))
      return Seen{Outcome::kWrong, 0, "no renewal failed"};
    auto signedIn = [&] { return program_->DriveInfo().value("signedIn", false); };
    const bool signed_in = signedIn();
    const bool mounted = program_->DriveInfo().value("mounted", false);
    Seen s;
    if (signed_in && mounted && program_->Mounted()) {
      s = Seen{Outcome::kKept, 0, ""};
      // The session goes on: the next renewal succeeds. A renewal whose reply
      // was lost has used up the refresh token all the same: the next one is
      // refused and ends the session.
      const auto after = program_->Mark();
      if (!Eventually([&] { return program_->Since(after).find("refresh success.") != std::string::npos || !signedIn(); },
                      seconds(30)))
        return Seen{Outcome::kWrong, 0, "the next renewal neither succeeded nor ended the session"};
      if (!signedIn()) s = Seen{Outcome::kSignedOut, 0, "at the next renewal, refused"};
    } else if (!signed_in && !mounted) {
      s = Seen{Outcome::kSignedOut, 0, ""};
    } else {
      return Seen{Outcome::kWrong, 0, "signed in " + std::to_string(signed_in) + ", mounted " + std::to_string(mounted)};
    }
    if (s.outcome == Outcome::kSignedOut) {
      // The page shows the sign-in; the user signs in and mounts again.
      Eventually([&] { return !program_->Mounted(); }, seconds(30));
      program_->SignIn();
      if (!program_->Mount()) return Seen{Outcome::kWrong, 0, "the drive does not mount after a new sign-in"};
    }
    const std::string content = Pattern(200 * 1024, Seed(c));
    Out cp = Copy(content, c.dir + "/after.bin");
    if (cp.rc != 0) return Seen{Outcome::kWrong, ErrnoOf(cp), "cp after the renewal: " + FirstLine(cp.text)};
    Seen landed = Landing(c.dir + "/after.bin", content);
    if (landed.outcome != Outcome::kDone) return landed;
    s.detail += std::string(s.detail.empty() ? "" : "; ") + "a file closed afterwards landed";
    return s;
  }

  // Puts what the killed run left where an older version kept it: written
  // files and logs in ~/.zofs, the queue in the cache folder, its documents
  // naming their files there.
  void IntoAnOlderVersionsPlaces() {
    namespace fs = std::filesystem;
    const std::string zofs = home_.home() + "/.zofs/", old_queue = home_.cache() + "/zolanfs/queue/";
    fs::create_directories(zofs);
    fs::create_directories(old_queue);
    for (auto& f : fs::directory_iterator(home_.state() + "/files")) fs::rename(f.path(), zofs + f.path().filename().string());
    for (auto& f : fs::directory_iterator(home_.state())) {
      if (f.path().extension() == ".log") fs::rename(f.path(), zofs + f.path().filename().string());
    }
    for (auto& f : fs::directory_iterator(home_.state() + "/queue")) {
      json doc = json::parse(testsupport::ReadText(f.path().string()));
      const std::string file = fs::path(doc["filePath"].get<std::string>()).filename().string();
      doc["filePath"] = zofs + file;
      testsupport::WriteText(old_queue + f.path().filename().string(), doc.dump());
      fs::remove(f.path());
    }
  }

  // Killed while the second of three parts is on its way; the next start
  // lists the upload and, resumed, it lands. `between` runs while no
  // program runs.
  Seen KilledMidUpload(const std::string& dir, const std::function<void()>& between = {}) {
    emu_->MakeDir(dir);
    Refresh(dir);
    const std::string content = Pattern(20 * kMiB, 77);
    emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 4 * kMiB}, {"count", 3}});
    Out cp = Copy(content, dir + "/big.bin");
    if (cp.rc != 0) return Seen{Outcome::kWrong, ErrnoOf(cp), "cp: " + FirstLine(cp.text)};
    auto firstPartUp = [&] {
      json u = UploadOf(dir + "/big.bin");
      return u.is_object() && u.value("upSize", int64_t{0}) >= 8 * kMiB;
    };
    if (!Eventually(firstPartUp, seconds(60)))
      return Seen{Outcome::kWrong, 0, "the first part never went up"};
    program_->Kill();
    emu_->ClearFaults();
    if (between) between();
    const int64_t parts_before = Requests("upload");
    program_->Start();  // the start-up check mounts the drive again, as the record says
    if (!Eventually([&] { return program_->Mounted(); }, seconds(30)))
      return Seen{Outcome::kWrong, 0, "the drive is not mounted again after the restart"};
    json num = program_->Post("/zofs/getTaskNum");
    const int64_t stored = faults::DataOf(num).value("taskNum", int64_t{-1});
    if (stored != 1) return Seen{Outcome::kWrong, 0, "the next start offers " + std::to_string(stored) + " uploads"};
    program_->Post("/zofs/proceedTask", {{"isClear", "0"}});
    Seen s = Landing(dir + "/big.bin", content);
    if (s.outcome != Outcome::kDone) return s;
    return Seen{Outcome::kResumed, 0,
                "offered 1 upload, " + std::to_string(Requests("upload") - parts_before) + " parts sent after the restart"};
  }

  // ---- One cell with the checks every cell shares.

  void RunCell(const Cell& c, const Expect& want, const std::function<Seen()>& run, int& passed, int& failed) {
    const auto t0 = Clock::now();
    const auto mark = program_->Mark();
    const int64_t before = Requests(c.row ? c.row->target : "upload");
    Seen seen = run();
    const std::string logs = program_->Since(mark);
    const std::string trace = c.row ? Trace(c.fault, logs) : "";
    if (seen.outcome == Outcome::kDone && !trace.empty()) seen.outcome = Outcome::kRetried;
    if (!trace.empty()) seen.detail += (seen.detail.empty() ? "log: " : "; log: ") + trace;
    std::vector<std::string> problems;
    const bool as_wanted = (seen.outcome == want.outcome || seen.outcome == want.also) &&
                           ((seen.outcome != Outcome::kError && seen.outcome != Outcome::kLost) || seen.err == want.err);
    if (!as_wanted) problems.push_back("expected " + Describe(want.outcome, want.err));
    if (c.row) {
      if (Requests(c.row->target) <= before) problems.push_back("the fault was never taken");
      if (seen.outcome != Outcome::kDone && trace.empty()) problems.push_back("no log line shows the fault");
    }
    emu_->ClearFaults();
    if (!program_->Running()) {
      problems.push_back("the program ended");
      program_->Start();
      program_->SignIn();
    }
    if (!program_->Mounted()) {
      problems.push_back("the drive is gone");
      if (!program_->DriveInfo().value("signedIn", false)) program_->SignIn();
      program_->Mount();
    }
    if (std::string diff = Compare(c.dir); !diff.empty()) problems.push_back("drive and service differ: " + diff);

    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::string line = std::string(c.row ? c.row->name : "upload part") + " x " +
                       (c.row ? kFaultNames[c.fault] : "SIGKILL mid-upload") + ": " +
                       Describe(seen.outcome, seen.err) + (seen.detail.empty() ? "" : " (" + seen.detail + ")");
    char secs[32];
    std::snprintf(secs, sizeof secs, " [%.1f s]", took);
    line += secs;
    if (problems.empty()) {
      ++passed;
      std::printf("[cell] PASS %s\n", line.c_str());
    } else {
      ++failed;
      std::string all;
      for (const auto& p : problems) all += (all.empty() ? "" : "; ") + p;
      std::printf("[cell] FAIL %s -- %s\n", line.c_str(), all.c_str());
      ADD_FAILURE() << line << " -- " << all;
    }
    std::fflush(stdout);
  }

 protected:
  std::string D(const std::string& path) const { return program_->Drive() + path; }
  unsigned Seed(const Cell& c) const { return static_cast<unsigned>(std::hash<std::string>()(c.dir)); }

  static std::string Describe(Outcome o, int err) {
    if (o == Outcome::kError || o == Outcome::kLost) return std::string(Name(o)) + " " + ErrName(err);
    return Name(o);
  }

  // Lists the folder and its parents in the drive, so that entries put on
  // the service meanwhile are known before the fault is queued.
  void Refresh(const std::string& dir) {
    std::string at;
    Shell("ls " + D("/"));
    std::stringstream parts(dir);
    std::string part;
    while (std::getline(parts, part, '/')) {
      if (part.empty()) continue;
      at += "/" + part;
      Shell("ls " + D(at));
    }
  }

  void Inject(const Cell& c, int64_t count = 1) {
    json f = {{"target", c.row->target}, {"count", count}};
    switch (c.fault) {
      case kHttp500: f.update({{"kind", "status"}, {"value", 500}}); break;
      case kCode1001: f.update({{"kind", "code"}, {"value", "1001"}}); break;
      case kCode9999: f.update({{"kind", "code"}, {"value", "9999"}}); break;
      case kDelay: f.update({{"kind", "delay"}, {"value", kDelayMs}}); break;
      case kCut: f.update({{"kind", "cut"}, {"value", c.row->cut}}); break;
      case kThrottle: f.update({{"kind", "throttle"}, {"value", c.row->throttle}}); break;
      default: break;
    }
    emu_->Fault(f);
  }

  int64_t Requests(const std::string& target) { return emu_->Requests().value(target, int64_t{0}); }

  // The service's entries of one folder and below (every file is hashed
  // for the answer: the whole tree would grow slow).
  json TreeUnder(const std::string& dir) { return emu_->Call("GET", "/_emu/tree?under=" + dir, ""); }

  json Entry(const std::string& path) {
    for (const auto& e : TreeUnder(path))
      if (e["path"] == path) return e;
    return json();
  }

  // The upload of `path` in the upload list; null when none is listed.
  json UploadOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash), name = path.substr(slash + 1);
    for (const auto& u : program_->Uploads())
      if (u.value("fileName", "") == name && u.value("path", "") == folder) return u;
    return json();
  }

  Out Copy(const std::string& content, const std::string& path) {
    const std::string local = home_.root() + "/local.bin";
    testsupport::WriteText(local, content);
    return Shell("cp " + local + " " + D(path));
  }

  // A listing as the user got it: all `n` entries, or the error.
  Seen AllListed(const Out& ls, size_t n) {
    if (ls.rc != 0) return Seen{Outcome::kError, ErrnoOf(ls), FirstLine(ls.text)};
    size_t lines = 0;
    for (char ch : ls.text) lines += ch == '\n';
    if (lines != n) return Seen{Outcome::kWrong, 0, "listed " + std::to_string(lines) + " entries of " + std::to_string(n)};
    return Seen{Outcome::kDone, 0, ""};
  }

  // Reads a file of `size` bytes on the service through the drive.
  Seen ReadFile(const Cell& c, size_t size) {
    const std::string content = Pattern(size, Seed(c));
    emu_->PutFile(c.dir + "/f.bin", content);
    Refresh(c.dir);
    Inject(c);
    auto read = [&] {
      Out r = Shell("sha256sum < " + D(c.dir + "/f.bin"));
      if (r.rc != 0) return Seen{Outcome::kError, ErrnoOf(r), FirstLine(r.text)};
      if (r.text.substr(0, 64) != Sha256Hex(content)) return Seen{Outcome::kWrong, 0, "read other bytes than the file's"};
      return Seen{Outcome::kDone, 0, ""};
    };
    Seen s = read();
    if (s.outcome == Outcome::kError) {
      Seen again = read();
      if (again.outcome != Outcome::kDone) return Seen{Outcome::kWrong, s.err, "no read after the fault: " + again.detail};
      s.detail += "; the next read got every byte";
    }
    return s;
  }

  // Waits until the file closed at `path` is on the service with `content`,
  // or its upload is listed as failed; a failed one is retried from the list
  // and must land without being sent again when only its placement failed.
  Seen Landing(const std::string& path, const std::string& content) {
    const std::string sha = Sha256Hex(content);
    json failed;
    auto landed = [&] {
      json e = Entry(path);
      return !e.is_null() && e["sha256"] == sha && UploadOf(path).is_null();
    };
    Eventually(
        [&] {
          json u = UploadOf(path);
          if (!u.is_null() && u.value("status", 0) == 6) failed = u;
          return !failed.is_null() || landed();
        },
        seconds(90));
    if (failed.is_null()) {
      if (landed()) return Seen{Outcome::kDone, 0, ""};
      json e = Entry(path);
      return Seen{Outcome::kWrong, 0, e.is_null() ? "neither landed nor listed as failed" : "landed with other bytes"};
    }
    const std::string why = failed.value("error", "");
    if (why.empty()) return Seen{Outcome::kWrong, 0, "listed as failed without a reason"};
    // Still there for the user, with its bytes, while it waits for a decision.
    Out cat = Shell("sha256sum < " + D(path));
    if (cat.rc != 0 || cat.text.substr(0, 64) != sha) return Seen{Outcome::kWrong, 0, "a failed upload's file does not read back"};
    const bool uploaded = failed.value("upSize", int64_t{0}) >= static_cast<int64_t>(content.size());
    const int64_t parts = Requests("upload");
    json r = program_->Post("/zofs/retryUpload", {{"id", failed.value("id", "")}});
    if (!faults::DataOf(r).value("ok", false)) return Seen{Outcome::kWrong, 0, "Retry refused: " + r.dump()};
    if (!Eventually(landed, seconds(60))) return Seen{Outcome::kWrong, 0, "retried, but it did not land"};
    if (uploaded && Requests("upload") != parts) return Seen{Outcome::kWrong, 0, "retried, it was uploaded again"};
    return Seen{Outcome::kFailedListed, 0, "listed with: " + FirstLine(why)};
  }

  // A change of the namespace under the fault. A delayed request is still
  // carried out by the service after the client gave up: the cell waits for
  // it before judging.
  Seen Change(const Cell& c, const std::string& cmd, const std::function<bool()>& applied) {
    Inject(c);
    const auto t0 = Clock::now();
    Out r = Shell(cmd);
    if (c.fault == kDelay) std::this_thread::sleep_until(t0 + milliseconds(kDelayMs + 2000));
    const bool made = applied();
    if (r.rc == 0) return made ? Seen{Outcome::kDone, 0, ""} : Seen{Outcome::kWrong, 0, "answered success, not made"};
    Seen s{made ? Outcome::kLost : Outcome::kError, ErrnoOf(r), FirstLine(r.text)};
    if (!made) {
      // Nothing changed, so the user's second try works.
      Out again = Shell(cmd);
      if (again.rc != 0 || !applied()) return Seen{Outcome::kWrong, s.err, "the second try failed: " + FirstLine(again.text)};
    }
    return s;
  }

  // What differs between the drive's view of `dir` (listed afresh, each file
  // read) and the service's; empty when they agree.
  std::string Compare(const std::string& dir) {
    const std::string root = D(dir == "/" ? "" : dir);
    Out listing = Shell("cd " + root + " && find . -mindepth 1 -printf '%y %P\\n' | sort");
    Out sums = Shell("cd " + root + " && find . -type f -print0 | sort -z | xargs -0 -r sha256sum");
    if (listing.rc != 0 || sums.rc != 0) return "the drive does not list it: " + FirstLine(listing.text + sums.text);
    std::set<std::string> drive, service;
    std::istringstream in(listing.text);
    for (std::string l; std::getline(in, l);) drive.insert(l);
    std::istringstream sin(sums.text);
    for (std::string l; std::getline(sin, l);)
      if (l.size() > 68) drive.insert("sha " + l.substr(68) + " " + l.substr(0, 64));
    const std::string prefix = dir == "/" ? "/" : dir + "/";
    for (const auto& e : dir == "/" ? emu_->Tree() : TreeUnder(dir)) {
      const std::string p = e["path"];
      if (p.rfind(prefix, 0) != 0) continue;
      const std::string rel = p.substr(prefix.size());
      const bool file = e["type"] == 1;
      service.insert(std::string(file ? "f " : "d ") + rel);
      if (file) service.insert("sha " + rel + " " + e["sha256"].get<std::string>());
    }
    std::string diff;
    for (const auto& d : drive)
      if (!service.count(d)) diff += " drive only: " + d + ";";
    for (const auto& s : service)
      if (!drive.count(s)) diff += " service only: " + s + ";";
    return diff;
  }

  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::unique_ptr<faults::RunningProgram> program_;
};

using F = FaultMatrix;

// The matrix. Columns: HTTP 500, code 1001, code 9999, delay, cut, throttle.
const Row kRows[] = {
    {"listing", "QueryAllFiles", 64, 20000, &F::Listing,
     {Error(EIO), Error(EIO), Error(EIO), Error(EIO), Error(EIO), Done}},
    // The address request and the read's own wait end at the same limit.
    {"download address", "GetDownloadUrl", 16, 0, &F::ReadAddress,
     {Retried, Retried, Retried, RetriedOrError(EIO), Retried, Skip(kSmallReply)}},
    // A read given up at the limit may have been the kernel's read-ahead: the
    // read that follows retries the slice.
    {"download", "download", kMiB, 2000000, &F::ReadContent,
     {Retried, Skip(kNoCodes), Skip(kNoCodes), RetriedOrError(EIO), Retried, Done}},
    {"upload part", "upload", 5, 1000000, &F::UploadPart,
     {FailedListed, Retried, Retried, Retried, Retried, Done}},
    {"placement listing", "QueryAllFiles", 16, 0, &F::PlacementListing,
     {FailedListed, Retried, Retried, Retried, Retried, Skip(kSmallReply)}},
    {"rename", "RenameFileOrDirectory", 16, 0, &F::Rename,
     {Error(EIO), Error(EACCES), Error(EIO), Lost(EIO), Lost(EIO), Skip(kSmallReply)}},
    {"move", "MoveFile", 16, 0, &F::Move,
     {Error(EIO), Error(EACCES), Error(EIO), Lost(EIO), Lost(EIO), Skip(kSmallReply)}},
    {"delete", "DeleteFile", 16, 0, &F::Delete,
     {Error(EIO), Error(EACCES), Error(EIO), Lost(EIO), Lost(EIO), Skip(kSmallReply)}},
    {"folder creation", "CreateDirectory", 16, 0, &F::MakeFolder,
     {Error(EIO), Error(EACCES), Error(EIO), Lost(EIO), Lost(EIO), Skip(kSmallReply)}},
    // A refresh token is good for one renewal: one whose reply was cut is
    // made on the service, and the next renewal, with the old token, is
    // refused. A delayed one is carried out only after the next renewal.
    // Only the refusal of the token (1001) ends the session; another code keeps it.
    {"session renewal", "AppRefreshToken", 16, 0, &F::Renewal,
     {Kept, SignedOut, Kept, Kept, SignedOut, Skip(kSmallReply)}},
};

TEST_F(FaultMatrix, EveryOperationUnderEveryFault) {
  const auto t0 = Clock::now();
  int passed = 0, failed = 0, skipped = 0;
  int n = 0;
  for (const Row& row : kRows) {
    for (int f = 0; f < kFaultCount; ++f) {
      const Expect& want = row.cells[f];
      if (want.skip) {
        ++skipped;
        std::printf("[cell] SKIP %s x %s: %s\n", row.name, kFaultNames[f], want.skip);
        continue;
      }
      Cell c{&row, static_cast<Fault>(f), "/cell-" + std::to_string(++n)};
      RunCell(c, want, [&] { return (this->*row.run)(c); }, passed, failed);
    }
  }
  // The whole drive against the whole service, and nothing left to upload.
  EXPECT_EQ(Compare("/"), "");
  EXPECT_EQ(program_->Uploads().size(), 0u) << program_->Uploads().dump();
  std::printf("[matrix] %d passed, %d failed, %d skipped in %.0f s\n", passed, failed, skipped,
              std::chrono::duration<double>(Clock::now() - t0).count());
}

// The program killed (SIGKILL) in the middle of an upload and started again;
// and the same upload left by an older version, whose folders this one's
// first start moves.
TEST_F(FaultMatrix, AKillMidUploadIsResumedByTheNextStart) {
  int passed = 0, failed = 0;
  Cell killed{nullptr, kFaultCount, "/cell-killed"};
  RunCell(killed, Expect{Outcome::kResumed}, [&] { return KilledMidUpload(killed.dir); }, passed, failed);
  Cell older{nullptr, kFaultCount, "/cell-older-version"};
  RunCell(older, Expect{Outcome::kResumed},
          [&] { return KilledMidUpload(older.dir, [&] { IntoAnOlderVersionsPlaces(); }); }, passed, failed);
  EXPECT_FALSE(std::filesystem::exists(home_.home() + "/.zofs"));
  EXPECT_EQ(Compare("/"), "");
  EXPECT_EQ(program_->Uploads().size(), 0u) << program_->Uploads().dump();
}

}  // namespace
