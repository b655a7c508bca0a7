// How the local API answers: every JSON reply with status 200 and one content type.
#pragma once

#include <httplib.h>

#include <string>

#include "wire/model.h"

namespace controller {

inline void SendJson(httplib::Response& res, const model::Json& body) {
  res.status = 200;
  res.set_content(model::Dump(body), "application/json; charset=utf-8");
}

inline void Send(httplib::Response& res, const model::BaseResp& reply) { SendJson(res, model::ToJson(reply)); }

model::BaseResp getResp();

// The default envelope with its three codes replaced.
inline model::BaseResp Coded(const std::string& status, const std::string& msg, const std::string& code) {
  model::BaseResp r = getResp();
  r.Status = status;
  r.Msg = msg;
  r.Rsp.RspCode = code;
  return r;
}

// The reply of an endpoint whose login check failed.
inline model::BaseResp NotLoggedIn() { return Coded("401", "Unauthorized", "401"); }

// The reply to a state change that another web page asked the browser to send.
inline model::BaseResp NotFromPage() {
  return Coded("403", "This request did not come from the zolanfs page.", "403");
}

}  // namespace controller
