// The upload log, <state dir>/zolanfs/zoupload.log, in the key=value layout at
// threshold info. Every line of the upload engine goes there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/gofmt.h"
#include "base/log.h"

namespace task {

// The log's file: platform::LogDir() + "zoupload.log".
std::string UploadLogPath();

// The open upload log, opened on first use. When its folder does not exist
// yet (the first mount makes it), lines are lost until it is reopened.
std::shared_ptr<base::Logger> UploadLog();

// Opens the log again at the current UploadLogPath(): for the file system once
// it has made the folder, and for tests that switch homes.
void ReopenUploadLog();

// One info line "[task] " followed by the Go-style formatted text.
template <class... Args>
void logit(std::string_view format, const Args&... args) {
  UploadLog()->Info(base::Sprintf("[task] %s", base::Sprintf(format, args...)));
}

}  // namespace task
