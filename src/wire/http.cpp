#include "wire/http.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "base/gofmt.h"
#include "platform/settings.h"
#include "wire/client_log.h"

namespace zoapi {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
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

HandlePool::~HandlePool() {
  CloseIdle();
  base::MutexLock lock(&mu_);
  X509_STORE_free(store_);
}

namespace {

// What tells one version of a file from another: device, inode, size, time.
std::string FileStamp(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

}  // namespace

X509_STORE* HandlePool::Store() {
  const std::string stamp = FileStamp(ca_file_);
  base::MutexLock lock(&mu_);
  if (store_ && stamp == ca_stamp_) {
    X509_STORE_up_ref(store_);
    return store_;
  }
  X509_STORE_free(store_);  // connections made with it keep their reference
  store_ = nullptr;
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // The system's bundle, whole, up front: a store that looked certificates
  // up in a folder while verifying would change under the connections that
  // share it. A missing bundle leaves the system's part empty, as libcurl would.
  const char* bundle = std::getenv(X509_get_default_cert_file_env());
  if (!bundle || !*bundle) bundle = X509_get_default_cert_file();
  if (X509_STORE_load_file(store, bundle) != 1) ERR_clear_error();
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);  // what libcurl sets on its own stores
  if (!ca_file_.empty() && X509_STORE_load_file(store, ca_file_.c_str()) != 1) {
    X509_STORE_free(store);
    return nullptr;
  }
  // Certificates work out what they say of themselves (key identifiers,
  // purposes) on first use and keep it; done here, before any connection
  // shares them, so that verifications running at once only read them.
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
  }
  store_ = store;
  ca_stamp_ = stamp;
  X509_STORE_up_ref(store_);
  return store_;
}

CURLcode HandlePool::UseStore(CURL*, void* ssl_ctx, void* pool) {
  X509_STORE* store = static_cast<HandlePool*>(pool)->Store();
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);  // takes our reference
  return CURLE_OK;
}

void HandlePool::Configure(CURL* h, long timeout_ms) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, platform::LimitedMs(timeout_ms));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (https_only_) {
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  // The list is copied by libcurl.
  std::string no_proxy = NoProxyList();
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  // Left to itself, libcurl reads the system's whole CA bundle again for each
  // new connection (some 20 ms here), which every cold read would wait for.
  // It reads none now; the pool's shared store is put in its place. libcurl
  // must neither swap a store it cached for it (one made before the extra CA
  // changed) nor change its flags while other connections verify with it.
  curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NO_PARTIALCHAIN));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &HandlePool::UseStore);
  // Pools live for the process, so the pointer stays valid.
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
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
  if (!slot) slot = std::make_unique<HandlePool>(ca, kind != PoolKind::kService);
  return *slot;
}

namespace {

const char* KindName(PoolKind kind) {
  switch (kind) {
    case PoolKind::kService: return "service call";
    case PoolKind::kCollector: return "log collector";
    case PoolKind::kDownload: return "download";
    case PoolKind::kUpload: return "upload";
  }
  return "request";
}

// "scheme://host" of an address: enough to tell which one was refused, without
// the path and query, which may carry signed values.
std::string SchemeAndHost(CURL* h) {
  char* url = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &url);
  std::string u = url ? url : "";
  auto sep = u.find("://");
  if (sep == std::string::npos) return u.substr(0, u.find_first_of("/?#"));
  return u.substr(0, u.find_first_of("/?#", sep + 3));
}

}  // namespace

Request::Request(PoolKind kind, long timeout_ms) : kind_(kind) {
  HandlePool& pool = PoolFor(kind);
  https_only_ = pool.https_only();
  lease_ = pool.Take(timeout_ms);
}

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
  long request_bytes = 0;
  curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_bytes);
  out.sent = request_bytes > 0;
  if (out.code != CURLE_OK) out.error = CurlErrorText(out.code, errbuf_);
  if (out.code == CURLE_UNSUPPORTED_PROTOCOL && https_only_)
    ClientLog().Error(base::Sprintf("%s refused: only https addresses are taken (at %s)", KindName(kind_), SchemeAndHost(h)));
  // The handle goes back to the pool: nothing of this exchange may stay on it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_MIMEPOST, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, nullptr);
  curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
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

bool IsUnreachable(const Request::Outcome& out) {
  if (out.code == CURLE_OK || out.status != 0) return false;
  switch (out.code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_RECV_ERROR:  // reset
      return true;
    // A request that went out to a server that then took its time is a slow
    // call, not a network that is gone.
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
      return !out.sent;
    default:
      return false;
  }
}

base::ErrorKind FailureKind(const Request::Outcome& out) {
  if (IsUnreachable(out)) return base::ErrorKind::kUnreachable;
  return out.code == CURLE_OPERATION_TIMEDOUT ? base::ErrorKind::kTimedOut : base::ErrorKind::kTransport;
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
