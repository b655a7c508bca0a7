// The conflicts the uploads found: listed for the page until the user
// dismisses them.
#include <algorithm>

#include "controller/form.h"
#include "controller/reply.h"
#include "controller/user.h"
#include "task/src_queue.h"

namespace controller {

namespace {

// Queue paths may carry the service's backslashes; the page shows the
// drive's forward slashes.
std::string DrivePath(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  return path;
}

}  // namespace

model::Json ConflictsData(const std::vector<task::ConflictRecord>& records) {
  model::Json list = model::Json::array();
  for (const auto& r : records) {
    model::Json row = model::Json::object();
    row["id"] = r.id;
    row["path"] = DrivePath(r.path);
    row["keptAs"] = DrivePath(r.keptAs);
    row["at"] = r.at;
    row["kind"] = r.kind;
    list.push_back(std::move(row));
  }
  model::Json data = model::Json::object();
  data["conflicts"] = std::move(list);
  return data;
}

model::BaseResp DismissConflictReply(task::Store& store, const std::string& id) {
  if (id.empty()) return Coded("400", "Bad Request", "400");
  if (auto st = task::DismissConflict(store, id); !st.ok()) {
    // Unknown, or dismissed meanwhile from another tab: either way not there.
    const auto left = task::ListConflicts(store);
    if (std::none_of(left.begin(), left.end(), [&](const auto& r) { return r.id == id; }))
      return Coded("200", "No conflict with that id.", "1004");
    return Coded("500", st.error().message(), "500");
  }
  model::BaseResp reply = getResp();
  reply.Rsp.Data = model::Json::object();
  reply.Rsp.Data["ok"] = true;
  return reply;
}

void User::Conflicts(const httplib::Request&, httplib::Response& res) {
  model::BaseResp reply = getResp();
  reply.Rsp.Data = ConflictsData(task::ListConflicts(task::SrcDb()));
  Send(res, reply);
}

void User::DismissConflict(const httplib::Request& req, httplib::Response& res) {
  Send(res, DismissConflictReply(task::SrcDb(), PostForm(req, "id")));
}

}  // namespace controller
