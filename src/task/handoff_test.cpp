// The upload hand-off and the upload address against the emulator over TLS.
#include "task/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>

#include "support/ops_test_fixture.h"
#include "task/src_queue.h"

namespace {

using opstest::json;

// Hands over to a queue of its own for each test.
class UploadTest : public opstest::OpsTest {
 protected:
  // Passes the client's current token and leaves the base at its default, so tasks made here have
  // HasBase false.
  base::Result<task::TaskPtr> HandOff(const std::string& path, const std::string& parent_id,
                                      const std::string& temp_path, const std::string& file_name,
                                      std::shared_ptr<zoapi::BzAttr> attr) {
    return task::HandOff(queue_, path, parent_id, temp_path, file_name, std::move(attr), client_.Token());
  }

  // Compares pointers, so an equal copy of the task would not count: the queue must hold the very
  // object that was handed back.
  bool Listed(const task::TaskPtr& t) {
    for (const auto& item : queue_.Listed())
      if (item == t) return true;
    return false;
  }

  // A temporary file of `size` bytes (sparse, so large sizes cost nothing).
  std::string TempFile(const std::string& name, int64_t size) {
    std::string path = home_.cache() + "/" + name;
    testsupport::WriteText(path, "");
    EXPECT_EQ(::truncate(path.c_str(), size), 0);
    return path;
  }

  // The store is declared before the queue that is built on it, so it is made first and destroyed
  // last.
  std::unique_ptr<task::Store> store_ = task::NewSrcDb(home_.cache() + "/zolanfs");
  task::ItemQueue queue_{*store_};
};

// The cases cover mixed case, a name with two dots, one without a dot and one ending in a dot; the
// last three must all fall back to 5.
TEST(ParseFileType, ByExtensionIgnoringCase) {
  const std::pair<const char*, int> cases[] = {
      {"Photo.JPG", 1}, {"song.Mp3", 3}, {"plan.dwg", 6}, {"archive.tar.gz", 5}, {"README", 5},
      {"clip.m3u8", 2}, {"notes.md", 4}, {"trailing.", 5},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(task::ParseFileType(name), want) << name;
}

TEST_F(UploadTest, HandOffMakesAWaitingTaskWithItsFormFields) {
  // The sizes sit around the part boundary: 8388608 bytes fill exactly one part, one byte more
  // needs a second, and a single byte still makes one.
  const std::pair<int64_t, const char*> cases[] = {{8388608, "1"}, {8388609, "2"}, {1, "1"}};
  int n = 0;
  for (const auto& [size, parts] : cases) {
    SCOPED_TRACE(size);
    const std::string name = base::Sprintf("f%d.mp4", ++n);
    const std::string temp = TempFile(name, size);
    auto attr = std::make_shared<zoapi::BzAttr>();
    auto t = HandOff("/dir/" + name, "42", temp, name, attr);
    ASSERT_TRUE(t.ok()) << t.error().message();
    task::TaskPtr task = *t;
    EXPECT_TRUE(Listed(task));
    EXPECT_EQ(task->Attr, attr);
    EXPECT_EQ(task->FileName, name);
    EXPECT_EQ(task->FilePath, temp);
    EXPECT_EQ(task->FileSize, size);
    EXPECT_EQ(task->Path, "/dir/" + name);
    EXPECT_EQ(task->Status, task::TaskStatus::kWaiting);
    EXPECT_EQ(task->ApiUrl, "");  // no upload address asked for yet

    // Works on a copy, because operator[] adds a missing key as an empty string. The count is
    // checked first for the same reason: otherwise a missing partSize would pass as an empty one.
    auto f = task->FormField;
    EXPECT_EQ(f.size(), 9u);
    EXPECT_EQ(f["partSize"], "");
    EXPECT_EQ(f["partIndex"], "");
    EXPECT_EQ(f["channel"], "cloud_win");
    EXPECT_TRUE(std::regex_match(f["uniqueId"], std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << f["uniqueId"];
    EXPECT_EQ(f["accessToken"], token_);
    EXPECT_EQ(f["fileName"], name);
    EXPECT_EQ(f["fileSize"], std::to_string(size));
    EXPECT_EQ(f["totalPart"], parts);

    // The file info is decrypted with the key of the same token that the hand-off was given, which
    // shows that a holder of the token can read it.
    auto plain = zoapi::DecryptText(f["fileInfo"], zoapi::GetAESKey(token_));
    ASSERT_TRUE(plain.ok());
    json info = json::parse(*plain);
    ASSERT_TRUE(info["batchNo"].is_string());
    // The batch number changes with each run, so only its shape is checked: nanoseconds since 1970
    // have had 19 digits since 2001. It is then erased so that the other fields can be compared as
    // one object, which also catches an unexpected extra field.
    EXPECT_TRUE(std::regex_match(info["batchNo"].get<std::string>(), std::regex("[0-9]{19}")));
    info.erase("batchNo");
    EXPECT_EQ(info, (json{{"spaceType", "0"}, {"directoryId", "42"}, {"fileType", "2"}, {"fileName", name},
                          {"fileSize", std::to_string(size)}}));
  }
  auto stored = queue_.store().List(task::kQueueCollection);  // each task stored
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size(), 3u);
  // Matches the log line from its start to the elapsed time, which has two decimals; OK stands
  // where a failure would show its message.
  EXPECT_TRUE(std::regex_search(
      Log(), std::regex(base::Sprintf(R"(task enqueue \(/dir/f1\.mp4, parentId: 42, fileName: f1\.mp4, temppath:%s\) OK\. <<\d+\.\d\d>> ")",
                                      home_.cache() + "/f1\\.mp4"))))
      << Log();
}

TEST_F(UploadTest, RefusedHandOffsMakeNoTask) {
  const std::string temp = TempFile("a.txt", 10);
  // This task occupies "/a.txt" and stays listed, which the first case below relies on.
  auto first = HandOff("/a.txt", "0", temp, "a.txt", std::make_shared<zoapi::BzAttr>());
  ASSERT_TRUE(first.ok());

  // Each case stops at a different step: the queue's check for a listed path, the size check, and
  // the opening of the file.
  struct Case {
    const char* path;
    std::string temp;
    std::string want;
  } cases[] = {
      {"/a.txt", temp, "task(/a.txt) is exist"},
      {"/empty.txt", TempFile("empty.txt", 0), "Upload file size eq 0"},
      {"/missing.txt", home_.cache() + "/missing.txt", "file.open() error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = HandOff(c.path, "0", c.temp, "x.txt", std::make_shared<zoapi::BzAttr>());
    ASSERT_FALSE(t.ok());
    // rfind with position 0 is a prefix test. The open error goes on with the path and the
    // system's message, so only its start is compared.
    EXPECT_EQ(t.error().message().rfind(c.want, 0), 0u) << t.error().message();
  }
  // The refused hand-offs must neither add a task nor replace or alter the first one.
  const std::vector<task::TaskPtr> listed = queue_.Listed();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], *first);
  EXPECT_EQ((*first)->FileSize, 10);
  // A refused hand-off is logged too, under the name and folder it was called with.
  EXPECT_NE(Log().find("task enqueue (/empty.txt, parentId: 0, fileName: x.txt, temppath:"), std::string::npos);
}

TEST_F(UploadTest, UploadAddressFromTheZoneOrTheDefault) {
  // With the zone request answered by status 500, the client has to settle on the default address
  // and log the failure.
  emu_->Fault({{"target", "GetZoneInfo"}, {"kind", "status"}, {"value", 500}});
  client_.GetUploadUrl();
  EXPECT_EQ(zoapi::UploadUrl(), zoapi::DefaultUploadUrl());
  EXPECT_EQ(zoapi::DefaultUploadUrl(), emu_->info().upload);
  EXPECT_NE(Log().find(R"(level=error msg="fail to http post GetZoneInfo request resp.StatusCode 500")"),
            std::string::npos)
      << Log();

  // Clears the address left by the first half, so that the value checked next can only come from
  // the second request.
  zoapi::SetUploadUrl("");
  client_.GetUploadUrl();
  const std::string want = emu_->info().service + "/openapi/client/upload2C";
  EXPECT_EQ(zoapi::UploadUrl(), want);
  EXPECT_NE(Log().find("level=info msg=\"初始化上传地址成功,url=" + want + "\""), std::string::npos) << Log();

  // A hand-off records the address of its time.
  auto t = HandOff("/b.txt", "0", TempFile("b.txt", 3), "b.txt", std::make_shared<zoapi::BzAttr>());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ((*t)->ApiUrl, want);
}

}  // namespace
