/*
 * Carries one enciphered operation from the request body to its reply. HandleDispatcher parses the
 * envelope, takes a planned fault and calls Run, which checks the envelope, decrypts the
 * parameters and passes them to RunAccount or RunHome. Account operations use the client secret as
 * the AES key; home operations use the first 16 characters of the access token, for the parameters
 * and for the reply alike. Results travel back as an Outcome, and only HandleDispatcher turns one
 * into a response, so the helpers never touch the HTTP reply.
 */
#include "dispatch.h"

#include <httplib.h>

#include <chrono>

#include "cipher.h"
#include "downloads.h"
#include "envelope.h"

namespace emu {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Requests signed further than this from the service's clock are refused as replays.
constexpr int64_t kClockWindowMs = 15 * 60 * 1000;

// Defaults to success with empty data. On success data is normally the sealed Base64 text; on
// refusal it stays empty and why holds the reason for the log and the reply.
struct Outcome {
  std::string code = kOk;
  ojson data = "";
  std::string why;
};

Outcome Refuse(const std::string& code, const std::string& why) { return Outcome{code, "", why}; }

base::Result<std::string> Seal(const Context& ctx, const ojson& record, const std::string& key) {
  return SealParams(record.dump(), key, ctx.iv);
}

// Takes JSON that is already text, so that a long listing need not be built as a tree of values
// first. Sealed does the same for a record that still has to be dumped.
Outcome SealedText(const Context& ctx, const std::string& plain, const std::string& key) {
  auto s = SealParams(plain, key, ctx.iv);
  if (!s) return Refuse(kSystemError, s.error().message());
  return Outcome{kOk, *s, ""};
}

Outcome Sealed(const Context& ctx, const ojson& record, const std::string& key) {
  auto s = Seal(ctx, record, key);
  if (!s) return Refuse(kSystemError, s.error().message());
  return Outcome{kOk, *s, ""};
}

std::vector<std::string> Strings(const json& j) {
  std::vector<std::string> out;
  if (j.is_array()) {
    // The conversion to std::string throws for an element that is not text, so callers first check
    // the member as Member::kTextList.
    for (auto& v : j) out.push_back(v);
  }
  return out;
}

// Keep this list in step with RunAccount. Its last branch, AppLogout, has no test of its own, so a
// name added only here would run as a logout.
bool IsAccountKey(const std::string& key) {
  return key == "AppQueryUserV2" || key == "AppRefreshToken" || key == "AppLogout";
}

// The same holds for RunHome: a name without a branch there falls through to GetZoneInfo.
bool IsHomeKey(const std::string& key) {
  static const char* kKeys[] = {"QueryCloudUsageInfo",   "QueryAllFiles", "CreateDirectory",
                                "RenameFileOrDirectory", "MoveFile",      "DeleteFile",
                                "GetDownloadUrl",        "GetZoneInfo"};
  for (auto* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

std::string Quote(const std::string& s) {
  // Ids, times and most names need no escaping; the rest go through the library.
  for (unsigned char c : s) {
    // The first such byte sends the whole string to the library, which escapes it and adds the
    // quotes itself: a"b becomes "a\"b". Bytes from 0x80 up go there too because dump() checks
    // that they are valid UTF-8 and throws if they are not.
    if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) return json(s).dump();
  }
  return "\"" + s + "\"";
}

// One entry of a listing. Written directly: listings run to 100,000 entries.
void AppendFile(std::string& out, const Entry& e, const std::string& creator) {
  out += "{\"id\":";
  // A listed_id replaces the real id in listings only; the entry itself keeps its id.
  out += Quote(e.listed_id.empty() ? e.id : e.listed_id);
  out += ",\"name\":";
  out += Quote(e.name);
  out += ",\"familyId\":0,\"createTime\":";
  out += Quote(e.create_time);
  out += ",\"creator\":";
  // Already quoted by the caller, once for the whole page, so it must not go through Quote again.
  out += creator;
  out += ",\"type\":";
  out += std::to_string(e.type);
  out += ",\"size\":";
  out += std::to_string(e.size);
  out += ",\"fid\":";
  out += Quote(e.fid);
  out += ",\"thumbUrl\":\"\",\"fileType\":";
  out += Quote(e.file_type);
  out += "}";
}

// "12345678901" becomes "123****8901": three digits, four stars, the last four digits. Text of
// another length is returned unchanged.
std::string MaskedPhone(const std::string& p) {
  return p.size() == 11 ? p.substr(0, 3) + "****" + p.substr(7) : p;
}

// ---- account requests (client-secret key) ----

Outcome RunAccount(Context& ctx, const std::string& key, const json& p) {
  const std::string& secret = ctx.client_secret;
  if (key == "AppQueryUserV2") {
    // The members are checked before they are read because operator[] on a const json object is
    // undefined for a missing name.
    if (auto st = CheckMembers(p, {{"accessToken", Member::kText, true}}); !st) {
      return Refuse(kBadParams, st.error().message());
    }
    // Two lookups, from token to user and from user to account. Both failures answer kBadToken, so
    // the code alone does not show which one failed.
    auto user = ctx.store->UserOfAccess(p["accessToken"]);
    if (!user) return Refuse(kBadToken, "unknown or expired token");
    auto acc = ctx.store->FindAccount(*user);
    if (!acc) return Refuse(kBadToken, "no such account");
    ojson r;
    r["userId"] = acc->user_id;
    r["headUrl"] = "";
    r["userName"] = acc->user_name;
    r["sex"] = "0";
    r["birthday"] = "";
    r["isModify"] = "0";
    r["isHeadModify"] = "0";
    r["isSetPassword"] = "1";
    r["accesstoken"] = "";
    r["refreshtoken"] = "";
    r["ismount"] = 0;
    // The user id is what is sent as the phone number, masked if it has 11 characters.
    r["mp"] = MaskedPhone(acc->user_id);
    r["isUpgrade"] = 0;
    r["version"] = "";
    r["newVersion"] = "";
    r["isAutoUp"] = 0;
    r["taskNum"] = 0;
    return Sealed(ctx, r, secret);
  }
  if (key == "AppRefreshToken") {
    if (auto st = CheckMembers(
            p, {{"clientSecret", Member::kText, true}, {"refreshToken", Member::kText, true}});
        !st) {
      return Refuse(kBadParams, st.error().message());
    }
    // Compared before Refresh is called, so a request with the wrong secret does not reach the
    // stored tokens.
    if (p["clientSecret"] != secret) return Refuse(kBadParams, "wrong client secret");
    auto pair = ctx.store->Refresh(p["refreshToken"]);
    if (!pair) return Refuse(kBadToken, "unknown or expired refresh token");
    // The one reply whose data is a plain object.
    ojson d;
    d["access_token"] = pair->access_token;
    d["refresh_token"] = pair->refresh_token;
    d["expires_in"] = pair->expires_in;
    return Outcome{kOk, d, ""};
  }
  // AppLogout
  if (auto st = CheckMembers(p, {{"accessToken", Member::kText, true}}); !st) {
    return Refuse(kBadParams, st.error().message());
  }
  if (!ctx.store->Logout(p["accessToken"])) return Refuse(kBadToken, "unknown or expired token");
  return Sealed(ctx, ojson::object(), secret);
}

// ---- home requests (access-token key) ----

Outcome RunHome(Context& ctx, const std::string& key, const std::string& user,
                const std::string& aes_key, const json& p) {
  auto bad = [](const std::string& why) { return Refuse(kBadParams, why); };
  // Gives nullopt when the parameters pass and the finished refusal otherwise, so each operation
  // can return it at once. Every member list passed in requires clientId, which is why it can be
  // read right after CheckMembers.
  auto check = [&](std::initializer_list<Member> members) -> std::optional<Outcome> {
    if (auto st = CheckMembers(p, members); !st) return bad(st.error().message());
    if (p["clientId"] != kClientId) return bad("unknown client");
    for (auto* t : {"spaceType", "sourceType", "targetType"}) {
      // Only the personal space exists here.
      if (p.contains(t) && p[t] != "0") return bad(std::string(t) + " not supported");
    }
    for (auto* f : {"familyId", "fromFamilyId"}) {
      // Both "" and 0 stand for no family, since QueryAllFiles declares familyId as a number and
      // other operations declare it as text.
      if (p.contains(f) && !(p[f] == "" || p[f] == 0))
        return bad("family spaces are not supported");
    }
    return std::nullopt;
  };
  // For operations that return only a status: success is a sealed empty object, and any failure of
  // the store is reported as kBadParams with its message.
  auto done = [&](const base::Status& st) {
    return st ? Sealed(ctx, ojson::object(), aes_key) : bad(st.error().message());
  };

  if (key == "QueryCloudUsageInfo") {
    if (auto o = check({{"clientId", Member::kText, true}})) return *o;
    Usage u = ctx.store->UsageOf(user);
    ojson info;
    // The total goes out as text while the used size and the sizes by type go out as numbers.
    info["totalSize"] = std::to_string(u.total_kib);
    info["usedSize"] = u.used_kib;
    info["imageSize"] = u.by_type_kib[1];
    info["videoSize"] = u.by_type_kib[2];
    info["audioSize"] = u.by_type_kib[3];
    info["textSize"] = u.by_type_kib[4];
    // Slots 5, 6 and 0 are added together, so the five sizes sent cover slots 0 to 6.
    info["otherSize"] = u.by_type_kib[5] + u.by_type_kib[6] + u.by_type_kib[0];
    info["vipLevel"] = 0;
    ojson r;
    r["code"] = kOk;
    r["usageInfo"] = info;
    return Sealed(ctx, r, aes_key);
  }
  if (key == "QueryAllFiles") {
    if (auto o = check({{"clientId", Member::kText, true},
                        {"spaceType", Member::kText, true},
                        {"familyId", Member::kInt, false},
                        {"sortRule", Member::kInt, false},
                        {"parentDirectoryId", Member::kText, true},
                        {"psToken", Member::kText, false},
                        {"pageNum", Member::kInt, false},
                        {"pageSize", Member::kInt, false}})) {
      return *o;
    }
    int64_t page = p.value("pageNum", int64_t{1});
    int64_t size = p.value("pageSize", int64_t{100});
    if (page < 1 || size < 1) return bad("pageNum and pageSize count from 1");
    // A larger page size is lowered to the limit without an error, and the offsets below are
    // computed from the lowered value.
    size = std::min<int64_t>(size, 100000);
    auto list = ctx.store->List(user, p["parentDirectoryId"]);
    if (!list) return bad(list.error().message());
    // With 250 entries and a page size of 100, page 3 runs from 200 to 250 and returns 50 entries.
    // Page 4 has both ends held at 250 and returns an empty list, not an error.
    size_t first = static_cast<size_t>(
        std::min<int64_t>((page - 1) * size, static_cast<int64_t>(list->size())));
    size_t last = std::min(list->size(), first + static_cast<size_t>(size));
    std::string out = "{\"files\":[";
    // Room for about 256 bytes an entry, 25,664 for a page of 100, so the string seldom has to
    // grow. It is only an estimate; longer entries still fit.
    out.reserve(256 * (last - first) + 64);
    std::string creator = Quote(user);
    for (size_t i = first; i < last; ++i) {
      if (i > first) out += ',';
      AppendFile(out, (*list)[i], creator);
    }
    out += "],\"systemDirs\":[]}";
    return SealedText(ctx, out, aes_key);
  }
  if (key == "CreateDirectory") {
    if (auto o = check({{"clientId", Member::kText, true},
                        {"spaceType", Member::kText, true},
                        {"familyId", Member::kText, false},
                        {"parentDirectoryId", Member::kText, true},
                        {"directoryName", Member::kText, true},
                        {"psToken", Member::kText, false},
                        {"isCouldRepeat", Member::kText, false}})) {
      return *o;
    }
    auto id = ctx.store->MakeDir(user, p["parentDirectoryId"], p["directoryName"]);
    if (!id) return bad(id.error().message());
    return Sealed(ctx, ojson{{"id", *id}}, aes_key);
  }
  if (key == "RenameFileOrDirectory") {
    if (auto o = check({{"clientId", Member::kText, true},
                        {"spaceType", Member::kText, true},
                        {"familyId", Member::kText, false},
                        {"type", Member::kText, true},
                        {"name", Member::kText, true},
                        {"id", Member::kText, true},
                        {"ps_token", Member::kText, false}})) {
      return *o;
    }
    // The type is sent as text. Once other values are ruled out, comparing with "1" gives the flag
    // that tells Rename whether the id is a file.
    if (p["type"] != "0" && p["type"] != "1") return bad("type is 1 for a file, 0 for a folder");
    return done(ctx.store->Rename(user, p["id"], p["type"] == "1", p["name"]));
  }
  if (key == "MoveFile") {
    if (auto o = check({{"clientId", Member::kText, true},
                        {"sourceType", Member::kText, true},
                        {"targetType", Member::kText, true},
                        {"dirList", Member::kTextList, true},
                        {"fileList", Member::kTextList, true},
                        {"targetDirId", Member::kText, true},
                        {"familyId", Member::kText, true},
                        {"fromFamilyId", Member::kText, true}})) {
      return *o;
    }
    return done(
        ctx.store->Move(user, Strings(p["dirList"]), Strings(p["fileList"]), p["targetDirId"]));
  }
  if (key == "DeleteFile") {
    if (auto o = check({{"clientId", Member::kText, true},
                        {"spaceType", Member::kText, true},
                        {"vipLevel", Member::kText, true},
                        {"dirList", Member::kTextList, true},
                        {"fileList", Member::kTextList, true}})) {
      return *o;
    }
    return done(ctx.store->Delete(user, Strings(p["dirList"]), Strings(p["fileList"])));
  }
  if (key == "GetDownloadUrl") {
    if (auto o = check({{"clientId", Member::kText, true}, {"fidList", Member::kTextList, true}}))
      return *o;
    auto fids = Strings(p["fidList"]);
    // The count is limited before any lookup. Repeated ids count each time and are answered each
    // time.
    if (fids.empty() || fids.size() > 100) return bad("fidList holds 1 to 100 content ids");
    // Content ids the account does not hold are left out of the answer.
    ojson list = ojson::array();
    for (auto& fid : fids) {
      if (!ctx.store->FindByFid(user, fid)) continue;
      ojson d;
      d["fid"] = fid;
      d["downloadUrl"] = DownloadUrl(ctx, user, fid);
      list.push_back(d);
    }
    return Sealed(ctx, list, aes_key);
  }
  // GetZoneInfo
  if (auto o = check({{"clientId", Member::kText, true}, {"appId", Member::kText, true}}))
    return *o;
  if (p["appId"] != kAppId) return bad("unknown app");
  // Returns the gated address, so a client that follows it stays subject to the network mode set
  // on the gate.
  return Sealed(ctx, ojson{{"url", ctx.origin}}, aes_key);
}

// The order matters: the operation must be known before its endpoint, channel and key can be
// chosen, and the envelope checks finish before anything is decrypted. A refusal here leaves the
// operation unrun.
Outcome Run(Context& ctx, Endpoint endpoint, const Envelope& e, const std::string& access_header) {
  bool account = IsAccountKey(e.key);
  if (!account && !IsHomeKey(e.key)) return Refuse(kBadParams, "unknown operation " + e.key);
  // Both sides are booleans, so this catches both mistakes: an account operation sent elsewhere,
  // and a home operation sent to the user endpoint.
  if (account != (endpoint == Endpoint::kUser))
    return Refuse(kBadParams, e.key + " is not served here");
  if (e.sign != HeaderSign(e)) return Refuse(kDecryptFailed, "signature does not match the header");
  const char* want_channel = e.key == "AppLogout" ? kLogoutChannel : kChannel;
  if (e.channel != want_channel) return Refuse(kBadParams, "wrong channel for " + e.key);
  if (!e.version.empty()) return Refuse(kBadParams, "unknown version");
  // The empty case needs its own test, because find_first_not_of finds no wrong character in an
  // empty string.
  if (e.req_seq.empty() || e.req_seq.find_first_not_of("0123456789") != std::string::npos) {
    return Refuse(kBadParams, "reqSeq is a decimal millisecond count");
  }
  int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The window is 900,000 ms either way, ends included. At a clock of 10,000,000, times from
  // 9,100,000 to 10,900,000 pass.
  if (e.res_time < now_ms - kClockWindowMs || e.res_time > now_ms + kClockWindowMs) {
    return Refuse(kBadParams, "resTime too far from the service's clock");
  }

  if (account) {
    // Account requests name the client in the envelope; home requests must not, and carry it
    // inside the encrypted parameters, where RunHome checks it.
    if (!e.has_client_id || e.client_id != kClientId) return Refuse(kBadParams, "unknown client");
    auto plain = OpenParams(e.param, ctx.client_secret, ctx.iv);
    if (!plain) return Refuse(kDecryptFailed, plain.error().message());
    json p = json::parse(*plain, nullptr, false);
    // A wrong key can by chance leave valid padding, so text that is not JSON is reported with the
    // same code as a failed decryption.
    if (p.is_discarded()) return Refuse(kDecryptFailed, "parameters do not decrypt to JSON");
    return RunAccount(ctx, e.key, p);
  }
  if (e.has_client_id) return Refuse(kBadParams, "unexpected member \"clientId\" in the body");
  // The token is looked up before it serves as key material, so an unknown one is answered as a
  // bad token and not as a decryption failure.
  auto user = ctx.store->UserOfAccess(access_header);
  if (!user) return Refuse(kBadToken, "unknown or expired token");
  // AES-128 takes exactly 16 bytes, so the rest of the token has no part in the key.
  std::string aes_key = access_header.substr(0, 16);
  auto plain = OpenParams(e.param, aes_key, ctx.iv);
  if (!plain) return Refuse(kDecryptFailed, plain.error().message());
  json p = json::parse(*plain, nullptr, false);
  if (p.is_discarded()) return Refuse(kDecryptFailed, "parameters do not decrypt to JSON");
  return RunHome(ctx, e.key, *user, aes_key, p);
}

}  // namespace

// Answers one request, with planned faults coming first. A request that does not parse still takes
// a fault, under the name "(malformed)". AnswerBeforeHandling and a kCode fault both end the
// request before Run, so the store is left as it was. A fault that remains is handed to the final
// SendBody, after the operation has already taken effect.
void HandleDispatcher(Context& ctx, Endpoint endpoint, const httplib::Request& req,
                      httplib::Response& res) {
  Refusal refusal;
  auto env = ParseEnvelope(req.body, &refusal);
  std::string target = env ? env->key : "(malformed)";
  auto fault = ctx.faults->Take(target);
  if (AnswerBeforeHandling(fault, res)) return;
  if (fault && fault->kind == Fault::Kind::kCode) {
    SendBody(res, ReplyJson(fault->code, ""), "application/json", std::nullopt);
    return;
  }
  Outcome o = env ? Run(ctx, endpoint, *env, req.get_header_value("Accesstoken"))
                  : Refuse(refusal.code, refusal.why);
  if (o.code != kOk) {
    fprintf(stderr, "zolan-emulator: %s refused %s: %s\n", target.c_str(), o.code.c_str(),
            o.why.c_str());
  }
  // The reason is sent only with a refusal; on success the message is empty.
  SendBody(res, ReplyJson(o.code, o.data, o.code == kOk ? "" : o.why), "application/json", fault);
}

}  // namespace emu
