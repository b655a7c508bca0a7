/*
 * Each conversion picks its rule from the JSON type a value actually holds, and a value it cannot
 * read becomes an empty string, 0 or the caller's default, not an error. ToSwitch passes numbers
 * to ToInt, which passes strings to ParseGoInt, so a change to either reaches its callers too.
 */
#include "conf/value_conv.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace conf {

std::string ToText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      // Fixed notation writes every digit, so 1e21 takes 22 characters; even the tiniest doubles
      // need fewer than 350.
      char buf[512];
      auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      return r.ec == std::errc() ? std::string(buf, r.ptr) : std::string();
    }
    default:
      return "";
  }
}

int64_t ParseGoInt(std::string s) {
  // "8080.0" and "8080." read as 8080, as the configuration library does.
  size_t dot = s.find('.');
  if (dot != std::string::npos) {
    // Text is stricter than a JSON number here: "8080.5" gives 0, while the number 8080.5 gives
    // 8080 in ToInt.
    if (s.find_first_not_of('0', dot + 1) != std::string::npos) return 0;
    s.resize(dot);
  }
  if (s.empty()) return 0;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  int base = 10;
  bool prefixed = false;
  if (s.size() - i >= 2 && s[i] == '0') {
    // Setting bit 0x20 folds the letter to lower case, so "0X1F" reads as 31. With no letter,
    // "010" is octal 8.
    char p = static_cast<char>(s[i + 1] | 0x20);
    if (p == 'x') base = 16, i += 2, prefixed = true;
    else if (p == 'b') base = 2, i += 2, prefixed = true;
    else if (p == 'o') base = 8, i += 2, prefixed = true;
    else base = 8, i += 1, prefixed = true;
  }
  std::string digits;
  for (; i < s.size(); ++i) {
    if (s[i] == '_' && prefixed) continue;
    digits += s[i];
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-') return 0;
  uint64_t mag = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // from_chars stops at the first character it cannot use, so without the end check "12ab" would
  // read as 12.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return 0;
  // The negative side reaches one further, to -2^63; subtracting unsigned avoids signed overflow
  // there.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (mag > limit) return 0;
  return neg ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

int64_t ToInt(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>();
    case nlohmann::json::value_t::number_unsigned:
      return static_cast<int64_t>(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      // Written as a negation so that NaN also gives 0; the bound lies just below 2^63, keeping
      // the cast defined.
      if (!(std::fabs(d) < 9.2e18)) return 0;
      return static_cast<int64_t>(d);
    }
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? 1 : 0;
    case nlohmann::json::value_t::string:
      return ParseGoInt(v.get<std::string>());
    default:
      return 0;
  }
}

bool ToSwitch(const nlohmann::json& v, bool dflt) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return ToInt(v) != 0;
  if (v.is_string()) {
    // Matching is exact, so "True" or "yes" falls through to `dflt`.
    const std::string s = v.get<std::string>();
    if (s == "true" || s == "1") return true;
    if (s == "false" || s == "0") return false;
  }
  return dflt;
}

}  // namespace conf
