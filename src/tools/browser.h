// Opens the local web server's root page in the user's browser.
#pragma once

#include "conf/web_cnf.h"

namespace tools {

// The root page's address for the record's port: http://127.0.0.1:PORT/.
std::string RootUrl(int64_t port);

// The address that lets the user's browser in: RootUrl(port) + "?k=" + the UI
// secret. For this user's eyes only (their terminal, their browser).
std::string SecretUrl(int64_t port, const std::string& secret);

// The page the browser is started on (<config dir>/zolanfs/open-ui.html, mode
// 0600): it sends the browser on to SecretUrl. The secret thus never appears
// on a command line, which every user of the machine can read.
std::string LaunchPagePath();

// Writes the launch page and starts the browser on it, and returns at once;
// errors are ignored. Without a UI secret the browser gets RootUrl.
void OpenBrowser(const conf::WebCnf& record) EXCLUDES(record.mu);

// From now on OpenBrowser does nothing (a run as a service, which has no
// desktop of its own: the user opens the page).
void NeverOpenBrowser();

}  // namespace tools
