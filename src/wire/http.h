// libcurl plumbing shared by the service calls, downloads, part uploads and the
// log sender: pooled handles (so connections are reused), certificate checks
// with the extra CA of the settings, proxies from the environment, one request
// helper, canonical header names.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/thread_annotations.h"

typedef struct x509_store_st X509_STORE;

namespace zoapi {

// A set of idle easy handles. A handle keeps its connection cache and TLS
// sessions between requests, so taking one back reuses its connections.
class HandlePool {
 public:
  class Lease {
   public:
    Lease(HandlePool* pool, CURL* h) : pool_(pool), h_(h) {}
    ~Lease() { pool_->Give(h_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    CURL* get() const { return h_; }

   private:
    HandlePool* pool_;
    CURL* h_;
  };

  // `ca_file` is the extra CA every handle of this pool trusts ("" for none);
  // with `https_only` its handles speak https alone, redirects included.
  explicit HandlePool(std::string ca_file, bool https_only = false)
      : ca_file_(std::move(ca_file)), https_only_(https_only) {}
  bool https_only() const { return https_only_; }
  ~HandlePool();
  HandlePool(const HandlePool&) = delete;
  HandlePool& operator=(const HandlePool&) = delete;

  // A handle reset to defaults and set up with the transport of every request
  // (see Configure); null when libcurl cannot make one.
  std::unique_ptr<Lease> Take(long timeout_ms);
  // Closes the idle handles and their connections.
  void CloseIdle() EXCLUDES(mu_);

 private:
  void Give(CURL* h);
  void Configure(CURL* h, long timeout_ms);
  // The trust roots of every connection of this pool: the system's and the
  // extra CA, read once and shared (each connection holds a reference); read
  // again when the extra CA's file changes. Null while the extra CA cannot be
  // read; the next connection tries again. The caller owns the reference it
  // is given.
  X509_STORE* Store() EXCLUDES(mu_);
  static CURLcode UseStore(CURL*, void* ssl_ctx, void* pool);

  const std::string ca_file_;
  const bool https_only_;
  base::Mutex mu_;
  std::vector<CURL*> idle_ GUARDED_BY(mu_);
  X509_STORE* store_ GUARDED_BY(mu_) = nullptr;
  std::string ca_stamp_ GUARDED_BY(mu_);  // the extra CA's file when store_ was made
};

enum class PoolKind { kService, kCollector, kDownload, kUpload };

// The pool of a kind for the CA file the settings name now. Handles made under
// one trust setting never serve another, so a connection opened while an extra
// CA was trusted is not reused once it no longer is.
//
// Every handle: verification of the peer and its host name (the system's roots,
// plus the extra CA), proxies from the environment except for loopback
// addresses, no signals, `timeout_ms` for the whole exchange (cut to the
// time-limit setting; 0 is none). Downloads, uploads and the log collector go
// to addresses the service hands out or the settings name, and carry tokens or
// the user's data: their handles take https only, also where a reply
// redirects; any other address fails with CURLE_UNSUPPORTED_PROTOCOL and a
// line in the client log, and no connection is made.
HandlePool& PoolFor(PoolKind kind);

// Closes every idle connection of every pool (a server about to stop need not
// wait for them to time out).
void CloseIdleConnections();

// One exchange on a handle of a pool. The caller sets what is particular to
// its request on handle() (address, method, body, callbacks); the request owns
// the header list and the multipart form it is given and frees them. Perform
// runs the exchange and then clears every option that points into the
// caller's memory, so nothing of this exchange stays on the handle when it
// goes back to its pool. Not for use by several threads at once.
class Request {
 public:
  Request(PoolKind kind, long timeout_ms);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // False when libcurl could not make a handle; nothing else may be called then.
  bool ok() const { return lease_ != nullptr; }
  CURL* handle() const { return lease_->get(); }

  // Sends exactly these header lines ("Name: value"; "Name:" drops one of
  // curl's own).
  void SetHeaders(const std::vector<std::string>& lines);
  // A multipart form body; the request owns and frees `form`.
  void SetForm(curl_mime* form);

  // Runs the exchange. The reply's status is 0 when none arrived.
  struct Outcome {
    CURLcode code = CURLE_OK;
    long status = 0;
    std::string error;  // curl's message with its detail; empty on success
    bool sent = false;  // the request went out (all of its head at least)
  };
  Outcome Perform();

 private:
  PoolKind kind_;
  bool https_only_;
  std::unique_ptr<HandlePool::Lease> lease_;
  struct curl_slist* headers_ = nullptr;
  curl_mime* form_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
};

// Whether a transfer that got no reply failed to reach its server at all:
// connect refused, reset, name lookup, TLS connect, or a time limit reached
// before the request went out. A certificate that fails its checks is not
// among them (the server answered, and that is no network that comes and
// goes), nor a server that took a request and then its time.
bool IsUnreachable(const Request::Outcome& out);
// The kind of a transfer that got no reply: kUnreachable as above, kTimedOut
// for a request that went out and then reached its time limit, else
// kTransport.
base::ErrorKind FailureKind(const Request::Outcome& out);

// "accesstoken" -> "Accesstoken", "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);


// curl's message for a failed transfer, with the detail it gave when there is one.
std::string CurlErrorText(CURLcode code, const char* errbuf);

}  // namespace zoapi
