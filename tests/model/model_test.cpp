// The reference-model test: random steps applied to the mounted drive and to
// a local folder must give the same results and leave the same contents, and
// once the uploads have drained the service must hold the local folder's files
// byte for byte (the empty ones not at all). Some steps restart the drive or
// change a file on the service as another device would. Each run is a
// zolanfs_model_replay process of its own (fresh emulator, home and mount); a
// failing run is cut down to the fewest steps that still fail, and those are
// printed.
//
// ZOLANFS_MODEL_SEED (first seed, 1), ZOLANFS_MODEL_RUNS (8) and
// ZOLANFS_MODEL_OPS (steps per run, 300) make a longer run. The defaults take
// about three minutes with the sanitizers; fewer or shorter runs missed
// divergences these seeds find. Cutting a failing run down takes at most
// ZOLANFS_MODEL_SHRINK replays (60) and ZOLANFS_MODEL_SHRINK_SECONDS (300):
//   ZOLANFS_MODEL_RUNS=40 ZOLANFS_MODEL_OPS=400 zolanfs_model_tests --gtest_filter='ModelTest.Random*'
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "model/steps.h"
#include "support/process.h"
#include "support/scratch.h"

namespace {

using namespace std::chrono;
using model::Step;

int Setting(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : otherwise;
}

struct Verdict {
  bool diverged = false;
  std::string text;  // the replay's last line
  int agreed = 0;    // steps agreed, when it did
};

class ModelTest : public ::testing::Test {
 protected:
  // One replay of `steps` in a process of its own.
  Verdict Replay(const std::vector<Step>& steps) {
    std::string file = dir_.root() + "/steps.txt", out = dir_.root() + "/out.txt";
    testsupport::WriteText(file, model::Format(steps));
    testsupport::ChildOptions opt;
    opt.stdout_path = out;
    opt.stderr_path = dir_.root() + "/err.txt";
    testsupport::Child child({Replayer(), file}, opt);
    auto rc = child.Wait(minutes(10));
    std::string text = testsupport::ReadText(out);
    if (!rc) {
      child.Signal(SIGKILL);
      child.Wait(seconds(10));
      // A drive left mounted by a killed replay is let go.
      if (text.rfind("mount ", 0) == 0)
        testsupport::RunShell("fusermount3 -u -z " + text.substr(6, text.find('\n') - 6));
    }
    Verdict v;
    size_t last = text.find_last_of('\n', text.size() >= 2 ? text.size() - 2 : 0);
    v.text = text.substr(last == std::string::npos ? 0 : last + 1);
    if (!v.text.empty() && v.text.back() == '\n') v.text.pop_back();
    if (rc && *rc == 0) {
      v.agreed = std::atoi(v.text.c_str() + std::strlen("agreed "));
      return v;
    }
    v.diverged = true;
    if (!rc) v.text = "hung for 10 minutes (" + v.text + ")";
    else if (*rc != 1) v.text = "exit " + std::to_string(*rc) + ": " + v.text + "\n" + testsupport::ReadText(opt.stderr_path);
    return v;
  }

  // Replays `steps`; on a divergence cuts them down and fails the test with the
  // shortest sequence. Returns the steps that agreed.
  int Check(const std::vector<Step>& steps, const std::string& name) {
    Verdict v = Replay(steps);
    if (!v.diverged) return v.agreed;
    std::string first = v.text;
    // Bounded in replays and in time, so a failing CI run still ends well
    // within its limit; past the time a cut counts as not failing.
    const auto until = steady_clock::now() + seconds(Setting("ZOLANFS_MODEL_SHRINK_SECONDS", 300));
    std::vector<Step> cut = model::Shrink(
        steps, [&](const std::vector<Step>& c) { return steady_clock::now() < until && Replay(c).diverged; },
        Setting("ZOLANFS_MODEL_SHRINK", 60));
    ADD_FAILURE() << name << ": " << first << "\nshortest sequence found that still fails (" << cut.size()
                  << " steps; " << Replay(cut).text << "):\n"
                  << model::Format(cut);
    return 0;
  }

  static std::string Replayer() {
    if (const char* p = std::getenv("ZOLANFS_MODEL_REPLAY")) return p;
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zolanfs_model_replay";
  }

  testsupport::ScratchHome dir_;
};

TEST(ModelSteps, ReadBackAsWrittenAndBadLinesAreRefused) {
  auto steps = model::Generate(7, 400);
  auto back = model::ParseAll("# a comment\n\n" + model::Format(steps));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(model::Format(*back), model::Format(steps));
  EXPECT_EQ(model::Format(model::Generate(7, 400)), model::Format(steps));
  for (const char* bad : {"mkdir", "mkdir /etc", "rename a ../b", "open 3 a c", "open 0 a q", "write 0 -1 5 1",
                          "write 0 0 0 1", "read 1 0", "close x", "sync now", "chmod a", "restart now",
                          "remote a 0 1", "remote /a 5 1", "remote a 5", "land now", "remote-rename a",
                          "remote-rename a ../b"})
    EXPECT_FALSE(model::Parse(bad).has_value()) << bad;
}

TEST(ModelSteps, ShrinkKeepsOnlyTheStepsThatStillFail) {
  auto steps = model::Generate(3, 120);
  auto has = [](const std::vector<Step>& s, size_t at, const std::string& line) {
    return at < s.size() && model::Format(s[at]) == line;
  };
  // Fails while two given steps are both present, in order: steps whose
  // lines occur once (a step without arguments recurs).
  auto once = [&](size_t from) {
    while (std::count_if(steps.begin(), steps.end(), [&](const Step& s) {
             return model::Format(s) == model::Format(steps[from]);
           }) != 1)
      ++from;
    return model::Format(steps[from]);
  };
  std::string a = once(17), b = once(90);
  auto both = [&](const std::vector<Step>& s) {
    for (size_t i = 0; i < s.size(); ++i)
      for (size_t j = i + 1; j < s.size(); ++j)
        if (has(s, i, a) && has(s, j, b)) return true;
    return false;
  };
  auto cut = model::Shrink(steps, both, 1000);
  ASSERT_EQ(cut.size(), 2u) << model::Format(cut);
  EXPECT_TRUE(both(cut));
  // A budget of calls is kept, and what comes out still fails.
  int calls = 0;
  cut = model::Shrink(steps, [&](const std::vector<Step>& s) { return ++calls, both(s); }, 5);
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(both(cut));
}

TEST_F(ModelTest, RandomStepsAgreeWithALocalFolder) {
  const int seed = Setting("ZOLANFS_MODEL_SEED", 1), runs = Setting("ZOLANFS_MODEL_RUNS", 8),
            ops = Setting("ZOLANFS_MODEL_OPS", 300);
  int agreed = 0;
  for (int r = 0; r < runs; ++r) agreed += Check(model::Generate(seed + r, ops), "seed " + std::to_string(seed + r));
  std::printf("model: %d steps agreed over %d runs from seed %d\n", agreed, runs, seed);
}

// Many reused names in two folders, renames across them, deletes and renames
// right after renames, and no waiting for the uploads, which start as soon as
// a file is closed: later steps rename and delete files while their uploads
// and placements run.
TEST_F(ModelTest, BusyNamesAgreeWithALocalFolder) {
  const int seed = Setting("ZOLANFS_MODEL_SEED", 1), runs = Setting("ZOLANFS_MODEL_RUNS", 2),
            ops = Setting("ZOLANFS_MODEL_BUSY_OPS", 300);
  int agreed = 0;
  for (int r = 0; r < runs; ++r)
    agreed += Check(model::GenerateBusy(seed + r, ops), "busy seed " + std::to_string(seed + r));
  std::printf("model: %d busy steps agreed over %d runs from seed %d\n", agreed, runs, seed);
}

// Empty files are the drive's alone (the service holds none): one emptied
// after its upload loses its entry there, and a restart shows both kinds
// still empty. A change made elsewhere to a file with nothing waiting here
// shows in the drive, also through a handle opened after it, and a write
// there starts from it.
TEST_F(ModelTest, EmptyFilesAndChangesElsewhereAgree) {
  const char* cases[] = {
      ("open 0 a c\nwrite 0 0 300 1\nclose 0\nopen 1 b c\nwrite 1 0 200 2\nclose 1\nsync\ntruncate-path a 0\n"
       "open 2 e c\nclose 2\nsync\nrestart\nopen 0 e -\nread 0 0 10\nclose 0\n"),
      ("mkdir d\nopen 0 d/b c\nwrite 0 0 200 2\nclose 0\nremote d/b 500 9\nopen 1 d/b -\nread 1 0 600\n"
       "write 1 100 50 3\nclose 1\nsync\nremote d/b 40 4\nrestart\nremote d/b 70 5\n"),
  };
  for (const char* text : cases) {
    auto steps = model::ParseAll(text);
    ASSERT_TRUE(steps.has_value()) << text;
    Check(*steps, text);
  }
}

// Sequences random runs once found diverging, each kept once mended.
TEST_F(ModelTest, StepsThatOnceDivergedAgree) {
  const char* found[] = {
      // A folder renamed while a file in it is open, empty.
      "mkdir c.txt\nmkdir c.txt/c.txt\nopen 2 c.txt/c.txt/c.txt c\nrename c.txt/c.txt c.txt/x\n",
      // An uploaded file removed while open and not written: its handle
      // keeps reading and writing the content.
      ("open 0 a c\nwrite 0 0 300 1\nclose 0\nsync\nopen 1 a -\nunlink a\nread 1 0 400\nwrite 1 100 10 3\n"
       "read 1 0 400\nclose 1\n"),
      // An uploaded file emptied (empty files are not uploaded), then moved
      // and removed: the service's copy goes along, and never shows again at
      // the old path.
      "open 0 a c\nwrite 0 0 300 1\nclose 0\nsync\ntruncate-path a 0\nmkdir b\nrename a b/a\nsync\nunlink b/a\n",
      // An uploaded file written again and renamed before the new content was
      // uploaded: the service's entry at the old path showed as a second file.
      "open 0 c.txt c\nwrite 0 0 100 1\nclose 0\nsync\nopen 0 c.txt -\nwrite 0 0 200 2\nclose 0\nrename c.txt b\n",
      // A file written, renamed twice in a row and deleted while earlier
      // uploads of these names were pending: a ghost stayed at the middle name.
      ("mkdir d\nopen 0 f0 c\nwrite 0 0 100 1\nclose 0\nopen 0 f4 c\nwrite 0 0 50 2\nclose 0\nopen 0 f3 c\n"
       "write 0 0 70 3\nclose 0\nsync\nopen 0 f0 -\nwrite 0 0 200 4\nclose 0\nopen 1 f4 ct\nwrite 1 0 30 5\n"
       "close 1\nrename f0 f4\nrename f4 f3\nunlink f3\n"),
      // A file deleted right after it reached its name by a move across
      // folders: the delete went out with an id the service did not know.
      ("mkdir d\nopen 0 f0 c\nwrite 0 0 100 1\nclose 0\nsync\nopen 0 f0 -\nwrite 0 0 100 2\nclose 0\n"
       "rename f0 d/f2\nunlink d/f2\nopen 0 d/f1 c\nwrite 0 0 100 1\nclose 0\nsync\nrename d/f1 f1\n"
       "rename f1 d/f1\nunlink d/f1\n"),
      // A file renamed away elsewhere, then made again here: the kernel still
      // held the old name and the create failed with ENOENT.
      "open 0 a c\nwrite 0 0 300 1\nclose 0\nland\nremote-rename a b\nopen 0 a c\nwrite 0 0 100 3\nclose 0\n",
  };
  for (const char* text : found) {
    auto steps = model::ParseAll(text);
    ASSERT_TRUE(steps.has_value()) << text;
    Check(*steps, text);
  }
}

}  // namespace
