#include "wire/log_sender.h"

#include <algorithm>
#include <memory>

#include "conf/web_cnf.h"
#include "wire/http.h"

namespace zoapi {

namespace {

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

std::string FormEscape(CURL* h, const std::string& s) {
  char* raw = curl_easy_escape(h, s.data(), static_cast<int>(s.size()));
  if (!raw) return "";
  std::string out;
  // curl escapes a space as %20 and a literal "+" as %2B, so this is exact.
  for (const char* p = raw; *p; ++p) {
    if (p[0] == '%' && p[1] == '2' && p[2] == '0') {
      out += '+';
      p += 2;
    } else {
      out += *p;
    }
  }
  curl_free(raw);
  return out;
}

}  // namespace

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> fields) {
  std::stable_sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  CURL* h = curl_easy_init();
  if (!h) return "";
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    out += FormEscape(h, name) + "=" + FormEscape(h, value);
  }
  curl_easy_cleanup(h);
  return out;
}

void SendLogJson(const std::string& url, const std::string& label, const std::string& data) {
  // A fresh record per send: the user may have signed in or out meanwhile. A
  // missing configuration file sends empty names rather than ending the process.
  std::string phone, user;
  if (auto account = conf::ReadAccount(); account.ok()) {
    phone = account->PhoneNum;
    user = account->UserName;
  }
  std::string form = EncodeForm({{"phoneNum", phone}, {"userName", user}, {"data", data}, {"apiUrl", label}});

  Request req(PoolKind::kCollector, kSendLogTimeoutMs);
  if (!req.ok()) return;
  CURL* h = req.handle();
  req.SetHeaders({"Content-Type: application/x-www-form-urlencoded; param=value", "Expect:", "Accept:"});
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, form.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  // Records are rare; an idle connection left open would only tie up the collector.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  (void)req.Perform();  // a collector that cannot be reached loses the record
}

}  // namespace zoapi
