#include "server.h"

#include <httplib.h>

#include "certs.h"
#include "control.h"
#include "dispatch.h"
#include "downloads.h"
#include "login.h"
#include "platform/settings.h"

namespace emu {

base::Result<std::unique_ptr<Service>> Service::Start(const Options& options) {
  std::unique_ptr<Service> s(new Service());
  auto store = Store::Open(options.data_dir);
  if (!store) return store.error();
  s->store_ = std::move(*store);
  auto certs = EnsureCertificates(options.data_dir);
  if (!certs) return certs.error();
  s->ca_ = certs->ca;

  const auto& settings = platform::GetSettings();
  s->ctx_.store = s->store_.get();
  s->ctx_.faults = &s->faults_;
  s->ctx_.client_secret = settings.client_secret;
  s->ctx_.iv = settings.aes_iv;
  s->ctx_.url_ttl = options.url_ttl;
  if (s->ctx_.client_secret.size() != 16 || s->ctx_.iv.size() != 16) {
    return base::Error("the client secret and the IV must be 16 characters");
  }

  s->server_ = std::make_unique<httplib::SSLServer>(certs->cert.c_str(), certs->key.c_str());
  if (!s->server_->is_valid()) return base::Error("cannot set up TLS with " + certs->cert);
  auto& svr = *s->server_;
  // Clients hold connections open (three upload workers, several ranged reads,
  // service calls, the browser): enough workers that none waits for a free one.
  svr.new_task_queue = [] { return new httplib::ThreadPool(32); };
  svr.set_keep_alive_max_count(1000);
  svr.set_read_timeout(60);
  svr.set_write_timeout(60);
  // A reply leaves in several writes; with Nagle's algorithm the later ones
  // wait for the client's delayed ACK, some 40 ms on every new connection,
  // which no real service adds.
  svr.set_tcp_nodelay(true);

  Context* ctx = &s->ctx_;
  svr.Post("/api-user/dispatcher", [ctx](const httplib::Request& req, httplib::Response& res) {
    HandleDispatcher(*ctx, Endpoint::kUser, req, res);
  });
  svr.Post("/zohome/dispatcher", [ctx](const httplib::Request& req, httplib::Response& res) {
    HandleDispatcher(*ctx, Endpoint::kHome, req, res);
  });
  svr.Get(R"(/download/([0-9a-f]{32}))",
          [ctx](const httplib::Request& req, httplib::Response& res) {
            HandleDownload(*ctx, req, res);
          });
  s->uploads_ = std::make_unique<Uploads>(s->ctx_);
  Uploads* up = s->uploads_.get();
  svr.Post(kUploadPath,
           [up](const httplib::Request& req, httplib::Response& res) { up->Handle(req, res); });
  AddLoginRoutes(s->ctx_, svr);

  s->collector_ = std::make_unique<Collector>(&s->faults_, certs->cert, certs->key);
  AddControlRoutes(s->ctx_, *s->collector_, svr);
  svr.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        fprintf(stderr, "zolan-emulator: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(),
                what.c_str());
        res.status = 500;
        res.set_content("internal error\n", "text/plain");
      });

  // The server listens on its own port, where the control API always
  // answers; clients are given the gate's port, which can be cut off.
  int port = options.control_port;
  if (port == 0) {
    port = svr.bind_to_any_port("127.0.0.1");
  } else if (!svr.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    return base::Error("cannot listen on 127.0.0.1:" + std::to_string(options.control_port));
  }
  s->control_port_ = port;
  auto gate = Gate::Open(options.port, port);
  if (!gate) return gate.error();
  s->gate_ = std::move(*gate);
  s->ctx_.gate = s->gate_.get();
  s->ctx_.origin = "https://127.0.0.1:" + std::to_string(s->gate_->port());
  s->collector_port_ = s->collector_->Bind(options.collector_port);
  if (s->collector_port_ < 0) {
    return base::Error("cannot listen on 127.0.0.1:" + std::to_string(options.collector_port));
  }
  Service* self = s.get();
  s->https_thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  s->collector_thread_ = std::thread([self] { self->collector_->Serve(); });
  return s;
}

Service::~Service() {
  Stop();
  Wait();
}

std::string Service::ReadyLine() const {
  nlohmann::ordered_json j;
  j["service"] = ctx_.origin;
  j["upload"] = ctx_.origin + kUploadPath;
  j["control"] = "https://127.0.0.1:" + std::to_string(control_port_);
  j["collector"] = "https://127.0.0.1:" + std::to_string(collector_port_) + "/";
  j["ca"] = ca_;
  return j.dump();
}

void Service::Stop() {
  // A stop that comes before the listener runs would be lost; wait for it briefly.
  for (int i = 0; i < 200 && server_ && !server_->is_running() && https_thread_.joinable(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (gate_) gate_->Stop();
  if (server_) server_->stop();
  if (collector_) collector_->Stop();
}

void Service::Wait() {
  if (https_thread_.joinable()) https_thread_.join();
  if (collector_thread_.joinable()) collector_thread_.join();
  if (store_) store_->Flush();
}

}  // namespace emu
