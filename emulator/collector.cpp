/*
 * Takes form posts over HTTPS, decodes each into an ordered JSON object and appends it to an array
 * that Forms() copies out. The server's handler and the callers of Forms() share that array under
 * one mutex. Bind() has to succeed before Serve(), which blocks until Stop() is called from
 * another thread.
 */
#include "collector.h"

#include <httplib.h>


namespace emu {

Collector::Collector(Faults* faults, const std::string& cert, const std::string& key)
    : faults_(faults), server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
  server_->Post("/", [this](const httplib::Request& req, httplib::Response& res) {
    auto fault = faults_->Take("collector");
    if (AnswerBeforeHandling(fault, res)) return;
    nlohmann::ordered_json form = nlohmann::ordered_json::object();
    httplib::detail::split(
        req.body.data(), req.body.data() + req.body.size(), '&', [&](const char* b, const char* e) {
          std::string pair(b, e);
          auto eq = pair.find('=');
          std::string name = httplib::detail::decode_url(pair.substr(0, eq), true);
          std::string value =
              eq == std::string::npos ? "" : httplib::detail::decode_url(pair.substr(eq + 1), true);
          // A repeated field keeps its first position but takes the last value: "a=1&b=2&a=3" is
          // stored as a=3, b=2.
          form[name] = value;
        });
    {
      base::MutexLock l(&mu_);
      forms_.push_back(std::move(form));
    }
    SendBody(res, "ok", "text/plain", fault);
  });
}

// Defined here because the header only forward-declares httplib::Server, and unique_ptr needs the
// full type to delete it.
Collector::~Collector() = default;

int Collector::Bind(int port) {
  if (port == 0) return server_->bind_to_any_port("127.0.0.1");
  return server_->bind_to_port("127.0.0.1", port) ? port : -1;
}

void Collector::Serve() { server_->listen_after_bind(); }
void Collector::Stop() { server_->stop(); }

nlohmann::ordered_json Collector::Forms() {
  base::MutexLock l(&mu_);
  return forms_;
}

}  // namespace emu
