// The stored forms of the shared records: what a task document holds, and how
// it reads back.
#include <gtest/gtest.h>

#include "task/records.h"

namespace task {
namespace {

// The fields left unset here are empty, so those marked kOmitEmpty vanish from the JSON; UpSize
// lacks that mark and is written even at 0.
Task PlainTask() {
  Task t;
  t.FileName = "a.txt";
  t.FileSize = 5;
  t.Path = "/a.txt";
  t.Status = TaskStatus::kWaiting;
  return t;
}

Task FullTask() {
  Task t = PlainTask();
  t.FilePath = "/c/x";
  t.Attr = std::make_shared<BzAttr>();
  t.Attr->FileName = "a.txt";
  // Seconds since 1970, then nanoseconds: half a second, written as "10:46:53.5Z" with the
  // trailing zeros dropped.
  t.Attr->CreateTime = {1683456413, 500000000};
  t.Attr->DownloadStatus = zoapi::DownloadStatus::kIdle;
  t.ReName = "b.txt";
  t.AccessToken = "tok";
  // The map sorts its keys, so "channel" is written before "uniqueId" whatever the order here.
  t.FormField = {{"uniqueId", "u"}, {"channel", "cloud_win"}};
  t.ApiUrl = "https://up/x";
  // Cancel has no entry in kFields, so setting it must leave the written text unchanged.
  t.Cancel = [] {};
  return t;
}

// Whole strings are compared, so the order of kFields and the choice of omitted fields are both
// pinned: moving an entry there fails this test.
TEST(RecordJson, TaskWrittenForms) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"task without rename, move, address", model::Marshal(PlainTask()),
       R"({"fileName":"a.txt","fileSize":5,"path":"/a.txt","upSize":0,"status":2})"},
      {"task with attributes, fields, never the cancel hook", model::Marshal(FullTask()),
       R"({"fileName":"a.txt","filePath":"/c/x","fileSize":5,"path":"/a.txt","upSize":0,"status":2,)"
       R"("bzAttr":{"FileId":"","Fid":"","FileName":"a.txt","Path":"","IsDir":false,"CreateTime":"2023-05-07T10:46:53.5Z",)"
       R"("Size":0,"ThumbUrl":"","FileType":"","DownloadStatus":7,"DownLoadUrl":""},"reName":"b.txt",)"
       R"("accessToken":"tok","formField":{"channel":"cloud_win","uniqueId":"u"},"apiUrl":"https://up/x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A task's document keeps a file's download state as the number earlier
// runs wrote.
TEST(RecordJson, DownloadStatesKeepTheirStoredNumbers) {
  const std::pair<zoapi::DownloadStatus, const char*> cases[] = {
      {zoapi::DownloadStatus::kUnset, "0"},
      {zoapi::DownloadStatus::kIdle, "7"},
      {zoapi::DownloadStatus::kBusy, "8"},
      {zoapi::DownloadStatus::kFailed, "9"},
  };
  for (const auto& [status, number] : cases) {
    BzAttr attr;
    attr.DownloadStatus = status;
    const std::string stored = model::Marshal(attr);
    // The comma closes the number, so "7" cannot match the start of a longer one such as 70; it
    // relies on another field following DownloadStatus.
    EXPECT_NE(stored.find(std::string(R"("DownloadStatus":)") + number + ","), std::string::npos) << stored;
    BzAttr back;
    ASSERT_TRUE(model::Unmarshal(stored, back).ok());
    EXPECT_EQ(back.DownloadStatus, status) << number;
  }
}

TEST(RecordJson, StoredTaskReadsBack) {
  Task t = FullTask();
  Task back;
  ASSERT_TRUE(model::Unmarshal(model::Marshal(t), back).ok());
  // Comparing the written forms shows any stored field lost in reading, but nothing that Marshal
  // leaves out; hence the separate check of Cancel.
  EXPECT_EQ(model::Marshal(back), model::Marshal(t));
  ASSERT_NE(back.Attr, nullptr);
  EXPECT_EQ(back.Attr->CreateTime, (model::Time{1683456413, 500000000}));
  EXPECT_FALSE(back.Cancel);
}

}  // namespace
}  // namespace task
