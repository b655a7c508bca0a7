// Runs a list of steps against the drive mounted for real (emulator, upload
// workers as in the program) and against a local folder, and stops at the
// first place they disagree: a step's result, what the two folders show after
// it, or — after a "sync" or "restart" step and at the end, once the upload
// queue has drained — what the service holds (sha256 per file; an empty file
// is never on the service, which cannot hold one: the drive alone keeps it).
// A "remote" step changes a file on the service as another device would, and
// a "remote-rename" step renames one there (over a file at the new name); a
// run that has one lists every folder afresh (refresh interval 0), so that
// the drive's next look at the folder sees the change. A "land" step waits
// until the uploads so far have landed, with the handles left open.
//
//   zolanfs_model_replay STEPS_FILE
//   zolanfs_model_replay --seed N --steps M [--busy]   (the steps the test makes;
//                                                       --busy: GenerateBusy's)
//
// With ZOLANFS_MODEL_LOGS=DIR, a diverging run leaves its steps and the drive's
// logs there. ZOLANFS_MODEL_WORKER_MS sets how often the upload workers look
// for work (100 ms).
//
// Prints "mount DIR" first, then one of "agreed N steps" (exit 0) or
// "diverged at step K: STEP: WHAT" (exit 1). Exit 2: it could not start.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/console.h"
#include "e2e/drive_state.h"
#include "model/side.h"
#include "model/steps.h"
#include "support/emulator.h"
#include "support/process.h"
#include "support/scratch.h"
#include "task/item_queue.h"
#include "task/src_queue.h"
#include "task/upload.h"
#include "wire/http.h"
#include "zoapi/zolan.h"
#include "zofs/mount.h"

namespace {

using namespace std::chrono;
using model::Outcome;
using model::Step;

std::string Describe(const Outcome& o) {
  if (o.skipped) return "skipped";
  if (o.rc < 0) return std::string("failed with ") + strerrorname_np(o.err);
  return "gave " + std::to_string(o.rc) + (o.data.empty() ? "" : " (" + std::to_string(o.data.size()) + " bytes read)");
}

// Same result, same errno, same bytes read.
std::string Compare(const Outcome& want, const Outcome& got) {
  if (want.skipped == got.skipped && want.rc == got.rc && want.err == got.err && want.data == got.data) return "";
  return "the drive " + Describe(got) + ", the local folder " + Describe(want) +
         (want.data != got.data && want.rc == got.rc ? " (other bytes)" : "");
}

// What the service should hold: the local folder's files (as sha256) and
// folders, except the empty files: the service cannot hold a zero-byte file,
// so one emptied here must have lost its old entry there.
std::string ServiceDifference(testsupport::Emulator& emu, const model::Tree& local) {
  std::map<std::string, std::string> want, got;  // path → sha256, "folder"
  for (const auto& [path, entry] : local)
    if (!entry || !entry->empty()) want["/" + path] = entry ? testsupport::Sha256Hex(*entry) : "folder";
  for (const auto& e : emu.Tree()) {
    std::string path = e["path"];
    if (path != "/") got[path] = e.value("type", 1) == 0 ? "folder" : e.value("sha256", "");
  }
  auto what = [](const std::string& v) { return v == "folder" ? std::string("a folder") : "a file of sha256 " + v; };
  for (const auto& [path, v] : want) {
    auto it = got.find(path);
    if (it == got.end()) return "the service lacks " + path + " (" + what(v) + ")";
    if (it->second != v) return "the service holds " + path + " as " + what(it->second) + ", want " + what(v);
  }
  for (const auto& [path, v] : got) {
    if (want.count(path)) continue;
    auto at = local.find(path.substr(1));
    if (at != local.end() && at->second && at->second->empty())
      return "the service holds " + path + " (" + what(v) + "), emptied in the drive";
    return "the service holds " + path + " (" + what(v) + ") that should not be there";
  }
  return "";
}

class Run {
 public:
  explicit Run(std::vector<Step> steps) : steps_(std::move(steps)) {}
  ~Run() { Stop(); }

  int Main() {
    task::Init();  // the drive's logs go to the state folder this makes, as in the program
    if (std::any_of(steps_.begin(), steps_.end(), [](const Step& s) {
          return s.kind == model::Kind::kRemote || s.kind == model::Kind::kRemoteRename;
        }))
      ::setenv("ZOLANFS_REFRESH_INTERVAL", "0", 1);  // read by the settings ExportSettings reloads
    emu_ = testsupport::Emulator::Start();
    emu_->ExportSettings();
    zoapi::Drive.SetAccessToken(emu_->Session()["access_token"]);
    mnt_ = zofs::DriveFolder("Z:");
    std::string local = home_.root() + "/local";
    ::mkdir(local.c_str(), 0755);
    std::printf("mount %s\n", mnt_.c_str());
    std::fflush(stdout);
    if (std::string why = Start(); !why.empty()) return Fail(why);

    model::Side want(local), got(mnt_);
    steps_.push_back(Step{});  // ends with a sync
    std::string what;
    size_t k = 0;
    for (; k < steps_.size() && what.empty(); ++k) {
      const Step& s = steps_[k];
      what = Compare(want.Apply(s), got.Apply(s));
      if (what.empty() && s.kind == model::Kind::kRestart) what = Restart();
      if (what.empty() && s.kind == model::Kind::kRemote) what = ChangeElsewhere(local, s);
      if (what.empty() && s.kind == model::Kind::kRemoteRename) what = RenameElsewhere(local, s);
      if (what.empty() && s.kind == model::Kind::kLand && !testsupport::Eventually(e2e::QueueDrained, seconds(120)))
        what = "the upload queue did not drain in 120 s";
      if (what.empty()) what = Agree(local, s.kind == model::Kind::kSync || s.kind == model::Kind::kRestart);
    }
    want.CloseAll();
    got.CloseAll();
    int rc = 0;
    base::FlushConsole(seconds(10));  // the drive's console lines go before the verdict, the last line
    if (!what.empty()) {
      std::printf("diverged at step %zu: %s: %s\n", k, model::Format(steps_[k - 1]).c_str(), what.c_str());
      rc = 1;
    } else {
      std::printf("agreed %zu steps\n", steps_.size() - 1);
    }
    std::fflush(stdout);
    Stop();
    const char* logs = std::getenv("ZOLANFS_MODEL_LOGS");
    if (rc != 0 && logs) {
      testsupport::RunShell(std::string("mkdir -p ") + logs + " && cp " + home_.state() + "/*.log " + logs);
      steps_.pop_back();
      testsupport::WriteText(std::string(logs) + "/steps.txt", model::Format(steps_));
    }
    return rc;
  }

 private:
  int Fail(const std::string& why) {
    std::printf("cannot run: %s\n", why.c_str());
    std::fflush(stdout);
    Stop();
    return 2;
  }

  // Mounts the drive and starts the upload workers; what failed, in words.
  std::string Start() {
    mount_ = std::thread([this] { zofs::Mount(status_, "Z:"); });
    if (!testsupport::Eventually([&] { return e2e::Mounted(mnt_); }, seconds(30))) return "the drive did not mount";
    task::Env env;
    env.token = [] { return zoapi::Drive.Token(); };
    // A slower round (ZOLANFS_MODEL_WORKER_MS) keeps files longer in the
    // queue, where renames, deletes and listings meet waiting uploads.
    const char* round = std::getenv("ZOLANFS_MODEL_WORKER_MS");
    scheduler_ = std::make_unique<task::Scheduler>(env, milliseconds(round && *round ? std::atoi(round) : 100));
    scheduler_->Start();
    return "";
  }

  // The drive ended and started again once its uploads are done (a restart
  // with uploads waiting holds them for the user, which the model does not
  // follow): what it shows next comes from the service and the drive's own
  // records, empty files too.
  std::string Restart() {
    if (!testsupport::Eventually(e2e::QueueDrained, seconds(120))) return "the upload queue did not drain in 120 s";
    Stop();
    if (std::string why = Start(); !why.empty()) return "restart: " + why;
    return "";
  }

  // Another device replaces the file's content on the service. Only a file
  // with no local change waiting: the step closed the handles and the uploads
  // are drained first, so the drive must simply show the new content once it
  // lists the folder, which the next comparison does. A change made while a
  // local version waits ends under a conflict name holding the time, which
  // the model does not follow; the conflict tests cover that. Empty files
  // are left alone: the service holds none to change.
  std::string ChangeElsewhere(const std::string& local, const Step& s) {
    struct stat st{};
    if (::lstat((local + "/" + s.path).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
    if (std::string d = Agree(local, true); !d.empty()) return "before the change elsewhere: " + d;
    Step bytes = s;
    bytes.offset = 0;
    emu_->PutFile("/" + s.path, model::Bytes(bytes));
    testsupport::WriteText(local + "/" + s.path, model::Bytes(bytes));
    return "";
  }

  // Another device renames the file on the service, replacing a file at the
  // new name: as for a change elsewhere, only once nothing waits here. A
  // folder or an empty file (the drive's alone) is neither renamed nor
  // replaced.
  std::string RenameElsewhere(const std::string& local, const Step& s) {
    auto dirOf = [](const std::string& p) { return p.find('/') == std::string::npos ? "" : p.substr(0, p.rfind('/')); };
    auto baseOf = [](const std::string& p) { return p.substr(p.rfind('/') + 1); };
    struct stat from{}, to{}, into{};
    if (s.path == s.to || ::lstat((local + "/" + s.path).c_str(), &from) != 0 || !S_ISREG(from.st_mode) ||
        from.st_size == 0)
      return "";
    const bool replaces = ::lstat((local + "/" + s.to).c_str(), &to) == 0;
    if (replaces && (!S_ISREG(to.st_mode) || to.st_size == 0)) return "";
    if (::lstat((local + "/" + dirOf(s.to)).c_str(), &into) != 0 || !S_ISDIR(into.st_mode)) return "";
    if (std::string d = Agree(local, true); !d.empty()) return "before the rename elsewhere: " + d;
    std::map<std::string, std::string> ids{{"/", "0"}};  // service path → id (the root's is 0)
    for (const auto& e : emu_->Tree()) ids[e["path"].get<std::string>()] = e["id"].get<std::string>();
    const std::string src = "/" + s.path, dst = "/" + s.to, srcDir = "/" + dirOf(s.path), dstDir = "/" + dirOf(s.to);
    if (!ids.count(src) || !ids.count(srcDir) || !ids.count(dstDir) || (replaces && !ids.count(dst)))
      return "the service lacks what the rename elsewhere names";
    zoapi::Zolan other;
    other.SetAccessToken(zoapi::Drive.Token());
    base::Status st;
    if (replaces) st = other.Delete(dst, {}, {ids[dst]});
    if (st.ok() && srcDir != dstDir) st = other.Move(ids[srcDir], src, dstDir, {}, {ids[src]}, ids[dstDir]);
    if (st.ok() && baseOf(s.path) != baseOf(s.to)) st = other.ReName(ids[dstDir], dst, ids[src], baseOf(s.to), 1);
    if (!st.ok()) return "the rename elsewhere failed: " + st.error().message();
    if (::rename((local + "/" + s.path).c_str(), (local + "/" + s.to).c_str()) != 0)
      return std::string("the local rename failed: ") + std::strerror(errno);
    // The drive drops the old name at its next listing and tells the kernel
    // its file is stale, but the kernel keeps the name itself until its entry
    // times out (the library's path interface cannot drop a name): a walk
    // through it meanwhile meets the old file (ENOTDIR). Another device's
    // change shows here as after that time: the drive lists, then a link
    // onto the name (refused, as every link on the drive) makes the kernel
    // look it up afresh.
    std::string err;
    (void)model::Snapshot(mnt_, &err);
    (void)::link(mnt_.c_str(), (mnt_ + "/" + s.path).c_str());
    return "";
  }

  // What the two folders show agrees; after a sync, what the service holds too.
  std::string Agree(const std::string& local, bool sync) {
    std::string err;
    model::Tree want = model::Snapshot(local, &err);
    if (!err.empty()) return "the local folder: " + err;
    model::Tree got = model::Snapshot(mnt_, &err);
    if (!err.empty()) return "the drive: " + err;
    if (std::string d = model::Difference(want, got); !d.empty()) return "the drive shows " + d;
    if (!sync) return "";
    if (!testsupport::Eventually(e2e::QueueDrained, seconds(120))) return "the upload queue did not drain in 120 s";
    // An emptied file's old entry may go a moment after the queue drained.
    std::string d;
    testsupport::Eventually([&] { return (d = ServiceDifference(*emu_, want)).empty(); }, seconds(30));
    return d;
  }

  void Stop() {
    if (scheduler_) scheduler_->Stop();
    scheduler_.reset();
    if (mount_.joinable()) {
      auto done = std::async(std::launch::async, [] { zofs::Unmout(); });
      if (done.wait_for(seconds(30)) != std::future_status::ready)
        testsupport::RunShell("fusermount3 -u -z " + mnt_);
      done.wait();
      mount_.join();
    }
    zoapi::CloseIdleConnections();
  }

  std::vector<Step> steps_;
  testsupport::ScratchHome home_;
  std::unique_ptr<testsupport::Emulator> emu_;
  std::atomic<int> status_{0};
  std::thread mount_;
  std::unique_ptr<task::Scheduler> scheduler_;
  std::string mnt_;
};

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::vector<Step>> steps;
  int bad = 0;
  if (argc == 2) {
    steps = model::ParseAll(testsupport::ReadText(argv[1]), &bad);
  } else if ((argc == 5 || argc == 6) && std::string(argv[1]) == "--seed" && std::string(argv[3]) == "--steps" &&
             (argc == 5 || std::string(argv[5]) == "--busy")) {
    steps = argc == 6 ? model::GenerateBusy(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[4]))
                      : model::Generate(std::strtoull(argv[2], nullptr, 10), std::atoi(argv[4]));
  } else {
    std::fprintf(stderr, "usage: %s STEPS_FILE | --seed N --steps M [--busy]\n", argv[0]);
    return 64;
  }
  if (!steps) {
    std::printf("cannot run: line %d of %s is no step\n", bad, argv[1]);
    return 2;
  }
  try {
    return Run(std::move(*steps)).Main();
  } catch (const std::exception& e) {
    std::printf("cannot run: %s\n", e.what());
    return 2;
  }
}
