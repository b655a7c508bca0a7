// One route of the local web server: the method and exact path a handler
// answers. The controller makes the table; the shell's engine serves it.
#pragma once

#include <httplib.h>

#include <functional>
#include <string>

namespace controller {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

struct Route {
  std::string method;  // "GET", "POST", ...
  std::string path;    // exact path, e.g. "/zofs/getUserInfo"
  Handler handler;
};

}  // namespace controller
