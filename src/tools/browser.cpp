#include "tools/browser.h"

#include "base/gofmt.h"
#include "platform/browser.h"

namespace tools {

std::string RootUrl(int64_t port) { return base::Sprintf("http://127.0.0.1:%d/", port); }

void OpenBrowser(const conf::WebCnf& record) {
  int64_t port;
  {
    base::MutexLock lock(&record.mu);
    port = record.Port;
  }
  platform::OpenUrl(RootUrl(port));
}

}  // namespace tools
