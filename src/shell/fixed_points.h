// Where the other subsystems join the running instance, always in this order:
// first the local API's routes, then the background tasks.
#pragma once

#include <chrono>
#include <memory>

#include "conf/web_cnf.h"
#include "shell/engine.h"

namespace router {

class StopChannel;

// Makes the local API's receiver object and registers its routes.
void InstallLocalApi(Engine& engine, conf::WebCnf& record, std::shared_ptr<StopChannel> stop);

// Starts the mount check, the token refresh loop and the upload task runner,
// without waiting for any of them.
void StartBackgroundTasks(conf::WebCnf& record);

// Lets the uploads reach a safe point before the program ends (see
// task::Scheduler::Drain); returns at once when they never started.
void DrainUploads(std::chrono::milliseconds limit);

}  // namespace router
