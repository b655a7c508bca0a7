// The route table, the envelope, the login check, and the page, session and
// account endpoints.
#include "controller/user.h"

#include <thread>

#include "cache/content_cache.h"
#include "controller/form.h"
#include "controller/page.h"
#include "controller/reply.h"
#include "platform/files.h"
#include "platform/settings.h"
#include "platform/shared_files.h"
#include "state/state_db.h"
#include "task/item_queue.h"
#include "tools/session.h"
#include "zofs/mount.h"

namespace controller {

model::BaseResp getResp() {
  model::BaseResp r;
  r.Status = "200";
  r.Msg = "success";
  r.Rsp.RspCode = "0000";
  r.Rsp.Data = nullptr;
  return r;
}

std::vector<Route> Routes(std::shared_ptr<User> user) {
  auto bind =
      [user](void (User::*handler)(const httplib::Request&, httplib::Response&)) -> Handler {
    return [user, handler](const httplib::Request& req, httplib::Response& res) {
      ((*user).*handler)(req, res);
    };
  };
  return {
      {"GET", "/", bind(&User::LoginPage)},
      {"GET", "/main", bind(&User::LoginPage)},
      {"GET", "/zofs/getDrives", bind(&User::GetDrives)},
      {"POST", "/zofs/sendToken", bind(&User::SendToken)},
      {"POST", "/zofs/getUserInfo", bind(&User::Info)},
      {"POST", "/zofs/getCloudUsageInfo", bind(&User::CloudUsageInfo)},
      {"POST", "/zofs/mount", bind(&User::Mount)},
      {"GET", "/zofs/uploadList", bind(&User::UploadList)},
      {"POST", "/zofs/logout", bind(&User::LogOut)},
      {"GET", "/zofs/logout", bind(&User::LogOutByLink)},
      {"POST", "/zofs/getTaskNum", bind(&User::GetTaskNum)},
      {"POST", "/zofs/proceedTask", bind(&User::ProceedTask)},
      {"GET", "/zofs/uploadQueue", bind(&User::UploadQueue)},
      {"POST", "/zofs/retryUpload", bind(&User::RetryUpload)},
      {"POST", "/zofs/discardUpload", bind(&User::DiscardUpload)},
      {"GET", "/zofs/driveInfo", bind(&User::DriveInfo)},
      {"POST", "/zofs/openFolder", bind(&User::OpenFolder)},
      {"POST", "/zofs/clearCache", bind(&User::ClearCache)},
      {"POST", "/zofs/stopKeepingFolder", bind(&User::StopKeepingFolder)},
      {"GET", "/zofs/conflicts", bind(&User::Conflicts)},
      {"POST", "/zofs/dismissConflict", bind(&User::DismissConflict)},
  };
}

std::optional<model::BaseResp> User::checkLogin() {
  std::string token;
  {
    base::MutexLock lock(&Cfg.mu);
    token = Cfg.AccessToken;
  }
  if (token.empty()) {
    tools::Reset(Cfg, token);
    return std::nullopt;
  }
  auto reply = Zodrive.GetUserInfo(token);
  if (!reply.ok()) {
    // Only a refused session ends it; the service out of reach keeps it.
    if (tools::SessionRefused(reply.error())) tools::Reset(Cfg, token);
    return std::nullopt;
  }
  return std::move(reply).value();
}

void User::Save() {
  base::MutexLock lock(&Cfg.mu);
  conf::SaveCnf(Cfg);
}

void User::LoginPage(const httplib::Request&, httplib::Response& res) {
  const std::string file = platform::UiDir() + "/index.html";
  auto source = platform::ReadFile(file);
  if (!source.ok()) {
    // Say what is missing: an empty error page tells the user nothing.
    res.status = 500;
    res.set_content(base::Sprintf("zolanfs cannot show its page: %s could not be read (%v). The program's UI files "
                                  "are missing: install zolanfs again, or start it from its source folder.\n",
                                  file, source.error()),
                    "text/plain; charset=utf-8");
    return;
  }
  // The page sends the user to the service's sign-in page, which sends the
  // browser back here with the tokens.
  PageData data{{"SignInUrl", platform::GetSettings().service_url + "/login"}};
  PageResult page = RenderPage("index.html", *source, data);
  switch (page.outcome) {
    case PageResult::kOk:
      res.status = 200;
      res.set_content(page.text, "text/html; charset=utf-8");
      return;
    case PageResult::kInvalid:
      res.status = 500;
      res.set_content(base::Sprintf("zolanfs cannot show its page: %s is not a valid page template.\n", file),
                      "text/plain; charset=utf-8");
      return;
    case PageResult::kExecuteError:
      res.status = 500;
      res.set_content(base::Sprintf("template Execute err: %v", page.text),
                      "text/plain; charset=utf-8");
      return;
  }
}

void User::SendToken(const httplib::Request& req, httplib::Response& res) {
  std::string access = PostForm(req, "accessToken");
  std::string refresh = PostForm(req, "refreshToken");
  if (access.empty() || refresh.empty()) return Send(res, Coded("200", "Bad Request", "1000"));
  std::string expires = PostForm(req, "expires");
  tools::WriteSession(Cfg, access, refresh, [&] {
    Cfg.mu.AssertHeld();
    Cfg.ExpiresIn = expires.empty() ? 604799 : tools::ClampLifetime(ParseFormInt(expires));
    // The session may be another account's: what the drive keeps is chosen
    // by the account, so the old name must not outlive its session.
    Cfg.PhoneNum.clear();
    Cfg.UserName.clear();
  });
  // The account's name, for the drive's local state (asked again by the
  // page's next account refresh when the service cannot answer now).
  if (auto user = Zodrive.GetUserInfo(access); user.ok()) {
    model::GetUserInfoResp info;
    if (model::FromJson(user->Rsp.Data, info).ok()) {
      base::MutexLock lock(&Cfg.mu);
      if (Cfg.AccessToken == access) {
        Cfg.PhoneNum = info.UserId;
        Cfg.UserName = info.UserName;
        conf::SaveCnf(Cfg);
      }
    }
  }
  Send(res, getResp());
}

void User::Info(const httplib::Request&, httplib::Response& res) {
  auto user = checkLogin();
  if (!user) {
    Send(res, NotLoggedIn());
    return Save();
  }
  model::GetUserInfoResp info;
  (void)model::FromJson(user->Rsp.Data, info);
  info.TaskNum = task::Queue().GetTaskSize();
  {
    base::MutexLock lock(&Cfg.mu);
    // The session tokens stay in this process: the page never needs them back,
    // and any local program can call this endpoint.
    info.AccessToken.clear();
    info.RefreshToken.clear();
    info.IsMount = Cfg.IsMount;
    info.Mp = Cfg.MountPoint;
    info.IsUpgrade = Cfg.DownDone;
    info.Version = Cfg.Version;
    info.NewVersion = Cfg.NewVersion;
    info.IsAutoUp = Cfg.IsAutoUp;
    Cfg.PhoneNum = info.UserId;
    Cfg.UserName = info.UserName;
    conf::SaveCnf(Cfg);
  }
  model::BaseResp reply = std::move(*user);
  reply.Rsp.Data = model::ToJson(info);
  Send(res, reply);
}

void User::CloudUsageInfo(const httplib::Request&, httplib::Response& res) {
  if (!checkLogin()) return Send(res, NotLoggedIn());
  std::string token;
  {
    base::MutexLock lock(&Cfg.mu);
    token = Cfg.AccessToken;
  }
  auto usage = Zodrive.CloudUsageInfo(token);
  if (!usage.ok()) {
    model::BaseResp r = getResp();
    r.Msg = usage.error().message();
    return Send(res, r);
  }
  Send(res, *usage);
}

void User::LogOutByLink(const httplib::Request&, httplib::Response& res) {
  // A link (from mail, chat or another page) must not sign out and drop the
  // queued uploads without the page asking first.
  res.status = 405;
  res.set_header("Allow", "POST");
  res.set_content("405 method not allowed: sign out from the zolanfs page (POST /zofs/logout)",
                  "text/plain; charset=utf-8");
}

void User::LogOut(const httplib::Request&, httplib::Response& res) {
  bool mounted;
  std::string token;
  {
    base::MutexLock lock(&Cfg.mu);
    mounted = Cfg.IsMount == 1;
    token = Cfg.AccessToken;
  }
  if (mounted) std::thread([] { zofs::Unmout(); }).detach();
  auto reply = Zodrive.LogOut(token);
  if (!reply.ok()) {
    if (mounted) {
      // Still signed in, but the drive is gone: the record says so.
      base::MutexLock lock(&Cfg.mu);
      Cfg.IsMount = 0;
      Cfg.MountPoint.clear();
      conf::SaveCnf(Cfg);
    }
    return Send(res, Coded("1000", reply.error().message(), "1000"));
  }
  // Nothing queued outlives the session it was made with, nor does what the
  // drive kept of the account (removed once the drive has closed it).
  task::Queue().ClearAll();
  std::string account;
  {
    base::MutexLock lock(&Cfg.mu);
    account = Cfg.PhoneNum;
  }
  if (!account.empty()) {
    std::thread([account, file = state::AccountFile(account)] {
      zofs::Unmout();
      (void)state::StateDb::Remove(file);
      cache::RemoveAccount(account);  // the bytes of its files too
    }).detach();
  }
  tools::WriteSession(Cfg, "", "", [&] {
    Cfg.mu.AssertHeld();
    Cfg.IsMount = 0;
    Cfg.MountPoint.clear();
    Cfg.PhoneNum.clear();
    Cfg.UserName.clear();
    Cfg.Ended = {};  // the user's own choice: nothing to explain or offer
  });
  Send(res, *reply);
}

}  // namespace controller
