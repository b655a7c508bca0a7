#include "shell/fixed_points.h"

#include "controller/user.h"
#include "task/upload.h"
#include "tools/session.h"
#include "zoapi/zolan.h"

namespace router {

void InstallLocalApi(Engine& engine, conf::WebCnf& record, std::shared_ptr<StopChannel> stop) {
  auto user = std::make_shared<controller::User>(record, zoapi::Drive, std::move(stop));
  for (auto& route : controller::Routes(user)) engine.Handle(std::move(route));
}

void StartBackgroundTasks(conf::WebCnf& record) {
  // The log folder must be there before the first
  // line, or a fresh home loses every log of this run.
  task::Init();
  // The keeper lives as long as the process; nothing in the program stops it.
  static tools::SessionKeeper* keeper = nullptr;
  if (!keeper) keeper = new tools::SessionKeeper(record);
  // The upload scheduler, likewise for the life of the process. Every part
  // goes with the client's token as it is at that moment.
  static task::Scheduler* uploads = nullptr;
  if (!uploads) {
    task::Env env;
    env.token = [] { return zoapi::Drive.Token(); };
    uploads = new task::Scheduler(std::move(env));
    uploads->Start();
  }
}

}  // namespace router
