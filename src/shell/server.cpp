#include "shell/server.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/gofmt.h"
#include "base/log.h"
#include "controller/reply.h"
#include "base/log.h"
#include "platform/shared_files.h"
#include "platform/ui_secret.h"
#include "shell/fixed_points.h"
#include "tools/browser.h"

namespace router {

namespace {

std::string RandomHex() {
  unsigned char r[32];
  if (RAND_bytes(r, sizeof r) != 1) std::abort();  // no secret: serving anything would be unsafe
  std::string out;
  for (unsigned char c : r) {
    out += "0123456789abcdef"[c >> 4];
    out += "0123456789abcdef"[c & 15];
  }
  return out;
}

}  // namespace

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
  engine->Static("/static", platform::UiDir() + "/static");
  InstallLocalApi(*engine, record, stop);
  // The sign-in service sends the browser back to the page.
  engine->AllowNavigation("/");
  engine->AllowNavigation("/main");
  // Only this user's browser and tools may drive the API. Without a secret
  // (no folder for its file) one nobody knows is required: nothing gets in.
  auto secret = platform::LoadUiSecret();
  if (!secret.ok()) {
    base::Diag("the local API is closed: " + secret.error().message());
    engine->RequireSecret(RandomHex());
  } else {
    engine->RequireSecret(*secret);
  }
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
    // The address that lets this user's browser in; its own terminal alone
    // sees it. A service's output goes to the journal, which others (the
    // admins' groups) may read: there it names the page without its key.
    if (auto secret = platform::LoadUiSecret(); secret.ok()) {
      const char* journal = std::getenv("JOURNAL_STREAM");
      std::string line =
          journal && *journal
              ? base::Sprintf("UI: http://127.0.0.1:%d/ (run zolanfs to open it with its key)\n",
                              int64_t{server.engine->port()})
              : "UI: " + tools::SecretUrl(server.engine->port(), *secret) + "\n";
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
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
