/*
 * Turns a request body into an Envelope and builds the JSON text of a reply. ParseEnvelope checks
 * the outer form, runs CheckMembers on header and body, and only then copies the members out, so
 * the copies rely on types already checked. HeaderSign computes a digest from the copied fields;
 * nothing here compares it with the sign received.
 */
#include "envelope.h"

#include <cctype>
#include <map>

#include "cipher.h"

namespace emu {

using json = nlohmann::json;

std::string CodeMessage(const std::string& code) {
  static const std::map<std::string, std::string> kMessages = {
      {"0000", "成功"},         {"1000", "请求参数错误"},
      {"1001", "无效的令牌"},   {"7001", "手机号码格式错误"},
      {"9001", "无法获取密钥"}, {"9002", "解密失败"},
      {"9999", "系统异常"}};
  auto it = kMessages.find(code);
  return it == kMessages.end() ? "" : it->second;
}

base::Status CheckMembers(const json& record, std::initializer_list<Member> members) {
  if (!record.is_object()) return base::Error("parameters are not an object");
  for (auto& [name, value] : record.items()) {
    const Member* m = nullptr;
    for (auto& cand : members) {
      if (name == cand.name) m = &cand;
    }
    // An unlisted name is an error, so a misspelt optional member is reported instead of ignored.
    if (!m) return base::Error("unknown member \"" + name + "\"");
    bool ok = false;
    switch (m->type) {
      case Member::kText:
        ok = value.is_string();
        break;
      case Member::kInt:
        ok = value.is_number_integer();
        break;
      case Member::kTextList:
        // Null and an empty array both pass; one element that is not a string fails the whole
        // list.
        ok = value.is_null() || value.is_array();
        if (value.is_array()) {
          for (auto& v : value) ok = ok && v.is_string();
        }
        break;
    }
    if (!ok) return base::Error("member \"" + name + "\" has the wrong type");
  }
  // The loop above sees only members that are present, so absent required ones need this second
  // pass.
  for (auto& m : members) {
    if (m.required && !record.contains(m.name))
      return base::Error(std::string("member \"") + m.name + "\" missing");
  }
  return base::Ok();
}

base::Result<Envelope> ParseEnvelope(const std::string& body, Refusal* refusal) {
  // Fills *refusal and returns an error with the same text, so refusal must not be null; on
  // success it is left untouched.
  auto refuse = [&](std::string why) -> base::Result<Envelope> {
    *refusal = Refusal{kBadParams, why};
    return base::Error(why);
  };
  // With exceptions turned off, malformed text gives a discarded value instead of a throw.
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded()) return refuse("the request is not JSON");
  if (!j.is_object() || j.size() != 2 || !j.contains("header") || !j.contains("body")) {
    return refuse("the request holds exactly \"header\" and \"body\"");
  }
  const json& h = j["header"];
  if (auto st = CheckMembers(h, {{"key", Member::kText, true},
                                 {"resTime", Member::kInt, true},
                                 {"reqSeq", Member::kText, true},
                                 {"channel", Member::kText, true},
                                 {"version", Member::kText, true},
                                 {"sign", Member::kText, true}});
      !st) {
    return refuse("header: " + st.error().message());
  }
  const json& b = j["body"];
  if (auto st =
          CheckMembers(b, {{"param", Member::kText, true}, {"clientId", Member::kText, false}});
      !st) {
    return refuse("body: " + st.error().message());
  }
  Envelope e;
  e.key = h["key"];
  e.res_time = h["resTime"];
  e.req_seq = h["reqSeq"];
  e.channel = h["channel"];
  e.version = h["version"];
  e.sign = h["sign"];
  e.param = b["param"];
  // Keeps an absent clientId apart from one sent as an empty text.
  e.has_client_id = b.contains("clientId");
  if (e.has_client_id) e.client_id = b["clientId"];
  return e;
}

std::string HeaderSign(const Envelope& e) {
  return Md5Hex(e.key + std::to_string(e.res_time) + e.req_seq + e.channel + e.version);
}

std::string ReplyJson(const std::string& code, const nlohmann::ordered_json& data,
                      const std::string& msg) {
  nlohmann::ordered_json rsp;
  rsp["RSP_CODE"] = code;
  rsp["RSP_DESC"] = CodeMessage(code);
  // Large Base64 data (a listing runs to tens of MB) is spliced in as it stands:
  // it holds nothing JSON would escape.
  bool splice = data.is_string();
  if (splice) {
    // The bytes are read as unsigned because isalnum is undefined for negative values. One
    // character outside the Base64 set sends the whole string through dump, which escapes it.
    for (unsigned char c : data.get_ref<const std::string&>()) {
      if (!std::isalnum(c) && c != '+' && c != '/' && c != '=') {
        splice = false;
        break;
      }
    }
  }
  rsp["DATA"] = splice ? nlohmann::ordered_json("") : data;
  nlohmann::ordered_json r;
  r["STATUS"] = "200";
  r["MSG"] = msg.empty() ? (code == kOk ? "OK" : CodeMessage(code)) : msg;
  r["LOGID"] = RandomHex(12);
  r["RSP"] = std::move(rsp);
  std::string out = r.dump();
  if (!splice) return out;
  // The dump ends in "DATA":""}}
  out.resize(out.size() - 3);
  // For the text QUJD, the dump has lost its last three characters and ends in "DATA":" here, so
  // the text and then "}} complete it. This needs DATA last in RSP and RSP last in r, which
  // ordered_json gives by keeping insertion order.
  out += data.get_ref<const std::string&>();
  out += "\"}}";
  return out;
}

}  // namespace emu
