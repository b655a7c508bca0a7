/*
 * Fills a page template in one pass from left to right. Text outside the braces is copied as it
 * stands, and a dotted name is replaced by its value, escaped for HTML. The position moves only
 * through the source, so braces inside a value are never expanded.
 */
#include "controller/page.h"

#include <algorithm>

#include "base/gofmt.h"

namespace controller {

namespace {

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string EscapeHtml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

PageResult RenderPage(const std::string& name, const std::string& source, const PageData& data) {
  PageResult r;
  size_t pos = 0;
  while (true) {
    size_t open = source.find("{{", pos);
    if (open == std::string::npos) {
      r.text.append(source, pos, std::string::npos);
      return r;
    }
    r.text.append(source, pos, open - pos);
    size_t close = source.find("}}", open + 2);
    // An unclosed action gives up the whole page, including the text gathered so far.
    if (close == std::string::npos) return PageResult{PageResult::kInvalid, ""};
    std::string action = Trim(source.substr(open + 2, close - open - 2));
    bool comment = action.size() >= 4 && action.starts_with("/*") && action.ends_with("*/");
    auto named = action.size() > 1 && action[0] == '.' ? data.find(action.substr(1)) : data.end();
    if (named != data.end()) {
      r.text += EscapeHtml(named->second);
    } else if (!comment && action != ".") {
      auto line = std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(open), '\n') + 1;
      return PageResult{PageResult::kExecuteError,
                        base::Sprintf("template: %s:%d: {{%s}} names nothing the page is given", name,
                                      static_cast<int64_t>(line), action)};
    }
    pos = close + 2;
  }
}

}  // namespace controller
