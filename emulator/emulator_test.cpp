// The emulator as a client meets it: a real process over TLS, through the test fixture.
#include "support/emulator.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>

#include "login.h"
#include "support/process.h"
#include "wire_test_util.h"

namespace emu::testing {
namespace {

using testsupport::Emulator;

// Xorshift with a fixed seed: each call gives the same bytes, so a failure repeats, and a shorter
// pattern is a prefix of a longer one. The sequence does not repeat over the sizes used here, so a
// block stored at the wrong offset changes the content and its hash.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Gives a null value when no entry has the path, which callers use to check that something is
// gone. Members read from that null are null too, so a comparison with a missing entry fails
// instead of crashing.
json FindPath(const json& tree, const std::string& path) {
  for (auto& e : tree) {
    if (e["path"] == path) return e;
  }
  return json();
}

// The tests share one emulator, so what one stores is still there for the next. They keep apart by
// working in folders of their own (/rt, /paged, /put, /ranges, /up, /faults) and by comparing
// counters with a value read beforehand, not with fixed totals.
class EmulatorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { emu_ = Emulator::Start().release(); }
  static void TearDownTestSuite() {
    delete emu_;
    emu_ = nullptr;
  }
  // Asked for before each test, since some tests expire or log out tokens in the shared emulator.
  void SetUp() override { token_ = emu_->Session()["access_token"]; }
  // A fault that a failed test left unused would otherwise hit a request of the next one.
  void TearDown() override { emu_->ClearFaults(); }

  Wire wire() { return Wire(*emu_); }
  // Unknown content ids are left out of the reply, so for one of those at(0) throws and the test
  // fails here, not later on an empty address.
  std::string DownloadUrl(const std::string& fid) {
    auto r =
        wire().Call("GetDownloadUrl", {{"clientId", "2455477614"}, {"fidList", {fid}}}, token_);
    EXPECT_EQ(r.code, "0000");
    return r.data.at(0).at("downloadUrl");
  }
  httplib::Result Get(const std::string& url, const httplib::Headers& h = {}) {
    return wire().Client()->Get(url.substr(url.find('/', 8)), h);
  }

  static Emulator* emu_;
  std::string token_;
};
Emulator* EmulatorTest::emu_ = nullptr;

// One session is taken through its whole life, and each step needs the one before: the refresh
// spends the first refresh token and yields `next`, which is used for the usage query and then
// logged out. Both kinds of request must refuse it afterwards.
TEST_F(EmulatorTest, AccountKeysRoundTrip) {
  auto session = emu_->Session();
  std::string access = session["access_token"], refresh = session["refresh_token"];

  auto user = wire().Call("AppQueryUserV2", {{"accessToken", access}}, access);
  ASSERT_EQ(user.code, "0000") << user.envelope;
  EXPECT_EQ(user.data["userId"], "13800138000");
  EXPECT_EQ(user.data["userName"], "demo");
  EXPECT_EQ(user.envelope["RSP"]["RSP_DESC"], "成功");

  auto renewed = wire().Call("AppRefreshToken",
                             {{"clientSecret", Wire::secret()}, {"refreshToken", refresh}}, access);
  ASSERT_EQ(renewed.code, "0000") << renewed.envelope;
  ASSERT_TRUE(renewed.data.is_object());  // the plain object, not encrypted
  std::string next = renewed.data["access_token"];
  // The length of a UUID in text form. SignInRedirectsOnlyToLoopback counts on it when it cuts a
  // token out of the redirect.
  EXPECT_EQ(next.size(), 36u);
  EXPECT_GT(renewed.data["expires_in"].get<int64_t>(), 0);
  // A refresh token is good once.
  EXPECT_EQ(wire()
                .Call("AppRefreshToken",
                      {{"clientSecret", Wire::secret()}, {"refreshToken", refresh}}, access)
                .code,
            "1001");

  auto usage = wire().Call("QueryCloudUsageInfo", {{"clientId", "2455477614"}}, next);
  ASSERT_EQ(usage.code, "0000");
  // The JSON types matter here, not the values: the total is a string while the used size is an
  // integer, and making them alike would fail the test.
  EXPECT_TRUE(usage.data["usageInfo"]["totalSize"].is_string());
  EXPECT_TRUE(usage.data["usageInfo"]["usedSize"].is_number_integer());

  EXPECT_EQ(wire().Call("AppLogout", {{"accessToken", next}}, next).code, "0000");
  EXPECT_EQ(wire().Call("AppQueryUserV2", {{"accessToken", next}}, next).code, "1001");
  EXPECT_EQ(wire().Call("QueryCloudUsageInfo", {{"clientId", "2455477614"}}, next).code, "1001");
}

// Follows one folder from creation to deletion. The ids returned by early steps are the input of
// later ones, so the steps cannot be reordered freely.
TEST_F(EmulatorTest, FileKeysRoundTrip) {
  const std::string c = "2455477614";
  auto mk = wire().Call(
      "CreateDirectory",
      {{"clientId", c}, {"spaceType", "0"}, {"parentDirectoryId", "0"}, {"directoryName", "rt"}},
      token_);
  ASSERT_EQ(mk.code, "0000") << mk.envelope;
  std::string dir = mk.data["id"];
  auto sub = wire().Call(
      "CreateDirectory",
      {{"clientId", c}, {"spaceType", "0"}, {"parentDirectoryId", dir}, {"directoryName", "sub"}},
      token_);
  std::string sub_id = sub.data["id"];
  auto put = emu_->PutFile("/rt/a.txt", "alpha");

  auto list = wire().Call(
      "QueryAllFiles",
      {{"clientId", c}, {"spaceType", "0"}, {"parentDirectoryId", dir}, {"pageSize", 100000}},
      token_);
  ASSERT_EQ(list.code, "0000");
  // The entries are read by position: the folder "sub" must come first with type 0 and the file
  // second with type 1.
  ASSERT_EQ(list.data["files"].size(), 2u);
  const json& f = list.data["files"][1];
  EXPECT_EQ(f["name"], "a.txt");
  EXPECT_EQ(f["type"], 1);
  EXPECT_EQ(f["size"], 5);
  EXPECT_EQ(f["fid"], put["fid"]);
  EXPECT_EQ(f["fileType"], "4");
  EXPECT_EQ(f["createTime"].get<std::string>().size(), 14u);
  EXPECT_EQ(list.data["files"][0]["type"], 0);
  EXPECT_TRUE(list.data["systemDirs"].is_array());

  auto rn = wire().Call(
      "RenameFileOrDirectory",
      {{"clientId", c}, {"spaceType", "0"}, {"type", "1"}, {"name", "b.txt"}, {"id", put["id"]}},
      token_);
  EXPECT_EQ(rn.code, "0000");
  auto mv = wire().Call("MoveFile",
                        {{"clientId", c},
                         {"sourceType", "0"},
                         {"targetType", "0"},
                         {"dirList", json::array()},
                         {"fileList", {put["id"]}},
                         {"targetDirId", sub_id},
                         {"familyId", ""},
                         {"fromFamilyId", ""}},
                        token_);
  EXPECT_EQ(mv.code, "0000");
  // One look covers both the rename and the move: the path shows the new name and the new parent,
  // and the unchanged id shows that the entry was moved, not made again.
  auto moved = FindPath(emu_->Tree(), "/rt/sub/b.txt");
  EXPECT_EQ(moved["id"], put["id"]);

  auto dl = wire().Call(
      "GetDownloadUrl",
      {{"clientId", c}, {"fidList", {put["fid"], "ffffffffffffffffffffffffffffffff"}}}, token_);
  ASSERT_EQ(dl.code, "0000");
  ASSERT_EQ(dl.data.size(), 1u);  // unknown content ids are left out
  EXPECT_EQ(dl.data[0]["fid"], put["fid"]);

  auto zone = wire().Call("GetZoneInfo", {{"clientId", c}, {"appId", "10000001"}}, token_);
  ASSERT_EQ(zone.code, "0000");
  // GetZoneInfo gives only the base address. The client appends the upload path itself, and the
  // result must be the address the fixture uploads to.
  EXPECT_EQ(zone.data["url"].get<std::string>() + "/openapi/client/upload2C", emu_->info().upload);

  // Only the top folder is named, so "sub" and the file moved into it must go by recursion.
  auto del = wire().Call("DeleteFile",
                         {{"clientId", c},
                          {"spaceType", "0"},
                          {"vipLevel", ""},
                          {"dirList", {dir}},
                          {"fileList", json::array()}},
                         token_);
  EXPECT_EQ(del.code, "0000");
  EXPECT_TRUE(FindPath(emu_->Tree(), "/rt").is_null());
  // The address was issued before the deletion and its signature still holds, so the answer is 404
  // from the store lookup and not 403.
  EXPECT_EQ(Get(dl.data[0]["downloadUrl"])->status, 404);  // content went with its folder
}

TEST_F(EmulatorTest, ListingHonoursPageSize) {
  json items = json::array();
  for (int i = 0; i < 25; ++i)
    items.push_back({{"path", "/paged/f" + std::to_string(i)}, {"content", "x"}});
  emu_->Call("POST", "/_emu/files", items.dump());
  std::string dir = FindPath(emu_->Tree(), "/paged")["id"];
  // Pages count from 1. With 25 files and a size of 10, the pages hold 10, 10 and 5 entries.
  auto page = [&](int num, int size) {
    return wire()
        .Call("QueryAllFiles",
              {{"clientId", "2455477614"},
               {"spaceType", "0"},
               {"parentDirectoryId", dir},
               {"pageNum", num},
               {"pageSize", size}},
              token_)
        .data["files"];
  };
  EXPECT_EQ(page(1, 10).size(), 10u);
  EXPECT_EQ(page(3, 10).size(), 5u);
  // Page 3 starts at position 20 counted from 0, which is f20 in the order of creation. Sorted as
  // plain text (f0, f1, f10 and so on) that position would hold f5.
  EXPECT_EQ(page(3, 10)[0]["name"], "f20");
  EXPECT_EQ(page(1, 100000).size(), 25u);
}

// A seeded file holds the body's bytes whatever type it is sent as; form bodies
// over 8 KB were refused, and a form body's bytes are not parameters.
TEST_F(EmulatorTest, PutFileTakesTheBodyWhateverItsType) {
  // The tail looks like form fields, with a second path and a broken escape. A server that parsed
  // the body as a form could take "/elsewhere" as the target or choke on "%zz". The 20000 bytes in
  // front put the body well over 8 KB.
  const std::string content = Pattern(20000) + "&path=/elsewhere&x=%zz";
  struct Case {
    const char* type;  // null: a multipart form with the content as its one part
    const char* path;
  };
  for (const Case& c : {Case{"application/x-www-form-urlencoded", "/put/form.bin"},
                        Case{"text/plain", "/put/text.bin"},
                        Case{"application/octet-stream", "/put/octet.bin"},
                        Case{nullptr, "/put/multipart.bin"}}) {
    std::string target = "/_emu/files?path=" + httplib::detail::encode_query_param(c.path);
    auto cli = wire().Client();
    // In the multipart case the file must hold just the part's content. Boundaries or part headers
    // stored with it would change the size and the hash checked below.
    auto r = c.type ? cli->Put(target, content, c.type)
                    : cli->Put(target, httplib::MultipartFormDataItems{
                                           {"file", content, "x.bin", "application/octet-stream"}});
    ASSERT_TRUE(r) << c.path;
    ASSERT_EQ(r->status, 200) << c.path << " " << r->body;
    json e = FindPath(emu_->Tree(), c.path);
    EXPECT_EQ(e["size"], content.size()) << c.path;
    EXPECT_EQ(e["sha256"], testsupport::Sha256Hex(content)) << c.path;
  }
  EXPECT_TRUE(FindPath(emu_->Tree(), "/elsewhere").is_null());

  // One folder's part of the tree: the folder and what is below it, no namesake.
  emu_->PutFile("/putter.bin", "x");
  // "/putter.bin" starts with the same letters as "/put", so a filter on the bare prefix would let
  // it in.
  std::vector<std::string> under;
  for (const auto& e : emu_->Call("GET", "/_emu/tree?under=/put", "")) under.push_back(e["path"]);
  // Sorted because the check is about which paths come back, not their order.
  std::sort(under.begin(), under.end());
  EXPECT_EQ(under, (std::vector<std::string>{"/put", "/put/form.bin", "/put/multipart.bin", "/put/octet.bin",
                                             "/put/text.bin"}));
}

// Each case spoils one thing of an otherwise correct QueryAllFiles request.
TEST_F(EmulatorTest, RefusesWhatTheServiceWouldRefuse) {
  const json good{{"clientId", "2455477614"},
                  {"spaceType", "0"},
                  {"parentDirectoryId", "0"},
                  {"pageSize", 100000}};
  struct Case {
    const char* name;
    // May change the finished envelope, the plain parameters or the token. Changed parameters are
    // sealed again by the loop below, while a changed envelope is sent as it stands.
    std::function<void(json& env, json& params, std::string& token)> spoil;
    const char* code;
  };
  const Case cases[] = {
      {"wrong signature",
       [](json& e, json&, std::string&) { e["header"]["sign"] = Md5Hex("other"); }, "9002"},
      {"signature over another channel",
       [](json& e, json&, std::string&) { e["header"]["channel"] = "api-user"; }, "9002"},
      {"param not Base64", [](json& e, json&, std::string&) { e["body"]["param"] = "not base64!"; },
       "9002"},
      {"param under the client secret",
       [](json& e, json& p, std::string&) {
         // The text is properly sealed, only with the key that belongs to account requests. What
         // gets refused is the choice of key, not the format.
         e["body"]["param"] = *SealParams(p.dump(), Wire::secret(), Wire::iv());
       },
       "9002"},
      {"unknown token",
       [](json&, json&, std::string& t) { t = "00000000-0000-4000-8000-000000000000"; }, "1001"},
      {"no token", [](json&, json&, std::string& t) { t = ""; }, "1001"},
      {"misspelled member",
       [](json&, json& p, std::string&) {
         // Differs only in the case of the last letter, so member names must be matched exactly.
         p["parentDirectoryID"] = p["parentDirectoryId"];
         p.erase("parentDirectoryId");
       },
       "1000"},
      {"missing member", [](json&, json& p, std::string&) { p.erase("clientId"); }, "1000"},
      {"member of the wrong type", [](json&, json& p, std::string&) { p["pageSize"] = "100000"; },
       "1000"},
      {"unknown folder", [](json&, json& p, std::string&) { p["parentDirectoryId"] = "999999999"; },
       "1000"},
      {"wrong client id", [](json&, json& p, std::string&) { p["clientId"] = "1"; }, "1000"},
      {"clientId in an ordinary body",
       [](json& e, json&, std::string&) { e["body"]["clientId"] = "2455477614"; }, "1000"},
      {"unknown header member", [](json& e, json&, std::string&) { e["header"]["extra"] = ""; },
       "1000"},
      {"stale time stamp",
       [](json& e, json&, std::string&) {
         // An hour back, in milliseconds. The signature is computed again over the old time, so it
         // is valid and the age alone is at fault. With the old signature kept, the answer would
         // be 9002 and the age check would go untested.
         int64_t t = NowMs() - 3600 * 1000;
         e["header"]["resTime"] = t;
         e["header"]["reqSeq"] = std::to_string(t);
         e["header"]["sign"] =
             Md5Hex("QueryAllFiles" + std::to_string(t) + std::to_string(t) + "cloud_win");
       },
       "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json params = good;
    std::string token = token_;
    // Built with the good token before the case spoils anything, so a changed token reaches only
    // the Post below.
    json env = wire().Envelope("QueryAllFiles", params, token);
    c.spoil(env, params, token);
    // Sealed again only when the parameters changed. Doing it every time would overwrite the cases
    // that spoil "param" itself. The key is the first 16 characters of the access token.
    if (params != good)
      env["body"]["param"] = *SealParams(params.dump(), token_.substr(0, 16), Wire::iv());
    auto r = wire().Post("QueryAllFiles", env, token);
    // A refusal is still HTTP 200: the reason is in the envelope's code, and DATA is an empty
    // string, not an object or null.
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.code, c.code) << r.envelope;
    EXPECT_EQ(r.envelope["RSP"]["DATA"], "");
  }
  // An account request on the home dispatcher, and an unknown key.
  auto env = wire().Envelope("AppQueryUserV2", {{"accessToken", token_}}, token_);
  // Posted to the path directly, because the point is a well-formed request at the wrong
  // dispatcher. It gets the same 1000 as a key that does not exist.
  auto r =
      Wire(*emu_).Client()->Post("/zohome/dispatcher", {{"Accesstoken", token_}}, env.dump(), "");
  EXPECT_EQ(json::parse(r->body)["RSP"]["RSP_CODE"], "1000");
  EXPECT_EQ(wire().Call("NoSuchKey", json::object(), token_).code, "1000");
}

TEST_F(EmulatorTest, ExpiredTokensAnswer1001ButStillRefresh) {
  auto session = emu_->Session();
  std::string t = session["access_token"];
  // The session is taken first, so its access token is among those that expire. Its refresh token
  // has to survive this.
  emu_->Expire();
  EXPECT_EQ(wire().Call("QueryCloudUsageInfo", {{"clientId", "2455477614"}}, t).code, "1001");
  EXPECT_EQ(wire().Call("AppQueryUserV2", {{"accessToken", t}}, t).code, "1001");
  // The refresh request itself carries the expired access token. If that were refused like the
  // calls above, a client could recover only by signing in again.
  auto renewed = wire().Call(
      "AppRefreshToken",
      {{"clientSecret", Wire::secret()}, {"refreshToken", session["refresh_token"]}}, t);
  ASSERT_EQ(renewed.code, "0000");
  EXPECT_EQ(
      wire()
          .Call("QueryCloudUsageInfo", {{"clientId", "2455477614"}}, renewed.data["access_token"])
          .code,
      "0000");
}

TEST_F(EmulatorTest, RangesAnswerExactlyThoseBytes) {
  // More than the 256 KB the download provider sends at a time, so the whole reply needs at least
  // two reads: 262144 bytes, then 37856. A wrong offset in the second would show.
  const std::string content = Pattern(300000);
  std::string url = DownloadUrl(emu_->PutFile("/ranges/blob.bin", content)["fid"]);
  struct Case {
    const char* range;
    int status;
    std::string body;
  };
  // Both ends of a range are inclusive: 123456-223455 is 100000 bytes. Offset 300000 is the first
  // one past the end, so it cannot be satisfied, while an end that lies too far is pulled back to
  // 299999.
  const Case cases[] = {
      {"", 200, content},
      {"bytes=0-0", 206, content.substr(0, 1)},
      {"bytes=1000-4194303", 206, content.substr(1000)},  // past the end: up to the end
      {"bytes=299990-", 206, content.substr(299990)},
      {"bytes=-7", 206, content.substr(content.size() - 7)},
      {"bytes=123456-223455", 206, content.substr(123456, 100000)},
      {"bytes=300000-", 416, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    httplib::Headers h;
    // The empty string stands for no Range header at all, which must give 200 and not 206.
    if (*c.range) h.emplace("Range", c.range);
    auto r = Get(url, h);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A 416 carries a short message, so its body is not compared. The plain bool check prints a
    // size on failure instead of 300000 binary bytes.
    if (c.status != 416) EXPECT_TRUE(r->body == c.body) << r->body.size();
  }
  auto tampered = url;
  // The address ends with the hex signature. The last digit is swapped for another valid one, so
  // only the value is wrong, not the form.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_EQ(Get(tampered)->status, 403);
}

// One part of an upload as a client sends it.
httplib::MultipartFormDataItems Part(const std::string& token, const std::string& uid,
                                     const std::string& dir, const std::string& name,
                                     const std::string& whole, int index,
                                     const std::string& bytes) {
  // Used to round the number of parts up: for 8388608 + 4321 bytes, (8392929 + 8388607) / 8388608
  // gives 2.
  const int64_t part = 8 * 1024 * 1024;
  json info{{"spaceType", "0"}, {"directoryId", dir},
            {"fileType", "5"},  {"batchNo", "1700000000000000000"},
            {"fileName", name}, {"fileSize", std::to_string(whole.size())}};
  // The order matters to the caller, which spoils items by position: 0 is the content, 2 the part
  // index, 5 the access token and 9 the sealed file info.
  return {
      {"file", bytes, name, "application/octet-stream"},
      {"partSize", std::to_string(bytes.size()), "", ""},
      {"partIndex", std::to_string(index), "", ""},
      {"channel", "cloud_win", "", ""},
      {"uniqueId", uid, "", ""},
      {"accessToken", token, "", ""},
      {"fileName", name, "", ""},
      {"fileSize", std::to_string(whole.size()), "", ""},
      {"totalPart", std::to_string((static_cast<int64_t>(whole.size()) + part - 1) / part), "", ""},
      {"fileInfo", *SealParams(info.dump(), token.substr(0, 16), Wire::iv()), "", ""},
  };
}

TEST_F(EmulatorTest, MultiPartUploadAssemblesByteForByte) {
  const size_t part = 8 * 1024 * 1024;
  // One full part and a short one, so both a part of the full size and a smaller last part are
  // covered.
  const std::string whole = Pattern(part + 4321);
  std::string dir = emu_->MakeDir("/up")["id"];
  auto cli = wire().Client();
  // Both parts carry this id, which marks them as pieces of one upload.
  const std::string uid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  auto post = [&](httplib::MultipartFormDataItems items) {
    return cli->Post("/openapi/client/upload2C", items);
  };
  auto p1 = Part(token_, uid, dir, "big.bin", whole, 1, whole.substr(0, part));
  auto p2 = Part(token_, uid, dir, "big.bin", whole, 2, whole.substr(part));

  // Refusals first: none of them may leave a trace.
  auto larger = p2;
  // Only the content grows: 4322 bytes are sent while partSize still says 4321.
  larger[0].content += "!";
  EXPECT_EQ(post(larger)->status, 413);
  auto bad_token = p2;
  bad_token[5].content = "00000000-0000-4000-8000-000000000000";
  EXPECT_EQ(post(bad_token)->status, 401);
  auto out_of_range = p2;
  // Part indexes run from 1 to totalPart, which is 2 here.
  out_of_range[2].content = "3";
  EXPECT_EQ(post(out_of_range)->status, 400);
  auto bad_info = p2;
  // Sealed with the right key, so it can be opened, but all members except the name are missing.
  bad_info[9].content = *SealParams("{\"fileName\":\"big.bin\"}", token_.substr(0, 16), Wire::iv());
  EXPECT_EQ(post(bad_info)->status, 400);

  // The second part first: parts are placed by index.
  auto r2 = post(p2);
  ASSERT_EQ(r2->status, 200);
  // The content id stays empty until the last missing part has arrived. Here that is part 1, whose
  // answer carries the real id.
  EXPECT_EQ(json::parse(r2->body)["data"]["fid"], "");
  auto r1 = post(p1);
  ASSERT_EQ(r1->status, 200);
  json done = json::parse(r1->body);
  EXPECT_EQ(done["code"], "0000");
  EXPECT_EQ(done["msg"], "");
  std::string fid = done["data"]["fid"];
  ASSERT_FALSE(fid.empty());
  // A repeated part of a finished upload gets the same answer.
  EXPECT_EQ(json::parse(post(p1)->body)["data"]["fid"], fid);

  auto e = FindPath(emu_->Tree(), "/up/big.bin");
  EXPECT_EQ(e["fid"], fid);
  EXPECT_EQ(e["size"], whole.size());
  EXPECT_EQ(e["sha256"], Sha256Hex(whole));
  // Sixteen bytes across the seam at 8388608, eight from each part, so a gap or overlap between
  // the parts would show.
  auto back = Get(DownloadUrl(fid), {{"Range", "bytes=8388600-8388615"}});
  EXPECT_EQ(back->body, whole.substr(8388600, 16));
}

TEST_F(EmulatorTest, FaultsOfEachKind) {
  const json list{{"clientId", "2455477614"},
                  {"spaceType", "0"},
                  {"parentDirectoryId", "0"},
                  {"pageSize", 100000}};
  // Read beforehand because other tests on the shared emulator also list files.
  auto before = emu_->Requests().value("QueryAllFiles", 0);

  // A count of 2 covers exactly the next two requests, and the third must be answered normally.
  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "status"}, {"value", 502}, {"count", 2}});
  EXPECT_EQ(wire().Call("QueryAllFiles", list, token_).status, 502);
  EXPECT_EQ(wire().Call("QueryAllFiles", list, token_).status, 502);
  EXPECT_EQ(wire().Call("QueryAllFiles", list, token_).code, "0000");

  emu_->Fault({{"target", "QueryAllFiles"}, {"kind", "code"}, {"value", "9999"}});
  auto coded = wire().Call("QueryAllFiles", list, token_);
  EXPECT_EQ(coded.code, "9999");
  EXPECT_EQ(coded.envelope["RSP"]["RSP_DESC"], "系统异常");
  // Two answers of 502, one good one and one with 9999 make four: requests that meet a fault are
  // counted too.
  EXPECT_EQ(emu_->Requests()["QueryAllFiles"], before + 4);

  emu_->Fault({{"target", "GetZoneInfo"}, {"kind", "delay"}, {"value", 300}});
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(
      wire().Call("GetZoneInfo", {{"clientId", "2455477614"}, {"appId", "10000001"}}, token_).code,
      "0000");
  // Only a lower bound, since an upper one would depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));

  // A held request is counted, then answers only once released.
  emu_->Fault({{"target", "GetZoneInfo"}, {"kind", "hold"}});
  const int64_t zones = emu_->Requests().value("GetZoneInfo", 0);
  // Atomic because the main thread reads it while the other may be writing. heldCode needs no such
  // care, as it is read only after the join.
  std::atomic<bool> answered{false};
  std::string heldCode;
  std::thread held([&] {
    heldCode = wire().Call("GetZoneInfo", {{"clientId", "2455477614"}, {"appId", "10000001"}}, token_).code;
    answered = true;
  });
  // Waits until the request has been counted. Without this the next check could pass merely
  // because the thread had not sent anything yet. It is EXPECT and not ASSERT so that a failure
  // still reaches the release and the join: destroying a running std::thread ends the program.
  EXPECT_TRUE(testsupport::Eventually([&] { return emu_->Requests().value("GetZoneInfo", 0) == zones + 1; }));
  EXPECT_FALSE(answered);
  // Has to come before the join, which would otherwise wait for an answer that is being held back.
  emu_->Release();
  held.join();
  EXPECT_EQ(heldCode, "0000");

  const std::string content = Pattern(200000);
  std::string url = DownloadUrl(emu_->PutFile("/faults/f.bin", content)["fid"]);
  emu_->Fault({{"target", "download"}, {"kind", "cut"}, {"value", 1000}});
  std::string got;
  // The bytes are gathered by a receiver because a failed result has no response to read them
  // from. With a cut at 1000 the provider sends 1000 bytes, then gives up on its next call.
  auto cut = wire().Client()->Get(url.substr(url.find('/', 8)), [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(cut);  // the connection closed mid-body
  EXPECT_EQ(got, content.substr(0, 1000));

  emu_->Fault({{"target", "download"}, {"kind", "throttle"}, {"value", 100000}});
  t0 = std::chrono::steady_clock::now();
  // 50000 bytes at 100000 a second take about half a second. The bound of 400 ms leaves some
  // slack.
  auto slow = Get(url, {{"Range", "bytes=0-49999"}});
  EXPECT_EQ(slow->body, content.substr(0, 50000));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

  // An upload's bytes arrive as multipart parts: the throttle counts them too.
  emu_->Fault({{"target", "upload"}, {"kind", "throttle"}, {"value", 100000}});
  t0 = std::chrono::steady_clock::now();
  // The answer is not looked at: the form lacks the other fields of an upload, and only the time
  // its bytes take matters.
  wire().Client()->Post("/openapi/client/upload2C",
                        httplib::MultipartFormDataItems{{"file", std::string(50000, 'x'), "f.bin", ""}});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(400));

  emu_->Fault({{"target", "upload"}, {"kind", "status"}, {"value", 500}});
  EXPECT_EQ(
      wire()
          .Client()
          ->Post("/openapi/client/upload2C", httplib::MultipartFormDataItems{{"x", "y", "", ""}})
          ->status,
      500);

  // A wrong kind is an error when the fault is set, so a misspelling cannot pass as a fault that
  // never fires.
  EXPECT_THROW(emu_->Fault({{"target", "download"}, {"kind", "sideways"}, {"value", 1}}),
               std::runtime_error);
}

TEST_F(EmulatorTest, CollectorKeepsEveryForm) {
  const auto& url = emu_->info().collector;
  ASSERT_EQ(url.rfind("https://", 0), 0u) << url;
  // The collector's address ends in a slash, which is dropped because httplib::Client takes only
  // scheme, host and port.
  httplib::Client col(url.substr(0, url.size() - 1));
  col.set_ca_cert_path(emu_->info().ca.c_str());
  auto before = emu_->Collector().size();
  // Covers what form decoding must get right: a plus sign as a space, escaped JSON, an empty value
  // that is kept, and UTF-8 text.
  const std::string form =
      "apiUrl=post+data&data=%7B%22a%22%3A1%7D&phoneNum=&userName=%E6%BC%94%E7%A4%BA";
  // The extra parameter after the media type must not keep the body from being read as a form.
  ASSERT_EQ(col.Post("/", form, "application/x-www-form-urlencoded; param=value")->status, 200);
  emu_->Fault({{"target", "collector"}, {"kind", "status"}, {"value", 503}});
  EXPECT_EQ(col.Post("/", "apiUrl=x", "application/x-www-form-urlencoded")->status, 503);
  auto forms = emu_->Collector();
  // One more, not two: the form answered with 503 by the fault is not kept.
  ASSERT_EQ(forms.size(), before + 1);
  EXPECT_EQ(
      forms.back(),
      (json{
          {"apiUrl", "post data"}, {"data", "{\"a\":1}"}, {"phoneNum", ""}, {"userName", "演示"}}));
}

TEST_F(EmulatorTest, SignInRedirectsOnlyToLoopback) {
  auto cli = wire().Client();
  auto page = cli->Get("/login?redirect=" +
                       httplib::detail::encode_query_param("http://127.0.0.1:8080/#/home"));
  ASSERT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("13800138000"), std::string::npos);
  EXPECT_EQ(cli->Get("/login?redirect=https%3A%2F%2Fevil.example%2F")->status, 400);

  httplib::Params form{{"phone", "13800138000"},
                       {"password", "demo1234"},
                       {"redirect", "http://127.0.0.1:8080/x#old"}};
  auto signed_in = cli->Post("/login", form);
  ASSERT_EQ(signed_in->status, 302);
  std::string loc = signed_in->get_header_value("Location");
  // The fragment "#old" must be replaced, not extended: the tokens follow the path directly in a
  // fragment of their own.
  ASSERT_EQ(loc.rfind("http://127.0.0.1:8080/x#accessToken=", 0), 0u) << loc;
  // Takes the 36 characters after the first equals sign, which is the one of accessToken since the
  // address before it has none.
  std::string token = loc.substr(loc.find('=') + 1, 36);
  EXPECT_NE(loc.find("&refreshToken="), std::string::npos);
  EXPECT_NE(loc.find("&expires="), std::string::npos);
  EXPECT_EQ(wire().Call("AppQueryUserV2", {{"accessToken", token}}, token).code, "0000");

  // The client's state goes through the page's form and comes back with the tokens.
  auto with_state = cli->Get("/login?redirect=http%3A%2F%2F127.0.0.1%3A8080%2Fmain&state=s%261%22");
  // The state arrives as s&1" once the query is decoded. It must be escaped again for the HTML
  // attribute, or the quote would end the value early.
  EXPECT_NE(with_state->body.find("name=\"state\" value=\"s&amp;1&quot;\""), std::string::npos)
      << with_state->body;
  for (const auto& [state, sent_back] : std::vector<std::pair<std::string, std::string>>{
           {"", ""}, {"9f3a", "&state=9f3a"}}) {
    // Params is a multimap, so emplace alone would add a second state next to the one from the
    // round before.
    form.erase("state");
    form.emplace("state", state);
    std::string back = cli->Post("/login", form)->get_header_value("Location");
    // When there is no state, find gives npos. It is capped at the string's length, so substr
    // returns an empty tail instead of throwing.
    std::string tail = back.substr(std::min(back.size(), back.find("&state=")));
    EXPECT_EQ(tail, sent_back) << back;
  }
  // The redirect is a valid one, so the password alone causes the 401.
  EXPECT_EQ(cli->Post("/login", httplib::Params{{"phone", "13800138000"},
                                                {"password", "nope"},
                                                {"redirect", "http://localhost/"}})
                ->status,
            401);
}

TEST(LoopbackUrl, AcceptsOnlyLoopbackHosts) {
  // The port, path, query and fragment are all optional, and the IPv6 address stands in brackets.
  for (const char* ok : {"http://127.0.0.1:5000/", "http://localhost/a?b#c", "https://[::1]:8443",
                         "http://127.0.0.1"}) {
    EXPECT_TRUE(IsLoopbackUrl(ok)) << ok;
  }
  // Most of these contain a loopback name in the wrong place: as the start of a longer host, as
  // the user part before an @, or in the query. The others have a wrong or missing scheme, or a
  // port that is not a number.
  for (const char* bad :
       {"http://127.0.0.1.evil.com/", "http://127.0.0.1@evil.com/", "https://evil.com/?127.0.0.1",
        "javascript:alert(1)", "//127.0.0.1/", "http://localhost:80x/", "ftp://127.0.0.1/"}) {
    EXPECT_FALSE(IsLoopbackUrl(bad)) << bad;
  }
}

TEST(EmulatorRestart, KeepsTreeTokensAndContents) {
  // An emulator of its own, so that the restart and the network switch do not disturb the tests
  // that share one.
  auto emu = Emulator::Start();
  std::string token = emu->Session()["access_token"];
  auto put = emu->PutFile("/keep/me.txt", "kept");
  // An empty folder has no file whose path would imply it, so it survives only if folders are kept
  // in their own right.
  emu->MakeDir("/keep/empty");
  auto tree = emu->Tree();
  emu->SetNetwork("refuse");  // a restart comes back up, on the same ports
  emu->Restart();
  EXPECT_EQ(emu->Tree(), tree);
  Wire w(*emu);
  // Uses the token from before the restart, without signing in again.
  auto list = w.Call("QueryAllFiles",
                     {{"clientId", "2455477614"},
                      {"spaceType", "0"},
                      {"parentDirectoryId", "0"},
                      {"pageSize", 100}},
                     token);
  ASSERT_EQ(list.code, "0000");
  auto dl =
      w.Call("GetDownloadUrl", {{"clientId", "2455477614"}, {"fidList", {put["fid"]}}}, token);
  std::string url = dl.data[0]["downloadUrl"];
  EXPECT_EQ(w.Client()->Get(url.substr(url.find('/', 8)))->body, "kept");
  // New ids do not collide with the ones from before.
  EXPECT_NE(emu->MakeDir("/after")["id"], put["id"]);
}

// A plain TCP connection to 127.0.0.1:port.
int Connect(int port) {
  // Plain TCP without a TLS handshake is enough to see how an open connection is treated. The
  // caller owns the descriptor and must close it; -1 means the connection failed.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

TEST(EmulatorNetwork, CutsOffTheServiceAddressButNeverTheControl) {
  auto emu = Emulator::Start();
  const std::string service = emu->info().service;
  // The digits after the last colon of the service address, which has no trailing slash.
  const int port = std::stoi(service.substr(service.rfind(':') + 1));
  // What the emulator hands out goes through the gated address too.
  std::string token = emu->Session()["access_token"];
  auto dl = Wire(*emu).Call(
      "GetDownloadUrl",
      {{"clientId", "2455477614"}, {"fidList", {emu->PutFile("/n.txt", "n")["fid"]}}}, token);
  // rfind with position 0 looks only at the start, so this asks whether the address begins with
  // the service address.
  EXPECT_EQ(dl.data.at(0)["downloadUrl"].get<std::string>().rfind(service + "/download/", 0), 0u);

  using std::chrono::milliseconds;
  struct Case {
    std::string mode;
    httplib::Error fresh;  // a new request with 1 s time limits
    milliseconds at_least, under;
    int open_errno;  // a connection open from before the switch, read with a 1 s limit
  };
  // "refuse" fails a new connection at once and resets an open one. "blackhole" lets TCP connect
  // but never answers, so the TLS handshake runs into the 1 s limit and a read on the open
  // connection times out with EAGAIN. The lower bound of 900 ms tells that silence from a quick
  // refusal.
  for (const Case& c :
       {Case{"refuse", httplib::Error::Connection, milliseconds(0), milliseconds(500), ECONNRESET},
        Case{"blackhole", httplib::Error::SSLConnection, milliseconds(900), milliseconds(5000),
             EAGAIN}}) {
    SCOPED_TRACE(c.mode);
    // Opened while the network is still up, to see what the switch does to a connection that
    // already exists.
    int open = Connect(port);
    ASSERT_GE(open, 0);
    emu->SetNetwork(c.mode);
    // Must still be answered while the service address is cut off: without the control there would
    // be no way back to "up".
    EXPECT_EQ(emu->Call("GET", "/_emu/network", "")["mode"], c.mode);

    auto cli = Wire(*emu).Client();
    cli->set_connection_timeout(1);
    cli->set_read_timeout(1);
    cli->set_write_timeout(1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = cli->Get("/_emu/network");
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error(), c.fresh) << httplib::to_string(r.error());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.under);

    // Without a limit the read would hang for good in the blackhole case, where nothing ever
    // arrives.
    timeval limit{1, 0};
    setsockopt(open, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    const ssize_t got = recv(open, &byte, 1, 0);
    // Saved at once, because later calls, even those inside the test macros, may change errno.
    const int err = errno;
    EXPECT_EQ(got, -1);
    EXPECT_EQ(err, c.open_errno);
    close(open);

    // Needed for the next round too, whose first Connect expects a working address.
    emu->SetNetwork("up");
    auto back = Wire(*emu).Client()->Get("/_emu/network");
    ASSERT_TRUE(back);
    EXPECT_EQ(json::parse(back->body)["mode"], "up");
  }
  EXPECT_THROW(emu->SetNetwork("down"), std::runtime_error);
}

}  // namespace
}  // namespace emu::testing
