// The JSON forms of the records: what is written, in which order, what is left
// out; and how replies and stored tasks are read back.
#include <gtest/gtest.h>

#include "base/gofmt.h"
#include "base/json_depth.h"
#include "wire/model.h"

namespace {

using model::Json;

// Pins the exact text the records are written as, and what reading them back accepts, refuses and
// keeps. Small builders fill records with fixed values and leave chosen fields unset, so that a
// comparison of the whole string shows both member order and which empty fields are dropped. The
// reading tests feed in literal JSON and check the fields and error texts, including what survives
// a failed read. Others cover times, the nesting limit, the filter for log output, the reply code
// table and the printed form. No state is shared between tests.
model::ReadDirParams RootListing() {
  model::ReadDirParams p;
  p.ClientId = "2455477614";
  p.SpaceType = "0";
  p.ParentDirectoryId = "0";
  p.PageSize = 100000;
  return p;
}

// VipLevel and DirList are left unset on purpose: the expected text has both, as "" and [], which
// shows they are not dropped when empty.
model::DeleteParams DeleteOne() {
  model::DeleteParams p;
  p.ClientId = "2455477614";
  p.SpaceType = "0";
  p.FileList = {"f1"};
  return p;
}

model::MoveParams MoveOne() {
  model::MoveParams p;
  p.ClientId = "2455477614";
  p.SourceType = p.TargetType = "0";
  p.DirList = {"d1", "d2"};
  p.TargetDirId = "9";
  return p;
}

model::ReNameParams Rename() {
  model::ReNameParams p;
  p.ClientId = "c";
  p.SpaceType = "0";
  p.Type = "1";
  p.Name = "a.txt";
  p.Id = "42";
  p.PsToken = "ps";
  return p;
}

// The time, sequence number, sign and parameter are constants, so the written envelope can be
// compared byte for byte. An empty client_id makes the ordinary body, from which clientId is left
// out.
model::BaseInParams Envelope(std::string client_id) {
  model::BaseInParams in;
  in.header = {"AppLogout", 1700000000000, "1700000000000", "api-user", "", "31e0309559e58a353eb839bd99a5a467"};
  in.body.Param = "JCwGI+CfQ+T0qAFZAs2JLA==";
  in.body.ClientId = std::move(client_id);
  return in;
}

TEST(RecordJson, WrittenForms) {
  // got is computed while the table is being built, so the loop only compares. Any change of
  // member order, escaping or omission shows up as a different string.
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"listing: zero page, sort and family left out", model::Marshal(RootListing()),
       R"({"clientId":"2455477614","spaceType":"0","parentDirectoryId":"0","pageSize":100000})"},
      {"delete: vipLevel always, empty list as []", model::Marshal(DeleteOne()),
       R"({"clientId":"2455477614","spaceType":"0","vipLevel":"","dirList":[],"fileList":["f1"]})"},
      {"move: both family ids always", model::Marshal(MoveOne()),
       R"({"clientId":"2455477614","sourceType":"0","targetType":"0","dirList":["d1","d2"],"fileList":[],"targetDirId":"9","familyId":"","fromFamilyId":""})"},
      {"rename: ps_token spelled with an underscore", model::Marshal(Rename()),
       R"({"clientId":"c","spaceType":"0","type":"1","name":"a.txt","id":"42","ps_token":"ps"})"},
      {"ordinary body: param only", model::Marshal(Envelope("")),
       R"({"header":{"key":"AppLogout","resTime":1700000000000,"reqSeq":"1700000000000","channel":"api-user","version":"","sign":"31e0309559e58a353eb839bd99a5a467"},"body":{"param":"JCwGI+CfQ+T0qAFZAs2JLA=="}})"},
      {"account body: with clientId", model::Marshal(Envelope("2455477614").body),
       R"({"param":"JCwGI+CfQ+T0qAFZAs2JLA==","clientId":"2455477614"})"},
      {"text escaped as the service's encoder does", model::Marshal(model::UploadUrlResp{"a<b>&c\n\"é"}),
       R"({"url":"a\u003cb\u003e\u0026c\n\"é"})"},
      {"reply envelope: DATA kept as given", model::Marshal(model::BaseResp{"200", "", "", {"0000", "", Json::object({{"k", 1}})}}),
       R"({"STATUS":"200","MSG":"","LOGID":"","RSP":{"RSP_CODE":"0000","RSP_DESC":"","DATA":{"k":1}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A record with an enumeration, stored (as a record's status is) by its number.
enum class Light : int64_t { kOff = 0, kRed = 7, kGreen = 9 };
// A field's JSON name is its first entry unless a third one is given, so Was is written as "was".
// kOmitEmpty drops it at zero, while Now is always written. Errors use the part of kTypeName after
// the dot, as in "Lamp.Now".
struct Lamp {
  Light Now = Light::kOff;
  Light Was = Light::kOff;
  static constexpr auto kFields = std::make_tuple(base::Field{"Now", &Lamp::Now},
                                                  base::Field{"Was", &Lamp::Was, "was", base::kOmitEmpty});
  static constexpr const char* kTypeName = "model.Lamp";
};

TEST(RecordJson, AnEnumerationIsStoredAsItsNumber) {
  EXPECT_EQ(model::Marshal(Lamp{Light::kRed, Light::kGreen}), R"({"Now":7,"was":9})");
  EXPECT_EQ(model::Marshal(Lamp{}), R"({"Now":0})");  // the zero value counts as empty

  Lamp back;
  // "now" still finds Now, since names are matched without regard to case. 8 is no enumerator of
  // Light, but the enumeration has a fixed int64_t base, so it can hold the number.
  ASSERT_TRUE(model::Unmarshal(R"({"now":9,"was":8})", back).ok());
  EXPECT_EQ(back.Now, Light::kGreen);
  EXPECT_EQ(static_cast<int64_t>(back.Was), 8);  // a number it does not name is kept
  auto st = model::Unmarshal(R"({"Now":"red"})", back);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field Lamp.Now of type int64");
  // Still the 9 from the earlier read: a value of the wrong type leaves the field as it was.
  EXPECT_EQ(back.Now, Light::kGreen);
  // The printed form uses the member name Was, not the JSON name "was", and shows it even at zero.
  EXPECT_EQ(base::Sprintf("%+v %v", Lamp{Light::kRed, Light::kOff}, Light::kGreen), "{Now:7 Was:0} 9");
}

TEST(RecordJson, RepliesReadWithoutRegardToCase) {
  model::BaseResp r;
  ASSERT_TRUE(model::Unmarshal(R"({"status":"ok","Rsp":{"rsp_code":"1001","RSP_DESC":"x","data":"QUJD","extra":1},"unknown":[1]})", r).ok());
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.Rsp.RspCode, "1001");
  EXPECT_EQ(r.Rsp.RspDesc, "x");
  EXPECT_EQ(r.Rsp.Data, "QUJD");
  EXPECT_EQ(r.Msg, "");  // missing keys keep the empty value

  model::ReadDirResp listing;
  // A null list and members missing from an element are both accepted, so this read succeeds.
  ASSERT_TRUE(model::Unmarshal(
      R"({"files":[{"id":"1","NAME":"a","type":1,"size":12,"createTime":"20230509144333"},{"id":"2","type":0}],"systemDirs":null})",
      listing).ok());
  ASSERT_EQ(listing.Files.size(), 2u);
  EXPECT_EQ(listing.Files[0].Name, "a");
  EXPECT_EQ(listing.Files[0].Size, 12);
  EXPECT_EQ(listing.Files[1].Type, 0);
}

TEST(RecordJson, AMismatchFailsButFillsTheRest) {
  model::File f;
  // The bad member stands between two good ones, so finding Name filled in shows that reading goes
  // on past the mismatch and reports it at the end.
  auto st = model::Unmarshal(R"({"id":"1","size":"12","name":"a"})", f);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "json: cannot unmarshal string into Go struct field File.size of type int64");
  EXPECT_EQ(f.Id, "1");
  EXPECT_EQ(f.Name, "a");
  EXPECT_FALSE(model::Unmarshal("{", f).ok());
}

TEST(RecordJson, AListingReadAsItIsParsedComesOutAsWhenReadWhole) {
  // Each text is one where reading elements during the parse could differ from reading the
  // finished document: null elements, a repeated member, a value that is not a list, a "files"
  // nested under another member, and input that ends early.
  const char* docs[] = {
      R"({"files":[{"id":"1","name":"a","size":3,"type":1},null,{"ID":"2","Name":"b"}],"systemDirs":[{"DirName":"s"}]})",
      R"({"FILES":[{"id":"1"}],"files":[{"id":"2"},{"id":"3"}]})",  // the later member wins
      R"({"systemDirs":null,"files":[]})",
      R"({"files":null})",
      R"({"files":{"id":"1"}})",                        // not a list
      R"({"files":[1,[2],{"size":"12","name":"x"}]})",  // elements that do not fit
      R"({"other":[{"files":[{"id":"9"}]}],"files":[{"id":"1","extra":{"files":[1]}}]})",
      R"([{"id":"1"}])",
      R"({"files":[{"id":"1"})",  // cut short
      "",
  };
  for (const char* doc : docs) {
    model::ReadDirResp whole, listed;
    auto a = model::Unmarshal(doc, whole);
    // The pointer to member names the list whose elements are read during the parse.
    auto b = model::UnmarshalListed(doc, listed, &model::ReadDirResp::Files);
    EXPECT_EQ(a.ok(), b.ok()) << doc;
    if (!a.ok() && !b.ok()) EXPECT_EQ(a.error().message(), b.error().message()) << doc;
    // Compared after failures as well, because whatever was filled in before or after an error
    // must also agree.
    EXPECT_EQ(model::Marshal(whole), model::Marshal(listed)) << doc;
  }
}

TEST(RecordJson, Times) {
  // t is seconds since 1970 in UTC plus nanoseconds. For example 23:59:59.1 at -00:30 is
  // 00:29:59.1 UTC on the next day, 1799 seconds into 1970, and .1 is 100000000 nanoseconds. Zeros
  // at the end of the fraction are not written.
  struct Case {
    const char* text;
    model::Time t;
    const char* written;
  } cases[] = {
      {"0001-01-01T00:00:00Z", {}, "0001-01-01T00:00:00Z"},
      {"2023-05-09T14:43:33.123456789+08:00", {1683614613, 123456789}, "2023-05-09T06:43:33.123456789Z"},
      {"1969-12-31T23:59:59.1-00:30", {1800 - 1, 100000000}, "1970-01-01T00:29:59.1Z"},
      // An offset that crosses the first or last year the form can write is
      // held at the edge, so the time written reads back.
      {"0000-01-01T00:00:00+01:00", {-62167219200, 0}, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.5-01:00", {253402300799, 999999999}, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) {
    auto t = model::ParseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.t) << c.text;
    EXPECT_EQ(model::FormatRfc3339Nano(*t), c.written);
    auto again = model::ParseRfc3339(c.written);
    ASSERT_TRUE(again.ok()) << c.written;
    EXPECT_EQ(*again, *t) << c.written;
  }
  // A time from elsewhere (a listing) is written within the same edges.
  EXPECT_EQ(model::FormatRfc3339Nano({-62167219200 - 1, 0}), "0000-01-01T00:00:00Z");
  // In turn: no text, a space in place of T, no zone, month 13, and a point without digits after
  // it.
  for (const char* bad : {"", "2023-05-09 14:43:33Z", "2023-05-09T14:43:33", "2023-13-09T14:43:33Z",
                          "2023-05-09T14:43:33.Z"})
    EXPECT_FALSE(model::ParseRfc3339(bad).ok()) << bad;
}

TEST(RecordJson, TextNestedTooDeepIsRefused) {
  // Every walk over a parsed value recurses once per level: a small text
  // nested a thousand deep would run the stack out in the copy, dump or filter.
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  const std::string reply = R"({"RSP":{"RSP_CODE":"0000","DATA":)" + deep + "}}";
  auto parsed = model::Parse(reply);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(parsed.error().message(), base::kJsonTooDeep);
  model::BaseResp r;
  EXPECT_FALSE(model::Unmarshal(reply, r).ok());
  // Text that cannot be parsed comes back unchanged instead of being filtered.
  EXPECT_EQ(model::WithoutTokensText(reply), reply);
  // The depth a reply or a stored document really has still reads.
  const std::string fine = R"({"RSP":{"DATA":)" + std::string(60, '[') + std::string(60, ']') + "}}";
  EXPECT_TRUE(model::Unmarshal(fine, r).ok());
}

TEST(RecordJson, TokenMembersLeftOutAtAnyDepth) {
  // Three spellings of token names, with and without an underscore and in different case, placed
  // at the top, inside nested objects and inside a list element.
  Json j = Json::parse(R"({"access_token":"a","RSP":{"DATA":{"refreshToken":"r","expires_in":3}},"list":[{"AccessToken":"x","k":1}]})");
  EXPECT_EQ(model::Dump(model::WithoutTokens(j)), R"({"RSP":{"DATA":{"expires_in":3}},"list":[{"k":1}]})");
}

TEST(RecordJson, LongStringsAreCutForTheLogAtAnyDepth) {
  // The limit is 10 bytes. "abcdefghij" has exactly 10 and stays whole; "0123456789ab" has 12, so
  // its first 10 are kept, followed by the original length. Numbers are not cut. The expected text
  // needs the j delimiter because it contains )" itself.
  Json j = Json::parse(R"({"RSP":{"DATA":"abcdefghij","RSP_CODE":"0000"},"list":["0123456789ab","x"],"n":12345})");
  EXPECT_EQ(model::Dump(model::WithoutTokens(j, 10)),
            R"j({"RSP":{"DATA":"abcdefghij","RSP_CODE":"0000"},"list":["0123456789…(12 bytes)","x"],"n":12345})j");
}

TEST(ReplyCodes, Table) {
  EXPECT_EQ(model::RspMsg("0000"), "成功");
  EXPECT_EQ(model::RspMsg("1001"), "无效的令牌");
  EXPECT_EQ(model::RspMsg("9002"), "解密失败");
  // A code outside the table gives an empty message, which is why a post refused with 8888 fails
  // with no text.
  EXPECT_EQ(model::RspMsg("8888"), "");
  EXPECT_EQ(model::RspCodeMsg().size(), 7u);
}

TEST(RecordText, GoFormsOfARecord) {
  EXPECT_EQ(base::Sprintf("%+v", model::UploadRespFid{"f1"}), "{Fid:f1}");
  // %v prints values without names, separated by spaces. The empty VipLevel therefore shows as two
  // spaces in a row after the 0.
  EXPECT_EQ(base::Sprintf("%v", model::DeleteParams{"c", "0", "", {}, {"a", "b"}}), "{c 0  [] [a b]}");
}

}  // namespace
