/*
 * Starts the browser on a private local page instead of on the secret address itself. The port is
 * copied from the record, the secret and the page's path are looked up, and a small HTML page that
 * redirects to the secret address is written and opened. If the secret, the path or the write
 * fails, the browser gets the plain root address.
 */
#include "tools/browser.h"

#include <atomic>

#include "base/gofmt.h"
#include "platform/browser.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/ui_secret.h"

namespace tools {

std::string RootUrl(int64_t port) { return base::Sprintf("http://127.0.0.1:%d/", port); }

std::string SecretUrl(int64_t port, const std::string& secret) { return RootUrl(port) + "?k=" + secret; }

std::string LaunchPagePath() {
  std::string dir = platform::ConfigDir();
  return dir.empty() ? std::string() : dir + "/zolanfs/open-ui.html";
}

namespace {
std::atomic<bool> never_open{false};
}  // namespace

void NeverOpenBrowser() { never_open.store(true); }

void OpenBrowser(const conf::WebCnf& record) {
  if (never_open.load()) return;
  int64_t port;
  {
    // Held only to copy the port, so the file work and browser start run without the record's
    // lock.
    base::MutexLock lock(&record.mu);
    port = record.Port;
  }
  auto secret = platform::LoadUiSecret();
  const std::string page = LaunchPagePath();
  if (!secret.ok() || page.empty()) return platform::OpenUrl(RootUrl(port));
  const std::string url = SecretUrl(port, *secret);
  const std::string html = "<!doctype html><meta charset=\"utf-8\"><meta name=\"referrer\" content=\"no-referrer\">"
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + url + "\"><title>zolanfs</title>"
                           "<a href=\"" + url + "\">Open zolanfs</a>\n";
  platform::MakeDirs(page.substr(0, page.find_last_of('/')), 0700);
  if (!platform::WriteFileAtomic(page, html, 0600).ok()) return platform::OpenUrl(RootUrl(port));
  platform::OpenUrl("file://" + page);
}

}  // namespace tools
