// The page template "static/index.html". The page is given a few named texts
// (the address of the service's sign-in page), so its template actions are:
//   {{/* ... */}}  a comment, left out of the page;
//   {{.}}          nothing: the empty text;
//   {{.Name}}      the text named Name, HTML-escaped (safe in text and in
//                  quoted attribute values).
// An action that is not closed makes the file an invalid template; any other
// action (an unknown name, a condition, a loop) fails when the page is
// evaluated. A file without "{{" is sent as it is.
#pragma once

#include <map>
#include <string>

namespace controller {

struct PageResult {
  enum Outcome { kOk, kInvalid, kExecuteError } outcome = kOk;
  std::string text;  // the page (kOk) or the evaluation error's text (kExecuteError)
};

using PageData = std::map<std::string, std::string>;

// `name` names the template in error texts.
PageResult RenderPage(const std::string& name, const std::string& source, const PageData& data = {});

}  // namespace controller
