// The stored forms of the shared records: what a task document holds, and how
// it reads back.
#include <gtest/gtest.h>

#include "task/records.h"

namespace task {
namespace {

Task PlainTask() {
  Task t;
  t.FileName = "a.txt";
  t.FileSize = 5;
  t.Path = "/a.txt";
  t.Status = kTaskWaiting;
  return t;
}

Task FullTask() {
  Task t = PlainTask();
  t.FilePath = "/c/x";
  t.Attr = std::make_shared<BzAttr>();
  t.Attr->FileName = "a.txt";
  t.Attr->CreateTime = {1683456413, 500000000};
  t.Attr->DownloadStatus = 7;
  t.ReName = "b.txt";
  t.AccessToken = "tok";
  t.FormField = {{"uniqueId", "u"}, {"channel", "cloud_win"}};
  t.ApiUrl = "https://up/x";
  t.Cancel = [] {};
  return t;
}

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

TEST(RecordJson, StoredTaskReadsBack) {
  Task t = FullTask();
  Task back;
  ASSERT_TRUE(model::Unmarshal(model::Marshal(t), back).ok());
  EXPECT_EQ(model::Marshal(back), model::Marshal(t));
  ASSERT_NE(back.Attr, nullptr);
  EXPECT_EQ(back.Attr->CreateTime, (model::Time{1683456413, 500000000}));
  EXPECT_FALSE(back.Cancel);
}

}  // namespace
}  // namespace task
