/*
 * Converts between JSON trees and compact text, and prepares values for log lines. Parse checks
 * nesting before it builds a tree and reports bad text as an error result. WithoutTokens walks a
 * tree and builds a filtered copy, leaving its input untouched. WithoutTokensText chains Parse,
 * WithoutTokens and Dump.
 */
#include "wire/json_record.h"

#include <cctype>

#include "base/gofmt.h"
#include "base/json_depth.h"
#include "base/json_escape.h"

namespace model {

namespace detail {

// Folds byte by byte. The casts matter because tolower is undefined for negative values, which
// bytes above 0x7f would be where char is signed.
bool KeyEqualsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Only floats carry their value: 1.5 gives "number 1.5", while 7 gives plain "number".
std::string JsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    case Json::value_t::number_float: return "number " + v.dump();
    default: return "number";
  }
}


}  // namespace detail

std::string Dump(const Json& j) {
  // Invalid UTF-8 becomes U+FFFD instead of failing the write.
  std::string text = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  bool needs = false;
  // 0xe2 leads U+2028 and U+2029 in UTF-8 but other characters too, so a hit means only that
  // escaping may be needed.
  for (char c : text) needs |= c == '<' || c == '>' || c == '&' || c == '\xe2';
  return needs ? base::GoJsonEscapes(text) : text;
}

base::Result<Json> Parse(std::string_view text) {
  // Comes first because tree walks such as WithoutTokens recurse once per level.
  if (!base::JsonDepthWithin(text)) return base::Error(base::kJsonTooDeep);
  Json j = Json::parse(text, nullptr, false);
  if (!j.is_discarded()) return j;
  // The parse above yields a discarded value without a message, so bad text is parsed again, this
  // time throwing, to obtain one.
  try {
    (void)Json::parse(text);
  } catch (const Json::exception& e) {
    return base::Error(e.what());
  }
  return base::Error("invalid JSON");
}

namespace {

bool HoldsToken(std::string_view key) {
  static constexpr std::string_view kToken = "token";
  if (key.size() < kToken.size()) return false;
  // For "accessToken" the window starts run from 0 to 6 and the last one matches.
  for (size_t i = 0; i + kToken.size() <= key.size(); ++i) {
    if (detail::KeyEqualsFold(key.substr(i, kToken.size()), kToken)) return true;
  }
  return false;
}

}  // namespace

Json WithoutTokens(const Json& j, size_t longest) {
  if (j.is_object()) {
    Json out = Json::object();
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A matching member goes with its whole value, nested objects included.
      if (!HoldsToken(it.key())) out[it.key()] = WithoutTokens(it.value(), longest);
    }
    return out;
  }
  if (j.is_array()) {
    Json out = Json::array();
    for (const auto& e : j) out.push_back(WithoutTokens(e, longest));
    return out;
  }
  if (j.is_string()) {
    const auto& s = j.get_ref<const std::string&>();
    if (s.size() > longest) return CutForLog(s, longest);
  }
  return j;
}

// "abcdef" with a limit of 4 gives "abcd…(6 bytes)", so the result can exceed the limit. The cut
// counts bytes and may split a character.
std::string CutForLog(std::string_view text, size_t longest) {
  if (text.size() <= longest) return std::string(text);
  return std::string(text.substr(0, longest)) + base::Sprintf("…(%d bytes)", text.size());
}

std::string WithoutTokensText(std::string_view text) {
  auto j = Parse(text);
  if (!j.ok()) return std::string(text);
  return Dump(WithoutTokens(*j));
}

}  // namespace model
