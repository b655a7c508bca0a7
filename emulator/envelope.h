// The request envelope as the service reads it, and the reply envelope it writes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"

namespace emu {

// Reply codes.
inline constexpr char kOk[] = "0000";
inline constexpr char kBadParams[] = "1000";
inline constexpr char kBadToken[] = "1001";
inline constexpr char kNoKey[] = "9001";
inline constexpr char kDecryptFailed[] = "9002";
inline constexpr char kSystemError[] = "9999";

// The message of a reply code ("" for one the service does not define).
std::string CodeMessage(const std::string& code);

struct Envelope {
  std::string key;
  int64_t res_time = 0;
  std::string req_seq;
  std::string channel;
  std::string version;
  std::string sign;
  std::string param;
  bool has_client_id = false;
  std::string client_id;
};

// A refusal: the reply code and why (the why goes to the reply's MSG).
struct Refusal {
  std::string code;
  std::string why;
};

// Reads the envelope's form: exactly the members the service knows, of the right types.
base::Result<Envelope> ParseEnvelope(const std::string& body, Refusal* refusal);
// MD5 over key, resTime, reqSeq, channel and version, as lower-case hex.
std::string HeaderSign(const Envelope& e);

// The reply envelope. `data` is the DATA member (a Base64 text, a plain object, or "").
std::string ReplyJson(const std::string& code, const nlohmann::ordered_json& data,
                      const std::string& msg = "");

// Checks a parameter record: an object holding only the listed members, each of
// its type, the required ones present. Member names are matched exactly.
struct Member {
  enum Type { kText, kInt, kTextList };
  const char* name;
  Type type;
  bool required;
};
base::Status CheckMembers(const nlohmann::json& record, std::initializer_list<Member> members);

}  // namespace emu
