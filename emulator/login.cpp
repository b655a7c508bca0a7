/*
 * Serves a sign-in page and exchanges a phone number and password for a token pair. GET /login
 * draws the form with redirect and state as hidden fields, so that both come back with the POST.
 * POST /login checks the account, has the store issue the tokens and redirects to the client's
 * address with them in the URL fragment. Both handlers first put the redirect through
 * IsLoopbackUrl, because that address receives the tokens.
 */
#include "login.h"

#include <httplib.h>

namespace emu {

namespace {

// Escapes text for element content and for quoted attribute values, where a bare quote would end
// the value early. Each input character is looked at once, so the & of an entity just written is
// not escaped again.
std::string Html(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// `state` is the client's own value, sent back with the tokens so that the
// client can tell a sign-in it started from one another page pushed on it.
std::string Page(const std::string& redirect, const std::string& state, const std::string& phone,
                 const std::string& error) {
  std::string err = error.empty() ? "" : "<p class=\"error\">" + Html(error) + "</p>\n";
  return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Sign "
         "in</title></head>\n<body>\n"
         "<h1>Sign in</h1>\n" +
         err +
         "<form method=\"post\" action=\"/login\">\n"
         "<input type=\"hidden\" name=\"redirect\" value=\"" +
         Html(redirect) +
         "\">\n"
         "<input type=\"hidden\" name=\"state\" value=\"" +
         Html(state) +
         "\">\n"
         "<label>Phone number <input id=\"phone\" name=\"phone\" value=\"" +
         Html(phone) +
         "\"></label>\n"
         "<label>Password <input id=\"password\" name=\"password\" type=\"password\" "
         "value=\"demo1234\"></label>\n"
         "<button id=\"signin\" type=\"submit\">Sign in</button>\n</form>\n</body></html>\n";
}

}  // namespace

bool IsLoopbackUrl(const std::string& url) {
  std::string rest;
  if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else if (url.rfind("https://", 0) == 0) {
    rest = url.substr(8);
  } else {
    return false;
  }
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // With a user part, the text before the first colon need not be the host, and browsers read a
  // backslash as a slash; either would make the split below disagree with the browser's.
  if (authority.find('@') != std::string::npos || authority.find('\\') != std::string::npos)
    return false;
  std::string host = authority;
  std::string port;
  // An IPv6 address has colons of its own, so its port is looked for only after the closing
  // bracket.
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
  } else if (auto colon = host.find(':'); colon != std::string::npos) {
    port = host.substr(colon);
    host = host.substr(0, colon);
  }
  // Allows a colon and up to five digits. It also catches stray text after a bracket, as in
  // [::1]x, where the port part does not begin with a colon.
  if (!port.empty() && (port[0] != ':' || port.size() > 6 ||
                        port.find_first_not_of("0123456789", 1) != std::string::npos)) {
    return false;
  }
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// The handlers keep a reference to ctx, so it must outlive the server's use of these routes.
void AddLoginRoutes(Context& ctx, httplib::Server& server) {
  server.Get("/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    // Counts the request and waits out a hold; the returned fault is dropped, so other kinds
    // change nothing here.
    ctx.faults->Take("login");
    std::string redirect = req.get_param_value("redirect");
    if (!IsLoopbackUrl(redirect)) {
      res.status = 400;
      res.set_content("redirect must be a loopback address\n", "text/plain");
      return;
    }
    res.set_content(Page(redirect, req.get_param_value("state"), Store::DemoUser(), ""),
                    "text/html; charset=utf-8");
  });
  server.Post("/login", [&ctx](const httplib::Request& req, httplib::Response& res) {
    ctx.faults->Take("login");
    std::string redirect = req.get_param_value("redirect");
    std::string state = req.get_param_value("state");
    std::string phone = req.get_param_value("phone");
    // Checked again because the value now comes from the submitted form, not from the GET that was
    // checked.
    if (!IsLoopbackUrl(redirect)) {
      res.status = 400;
      res.set_content("redirect must be a loopback address\n", "text/plain");
      return;
    }
    auto acc = ctx.store->FindAccount(phone);
    // An unknown phone number and a wrong password get the same reply, with the phone number
    // filled in again.
    if (!acc || acc->password != req.get_param_value("password")) {
      res.status = 401;
      res.set_content(Page(redirect, state, phone, "Wrong phone number or password."),
                      "text/html; charset=utf-8");
      return;
    }
    TokenPair p = ctx.store->Issue(acc->user_id);
    // Drops a fragment the redirect already has, since a URL holds only one; its query stays. With
    // no # found, substr keeps the whole address.
    std::string base = redirect.substr(0, redirect.find('#'));
    std::string fragment = "#accessToken=" + p.access_token + "&refreshToken=" + p.refresh_token +
                           "&expires=" + std::to_string(p.expires_in);
    // Encoded so that an & or = inside the state cannot split it into further fields.
    if (!state.empty()) fragment += "&state=" + httplib::detail::encode_query_param(state);
    res.set_redirect(base + fragment);
  });
}

}  // namespace emu
