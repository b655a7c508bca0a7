#include "wire/http.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>

#include "platform/settings.h"

namespace zoapi {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds the extra CA to the store that already holds the system's trust roots.
CURLcode AddExtraCa(CURL*, void* ssl_ctx, void* ca_file) {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (store && X509_STORE_load_file(store, static_cast<const char*>(ca_file)) != 1)
    return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Loopback peers are never reached through a proxy, whatever the environment says.
std::string NoProxyList() {
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  std::string list = env && *env ? std::string(env) + "," : std::string();
  return list + "localhost,127.0.0.1,::1";
}

}  // namespace

std::unique_ptr<HandlePool::Lease> HandlePool::Take(long timeout_ms) {
  GlobalInit();
  CURL* h = nullptr;
  {
    base::MutexLock lock(&mu_);
    if (!idle_.empty()) {
      h = idle_.back();
      idle_.pop_back();
    }
  }
  if (h) curl_easy_reset(h);  // keeps the connection cache
  else h = curl_easy_init();
  if (!h) return nullptr;
  Configure(h, timeout_ms);
  return std::make_unique<Lease>(this, h);
}

void HandlePool::CloseIdle() {
  std::vector<CURL*> idle;
  {
    base::MutexLock lock(&mu_);
    idle.swap(idle_);
  }
  for (CURL* h : idle) curl_easy_cleanup(h);
}

void HandlePool::Give(CURL* h) {
  base::MutexLock lock(&mu_);
  idle_.push_back(h);
}

void HandlePool::Configure(CURL* h, long timeout_ms) const {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, platform::LimitedMs(timeout_ms));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // The list is copied by libcurl.
  std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  if (!ca_file_.empty()) {
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &AddExtraCa);
    // Pools live for the process, so the pointer stays valid.
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(const_cast<char*>(ca_file_.c_str())));
  }
}

namespace {
struct Pools {
  base::Mutex mu;
  std::map<std::pair<int, std::string>, std::unique_ptr<HandlePool>> by_key GUARDED_BY(mu);
};
Pools* AllPools() {
  static auto* pools = new Pools;
  return pools;
}
}  // namespace

void CloseIdleConnections() {
  Pools* pools = AllPools();
  base::MutexLock lock(&pools->mu);
  for (auto& [key, pool] : pools->by_key) pool->CloseIdle();
}

HandlePool& PoolFor(PoolKind kind) {
  Pools* pools = AllPools();
  std::string ca = platform::GetSettings().ca_file;
  base::MutexLock lock(&pools->mu);
  auto& slot = pools->by_key[{static_cast<int>(kind), ca}];
  if (!slot) slot = std::make_unique<HandlePool>(ca);
  return *slot;
}

Request::Request(PoolKind kind, long timeout_ms) : lease_(PoolFor(kind).Take(timeout_ms)) {}

Request::~Request() {
  curl_slist_free_all(headers_);
  curl_mime_free(form_);
}

void Request::SetHeaders(const std::vector<std::string>& lines) {
  curl_slist_free_all(headers_);
  headers_ = nullptr;
  for (const auto& line : lines) headers_ = curl_slist_append(headers_, line.c_str());
  curl_easy_setopt(handle(), CURLOPT_HTTPHEADER, headers_);
}

void Request::SetForm(curl_mime* form) {
  curl_mime_free(form_);
  form_ = form;
  curl_easy_setopt(handle(), CURLOPT_MIMEPOST, form_);
}

Request::Outcome Request::Perform() {
  CURL* h = handle();
  errbuf_[0] = '\0';
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
  Outcome out;
  out.code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
  if (out.code != CURLE_OK) out.error = CurlErrorText(out.code, errbuf_);
  // The handle goes back to the pool: nothing of this exchange may stay on it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '!' || c == '#' ||
          c == '$' || c == '%' || c == '&' || c == '\'' || c == '*' || c == '+' || c == '^' || c == '`' ||
          c == '|' || c == '~'))
      return std::string(name);  // not a token: left as it is
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::string CurlErrorText(CURLcode code, const char* errbuf) {
  std::string text = curl_easy_strerror(code);
  if (errbuf && *errbuf) {
    std::string detail = errbuf;
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    text += ": " + detail;
  }
  return text;
}

}  // namespace zoapi
