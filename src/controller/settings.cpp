// The page's settings (error reports, desktop notifications) and the list of
// uploads a stopped run left, which the page names before dropping them.
#include "controller/form.h"
#include "controller/reply.h"
#include "controller/user.h"
#include "task/src_queue.h"

namespace controller {

model::Json SettingsData(bool error_reports, bool notifications) {
  return model::Json{{"errorReports", error_reports}, {"notifications", notifications}};
}

std::optional<bool> SwitchValue(const std::string& form_value) {
  if (form_value == "1") return true;
  if (form_value == "0") return false;
  return std::nullopt;
}

model::Json StoredUploadsData(const std::vector<task::StoredUpload>& uploads) {
  model::Json list = model::Json::array();
  int64_t size = 0;
  for (const auto& u : uploads) {
    list.push_back({{"fileName", u.fileName}, {"path", FolderOf(u.path)}, {"fileSize", u.fileSize}});
    size += u.fileSize;
  }
  return model::Json{{"list", std::move(list)}, {"total", static_cast<int64_t>(uploads.size())}, {"size", size}};
}

void User::Settings(const httplib::Request&, httplib::Response& res) {
  model::BaseResp reply = getResp();
  {
    base::MutexLock lock(&Cfg.mu);
    reply.Rsp.Data = SettingsData(Cfg.ErrorReports, Cfg.Notifications);
  }
  Send(res, reply);
}

void User::SaveSettings(const httplib::Request& req, httplib::Response& res) {
  // Each switch is optional (absent or empty); one given must be "1" or "0".
  std::optional<bool> reports, notices;
  for (auto [name, into] : {std::pair{"errorReports", &reports}, std::pair{"notifications", &notices}}) {
    const std::string value = PostForm(req, name);
    if (value.empty()) continue;
    *into = SwitchValue(value);
    if (!*into) return Send(res, Coded("400", "Bad Request", "400"));
  }
  model::BaseResp reply = getResp();
  {
    base::MutexLock lock(&Cfg.mu);
    if (reports) Cfg.ErrorReports = *reports;
    if (notices) Cfg.Notifications = *notices;
    // Saved before the answer: the log sender and the notifier read the file
    // at their next send.
    conf::SaveCnf(Cfg);
    reply.Rsp.Data = SettingsData(Cfg.ErrorReports, Cfg.Notifications);
  }
  Send(res, reply);
}

void User::StoredUploads(const httplib::Request&, httplib::Response& res) {
  {
    base::MutexLock lock(&Cfg.mu);
    // Signed out, the queue holds nothing of the account's to show.
    if (Cfg.AccessToken.empty()) return Send(res, NotLoggedIn());
  }
  model::BaseResp reply = getResp();
  reply.Rsp.Data = StoredUploadsData(task::StoredUploads(task::Queue()));
  Send(res, reply);
}

}  // namespace controller
