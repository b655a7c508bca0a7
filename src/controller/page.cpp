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

}  // namespace

PageResult RenderPage(const std::string& name, const std::string& source) {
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
    if (close == std::string::npos) return PageResult{PageResult::kInvalid, ""};
    std::string action = Trim(source.substr(open + 2, close - open - 2));
    bool comment = action.size() >= 4 && action.starts_with("/*") && action.ends_with("*/");
    if (!comment && action != ".") {
      auto line = std::count(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(open), '\n') + 1;
      return PageResult{PageResult::kExecuteError,
                        base::Sprintf("template: %s:%d: {{%s}} needs data, and the page is given none", name,
                                      static_cast<int64_t>(line), action)};
    }
    pos = close + 2;
  }
}

}  // namespace controller
