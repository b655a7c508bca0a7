/*
 * Checks the store against real files: what Write leaves on disk, which names it refuses, the
 * order in which ReadAll returns texts, and what Remove may delete. Files are often planted
 * directly with WriteText, which sets up states Write would not leave behind, such as a stray .tmp
 * file.
 */
#include "task/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/scratch.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::ScratchHome;
using testsupport::WriteText;

// If stat fails the zeroed struct gives mode 0, so the caller's comparison fails along with the
// check here.
unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string Dir() const { return store_.CollectionDir("queue"); }
  ScratchHome scratch_;
  Store store_{scratch_.cache() + "/zolanfs"};
};

TEST_F(StoreTest, WriteMakesPrivateFoldersAndReplacesWhole) {
  ASSERT_TRUE(store_.Write("queue", "a", "one").ok());
  ASSERT_TRUE(store_.Write("queue", "a", "two").ok());
  EXPECT_EQ(ReadText(Dir() + "/a.json"), "two");
  EXPECT_FALSE(fs::exists(Dir() + "/a.json.tmp"));
  // Open was not called: Write made both the root and the collection folder, with private modes.
  EXPECT_EQ(Mode(store_.root()), 0700u);
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(Dir() + "/a.json"), 0600u);
}

TEST_F(StoreTest, WriteRefusesNamesOutsideTheCollection) {
  auto st = store_.Write("queue", "", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Missing resource - unable to save record (no name)!");
  EXPECT_FALSE(store_.Write("queue", "../x", "x").ok());
  // Where "../x" would have landed, one level above the collection.
  EXPECT_FALSE(fs::exists(store_.root() + "/x.json"));
}

TEST_F(StoreTest, ReadAllTakesEveryFileInByteOrder) {
  EXPECT_FALSE(store_.ReadAll("queue").ok());  // no folder yet

  WriteText(Dir() + "/b.json", "b");
  WriteText(Dir() + "/a.json", "a");
  WriteText(Dir() + "/B.json", "B");
  WriteText(Dir() + "/a.json.tmp", "t");  // a write cut short
  fs::create_directories(Dir() + "/sub");
  auto docs = store_.ReadAll("queue");
  ASSERT_TRUE(docs.ok());
  // Upper case sorts before lower case in byte order, and "a.json" before the longer "a.json.tmp";
  // the folder "sub" is left out.
  EXPECT_EQ(*docs, (std::vector<std::string>{"B", "a", "t", "b"}));
}

TEST_F(StoreTest, RemoveRules) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // present before, relative to the collection
    // Compared in full, including the line break that ends the not-found message.
    std::string error;               // "" for success
    std::vector<std::string> gone;   // removed afterwards
    std::vector<std::string> kept;
  } cases[] = {
      {"a", {"a.json", "b.json"}, "", {"a.json"}, {"b.json"}},
      {"d", {"d/x.json", "a.json"}, "", {"d"}, {"a.json"}},
      {"x", {"a.json"}, "Unable to find file or directory named queue/x\n", {}, {"a.json"}},
      // An empty or dot name must never reach the collection folder or its parent.
      {"", {"a.json"}, "Unable to find file or directory named queue/\n", {}, {"a.json"}},
      {"..", {"a.json"}, "Unable to find file or directory named queue/..\n", {}, {"a.json", "../other"}},
      {"..", {"...json", "a.json"}, "", {"...json"}, {"a.json"}},
      {"../other", {"a.json"}, "Unable to find file or directory named queue/../other\n", {}, {"../other"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store_.root());
    // Lies beside the collection folder, just where "../other" points from inside it, so a removal
    // that escaped would show.
    WriteText(store_.root() + "/other", "keep");
    // A name like "d/x.json" also creates the folder "d", which Remove must then take with its
    // contents.
    for (const auto& f : c.files) WriteText(Dir() + "/" + f, "{}");
    auto st = store_.Remove("queue", c.name);
    EXPECT_EQ(st.ok() ? "" : st.error().message(), c.error);
    for (const auto& f : c.gone) EXPECT_FALSE(fs::exists(Dir() + "/" + f)) << f;
    for (const auto& f : c.kept) EXPECT_TRUE(fs::exists(Dir() + "/" + f)) << f;
  }
}

}  // namespace
}  // namespace task
