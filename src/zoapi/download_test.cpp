// Ranged downloads against the emulator over TLS: exact bytes, the address
// asked for once, a cut connection, a stale address, an unknown file, and a
// buffer its reader gave up on.
#include <regex>

#include "support/ops_test_fixture.h"

namespace {

using opstest::json;

class DownloadTest : public opstest::OpsTest {
 protected:
  void SetUp() override {
    OpsTest::SetUp();
    content_.resize(300000);
    uint32_t x = 12345;
    for (char& c : content_) {
      x = x * 1103515245u + 12345u;
      c = static_cast<char>(x >> 24);
    }
    fid_ = emu_->PutFile("/data.bin", content_)["fid"];
    attr_.Path = "/data.bin";
    attr_.Fid = fid_;
    attr_.SetDownloadStatus(zoapi::DownloadStatus::kIdle);
  }

  static std::string Bytes(const buf::Zobuf& b) {
    std::string out(b.Len(), '\0');
    out.resize(b.ReadAt(0, out.data(), out.size()));
    return out;
  }

  std::string content_;
  std::string fid_;
  zoapi::BzAttr attr_;
};

TEST_F(DownloadTest, ExactBytesOfTwoRangesWithOneAddressRequest) {
  buf::Zobuf first(1);
  ASSERT_TRUE(client_.Download("/data.bin", fid_, 1000, 200999, first, attr_).ok());
  EXPECT_EQ(Bytes(first), content_.substr(1000, 200000));
  EXPECT_EQ(attr_.GetDownloadStatus(), zoapi::DownloadStatus::kBusy);  // set while fetching the address; success leaves it
  EXPECT_FALSE(attr_.GetDownLoadUrl().empty());

  buf::Zobuf last(2);
  ASSERT_TRUE(client_.Download("/data.bin", fid_, 250000, 299999, last, attr_).ok());
  EXPECT_EQ(Bytes(last), content_.substr(250000));

  EXPECT_EQ(Requests("GetDownloadUrl"), 1);
  EXPECT_EQ(Requests("download"), 2);
  std::string log = Log();
  EXPECT_NE(log.find(base::Sprintf("[ZOAPI] down...  (/data.bin, fid:%s, range:bytes=1000-200999)", fid_)),
            std::string::npos)
      << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex(base::Sprintf(R"(\[ZOAPI\] down  \(/data\.bin, fid:%s, range:bytes=250000-299999, OK\)  \d+\.\d\d)", fid_))))
      << log;
}

TEST_F(DownloadTest, CutConnectionKeepsTheBytesSoFarAndFails) {
  emu_->Fault({{"target", "download"}, {"kind", "cut"}, {"value", 50000}});
  buf::Zobuf b(1);
  base::Status st = client_.Download("/data.bin", fid_, 0, 199999, b, attr_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(attr_.GetDownloadStatus(), zoapi::DownloadStatus::kFailed);
  std::string got = Bytes(b);
  EXPECT_GT(got.size(), 0u);
  EXPECT_LE(got.size(), 50000u);
  EXPECT_EQ(got, content_.substr(0, got.size()));
}

// An address the service no longer honours answers 403 with a text body:
// none of it may reach the buffer.
// An address kept from an earlier read that has expired is asked for anew
// within the same call; a fresh address refused fails it, with no bytes.
TEST_F(DownloadTest, AStaleKeptAddressIsRenewedAndARefusedFreshOneFails) {
  buf::Zobuf warm(1);
  ASSERT_TRUE(client_.Download("/data.bin", fid_, 0, 9, warm, attr_).ok());
  std::string stale = std::regex_replace(attr_.GetDownLoadUrl(), std::regex("e=[0-9]+"), "e=1");
  attr_.SetDownLoadUrl(stale);
  attr_.SetDownloadStatus(zoapi::DownloadStatus::kIdle);

  buf::Zobuf b(1);
  ASSERT_TRUE(client_.Download("/data.bin", fid_, 0, 99, b, attr_).ok());
  EXPECT_EQ(Requests("GetDownloadUrl"), 2);
  std::string got(100, '\0');
  ASSERT_EQ(b.ReadAt(0, got.data(), 100), 100u);
  EXPECT_TRUE(got == content_.substr(0, 100));

  attr_.SetDownLoadUrl("");
  emu_->Fault({{"target", "download"}, {"kind", "status"}, {"value", 403}});
  buf::Zobuf refused(1);
  base::Status st = client_.Download("/data.bin", fid_, 0, 99, refused, attr_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "resp.StatusCode 403");
  EXPECT_EQ(refused.Len(), 0u);
  EXPECT_EQ(attr_.GetDownloadStatus(), zoapi::DownloadStatus::kFailed);
  EXPECT_EQ(Requests("GetDownloadUrl"), 3);
  EXPECT_EQ(attr_.GetDownLoadUrl(), "");  // the next attempt asks again
}

TEST_F(DownloadTest, EmptyAddressListFailsWithoutDownloadRequest) {
  buf::Zobuf b(1);
  base::Status st = client_.Download("/gone.bin", "no-such-fid", 0, 99, b, attr_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(attr_.GetDownloadStatus(), zoapi::DownloadStatus::kFailed);
  EXPECT_TRUE(attr_.GetDownLoadUrl().empty());  // the next download asks again
  EXPECT_EQ(Requests("download"), 0);
  EXPECT_EQ(b.Len(), 0u);

  // A refused address request also fails and is reported.
  emu_->Fault({{"target", "GetDownloadUrl"}, {"kind", "status"}, {"value", 500}});
  ASSERT_FALSE(client_.Download("/data.bin", fid_, 0, 99, b, attr_).ok());
  zoapi::FlushLogSender();
  json forms = emu_->Collector();
  ASSERT_GE(forms.size(), 1u);
  EXPECT_EQ(forms.back()["apiUrl"], "Download");
  EXPECT_EQ(json::parse(forms.back()["data"].get<std::string>())["status"], 500);
}

// A reader that finished the buffer (gave up and maybe retried) owns the
// outcome: the download stops without bytes and leaves the status alone.
TEST_F(DownloadTest, FinishedBufferStopsTheDownloadQuietly) {
  emu_->Fault({{"target", "download"}, {"kind", "throttle"}, {"value", 20000}});
  buf::Zobuf b(1);
  b.Finish();
  attr_.SetDownLoadUrl("");
  base::Status st = client_.Download("/data.bin", fid_, 0, 299999, b, attr_);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(b.Len(), 0u);
  EXPECT_EQ(attr_.GetDownloadStatus(), zoapi::DownloadStatus::kBusy);
}

}  // namespace
