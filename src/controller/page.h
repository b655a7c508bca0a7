// The page template "static/index.html". The page is evaluated with no data,
// so its template actions can only be those that need none:
//   {{/* ... */}}  a comment, left out of the page;
//   {{.}}          the data itself, which is nothing: the empty text.
// An action that is not closed makes the file an invalid template; any other
// action (one that reads a member of the data, a condition, a loop) fails when
// the page is evaluated. A file without "{{" is sent as it is.
#pragma once

#include <string>

namespace controller {

struct PageResult {
  enum Outcome { kOk, kInvalid, kExecuteError } outcome = kOk;
  std::string text;  // the page (kOk) or the evaluation error's text (kExecuteError)
};

// `name` names the template in error texts.
PageResult RenderPage(const std::string& name, const std::string& source);

}  // namespace controller
