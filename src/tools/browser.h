// Opens the local web server's root page in the user's browser.
#pragma once

#include "conf/web_cnf.h"

namespace tools {

// The root page's address for the record's port: http://127.0.0.1:PORT/.
std::string RootUrl(int64_t port);

// Starts the browser on RootUrl(record.Port) and returns at once; errors are ignored.
void OpenBrowser(const conf::WebCnf& record) EXCLUDES(record.mu);

}  // namespace tools
