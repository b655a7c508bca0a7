#include "base/json_escape.h"

namespace base {

std::string GoJsonEscapes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
             (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // U+2028 and U+2029 take three bytes (E2 80 A8, E2 80 A9); the loop's own step passes the
      // third.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace base
