#include "shell/server.h"

#include <cstdio>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "controller/reply.h"
#include "shell/fixed_points.h"

namespace router {

bool StopChannel::Send(int v) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !slot_.has_value(); });
  if (closed_) return false;
  slot_ = v;
  taken_ = false;
  cv_.notify_all();
  cv_.wait(lock, [&] { return closed_ || taken_; });
  return taken_;
}

std::optional<int> StopChannel::Receive() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return closed_ || slot_.has_value(); });
  if (!slot_) return std::nullopt;
  int v = *slot_;
  slot_.reset();
  taken_ = true;
  cv_.notify_all();
  return v;
}

void StopChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

Server httpServer(conf::WebCnf& record, std::shared_ptr<StopChannel> stop) {
  int64_t port;
  {
    base::MutexLock lock(&record.mu);
    port = record.Port;
  }
  auto engine = std::make_unique<Engine>(static_cast<int>(port));
  engine->Static("/static", "./static/static");
  InstallLocalApi(*engine, record, stop);
  // The sign-in service sends the browser back to the page.
  engine->AllowNavigation("/");
  engine->AllowNavigation("/main");
  // Signing out also drops the queued uploads; any other page could do it with an image.
  engine->StateChangingGet("/zofs/logout");
  engine->RefuseChangesWith([](const httplib::Request&, httplib::Response& res) {
    controller::Send(res, controller::NotFromPage());
  });
  StartBackgroundTasks(record);
  return Server{std::move(engine), std::move(stop)};
}

void Run(conf::WebCnf& record) { RunWith(record, std::make_shared<StopChannel>()); }

void RunWith(conf::WebCnf& record, std::shared_ptr<StopChannel> stop) {
  Server server = httpServer(record, stop);
  std::thread listener([&server] {
    std::string error;
    if (!server.engine->Bind(&error)) {
      base::Console(base::Sprintf("listen: %s", error));
      return;
    }
    server.engine->Serve();
  });
  server.stop->Receive();
  server.stop->Close();
  // Stop accepting; Serve returns once the active requests have finished.
  server.engine->Stop();
  listener.join();
}

}  // namespace router
