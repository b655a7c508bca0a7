#include "task/relocate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "platform/paths.h"
#include "support/scratch.h"
#include "task/src_queue.h"

namespace task {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadText;
using testsupport::ScratchHome;
using testsupport::WriteText;

// What an older version left: logs and written files in ~/.zofs, the queue and
// a conflict record in the cache folder.
class RelocateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(Old("zoupload.log"), "old upload lines\n");
    WriteText(Old("zofs.log"), "old fs lines\n");
    WriteText(Old("c1"), "waiting bytes");
    WriteText(OldStore("queue/report.json"), Doc("report.txt", Old("c1")));
    WriteText(OldStore("conflict/k1.json"), "{\"id\":\"k1\"}");
    WriteText(scratch_.cache() + "/zolanfs/content/abc", "cached content");
  }
  std::string Old(const std::string& name) const { return scratch_.home() + "/.zofs/" + name; }
  std::string OldStore(const std::string& name) const { return scratch_.cache() + "/zolanfs/" + name; }
  std::string New(const std::string& name) const { return scratch_.state() + "/" + name; }
  static std::string Doc(const std::string& file, const std::string& path) {
    return nlohmann::ordered_json{{"fileName", file}, {"filePath", path}, {"fileSize", 13}}.dump();
  }
  std::string FilePathOf(const std::string& doc) const {
    return nlohmann::json::parse(ReadText(doc))["filePath"].get<std::string>();
  }

  ScratchHome scratch_;
};

TEST_F(RelocateTest, EverythingMovesOnceAndTheDocumentsFollowTheirFiles) {
  Moved moved = MoveOldFilesHere();
  EXPECT_EQ(moved.files, 1);
  EXPECT_EQ(moved.logs, 2);
  EXPECT_EQ(moved.documents, 2);
  EXPECT_TRUE(moved.problems.empty()) << moved.problems.front();

  EXPECT_EQ(ReadText(New("files/c1")), "waiting bytes");
  EXPECT_EQ(ReadText(New("zoupload.log")), "old upload lines\n");
  EXPECT_EQ(ReadText(New("conflict/k1.json")), "{\"id\":\"k1\"}");
  EXPECT_EQ(FilePathOf(New("queue/report.json")), New("files/c1"));
  EXPECT_EQ(CacheFileInside(FilePathOf(New("queue/report.json"))), fs::path(New("files/c1")));
  EXPECT_FALSE(fs::exists(scratch_.home() + "/.zofs"));
  EXPECT_FALSE(fs::exists(OldStore("queue")));
  // The content cache is a cache: it stays where it is.
  EXPECT_EQ(ReadText(OldStore("content/abc")), "cached content");

  EXPECT_FALSE(MoveOldFilesHere().any());
}

// A move cut short: a name already taken in the new folder keeps the old file
// where it is, still usable; a log whose name is taken keeps its lines beside
// the new one; a document left naming the old place of a file that did move
// is pointed at it by the next start, even once the old folder is gone.
TEST_F(RelocateTest, WhatCannotMoveStaysUsableAndAnInterruptedMoveIsFinished) {
  WriteText(Old("c2"), "second bytes");
  WriteText(OldStore("queue/second.json"), Doc("second.txt", Old("c2")));
  WriteText(New("files/c2"), "someone else's");
  WriteText(New("zofs.log"), "new fs lines\n");

  Moved moved = MoveOldFilesHere();
  EXPECT_EQ(moved.problems.size(), 1u);
  EXPECT_EQ(ReadText(Old("c2")), "second bytes");
  EXPECT_EQ(FilePathOf(New("queue/second.json")), Old("c2"));
  EXPECT_EQ(CacheFileInside(Old("c2")), fs::path(Old("c2")));
  EXPECT_EQ(ReadText(New("zofs.log")), "new fs lines\n");
  EXPECT_EQ(ReadText(New("zofs.old.log")), "old fs lines\n");

  // The second file moves later (by hand, or a move whose document write was cut off).
  fs::remove(New("files/c2"));
  fs::rename(Old("c2"), New("files/c2"));
  fs::remove_all(scratch_.home() + "/.zofs");
  MoveOldFilesHere();
  EXPECT_EQ(FilePathOf(New("queue/second.json")), New("files/c2"));
}

}  // namespace
}  // namespace task
