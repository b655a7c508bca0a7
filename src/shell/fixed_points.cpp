#include "shell/fixed_points.h"

#include <atomic>

#include "controller/user.h"
#include "task/upload.h"
#include "tools/session.h"
#include "zoapi/zolan.h"

namespace router {

namespace {
// The upload scheduler, made once and never freed: the signal thread that
// drains it may run at any moment until the process ends.
std::atomic<task::Scheduler*> uploads{nullptr};
}  // namespace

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
  if (!uploads.load()) {
    task::Env env;
    env.token = [] { return zoapi::Drive.Token(); };
    auto* scheduler = new task::Scheduler(std::move(env));
    scheduler->Start();
    uploads.store(scheduler);
  }
}

void DrainUploads(std::chrono::milliseconds limit) {
  if (auto* scheduler = uploads.load()) scheduler->Drain(limit);
}

}  // namespace router
