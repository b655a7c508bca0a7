#include "shell/fixed_points.h"

namespace router {

void InstallLocalApi(Engine&, conf::WebCnf&, std::shared_ptr<StopChannel>) {}

void StartBackgroundTasks(conf::WebCnf&) {}

}  // namespace router
