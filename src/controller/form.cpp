/*
 * Pulls single values out of an HTTP request and turns number text into integers. The body and the
 * query string are read by separate functions that share one parser and one first-match lookup, so
 * a missing field and an empty one both come back as "". Nothing here keeps state between calls.
 */
#include "controller/form.h"

#include <cctype>
#include <limits>

namespace controller {

namespace {

std::string First(const httplib::Params& params, const std::string& name) {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// Only `s` is folded, so `prefix` has to be given in lower case or it can't match.
bool StartsWithFold(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Above every base in use, so the caller's `d >= base` test rejects the character.
  return 99;
}

}  // namespace

std::string PostForm(const httplib::Request& req, const std::string& name) {
  std::string type = req.get_header_value("Content-Type");
  if (StartsWithFold(type, "application/x-www-form-urlencoded")) {
    httplib::Params params;
    httplib::detail::parse_query_text(req.body, params);
    return First(params, name);
  }
  if (req.is_multipart_form_data()) {
    auto range = req.files.equal_range(name);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.filename.empty()) return it->second.content;
  }
  return "";
}

std::string Query(const httplib::Request& req, const std::string& name) {
  auto q = req.target.find('?');
  if (q == std::string::npos) return "";
  httplib::Params params;
  httplib::detail::parse_query_text(req.target.substr(q + 1), params);
  return First(params, name);
}

int64_t ParseFormInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // A bare "0x" is too short for this branch, goes to octal and reads as 0 at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  // Accumulated as a magnitude so that the most negative value still fits.
  const uint64_t limit = negative ? uint64_t{1} << 63 : static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (char c : text) {
    unsigned d = static_cast<unsigned>(DigitValue(c));
    if (d >= base) return 0;
    // Tested before multiplying, so the product can't wrap. In decimal with a positive limit,
    // 922337203685477580 may still take a 7 but not an 8.
    if (magnitude > (limit - d) / base) return 0;
    magnitude = magnitude * base + d;
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

}  // namespace controller
