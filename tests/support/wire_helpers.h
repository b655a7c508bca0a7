// Helpers of the wire layer's tests: a scratch home whose client log is
// written, and a small local HTTP server standing in for a dispatcher or the
// log collector.
#pragma once

#include <httplib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certs.h"
#include "platform/settings.h"
#include "support/scratch.h"
#include "wire/client_log.h"

namespace wiretest {

// A scratch home with its state folder made, so the client log is written there.
class LoggedHome {
 public:
  LoggedHome() {
    std::filesystem::create_directories(home_.state());
    zoapi::ReopenClientLogForTest();
  }
  const testsupport::ScratchHome& scratch() const { return home_; }
  std::vector<std::string> LogLines() const {
    zoapi::ClientLog().Flush();
    std::istringstream in(testsupport::ReadText(home_.state() + "/zoapi.log"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  std::string Log() const {
    std::string all;
    for (const auto& l : LogLines()) all += l + "\n";
    return all;
  }
  // Writes web.json with the account's phone number and user name.
  void WriteConfig(const std::string& phone, const std::string& user) const {
    testsupport::WriteText(home_.config() + "/zolanfs/web.json",
                           R"({"port":8080,"phonenum":")" + phone + R"(","username":")" + user + R"("})");
  }

 private:
  testsupport::ScratchHome home_;
};

// An httplib server on a free loopback port with the routes given, served from
// a thread until the object goes away. With `tls`, it speaks https with a
// certificate of a CA made for it (ca() names the file to trust).
class LocalServer {
 public:
  explicit LocalServer(const std::function<void(httplib::Server&)>& routes, bool tls = false) : tls_(tls) {
    if (tls) {
      char dir[] = "/tmp/zolanfs-certs-XXXXXX";
      if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp failed");
      certs_dir_ = dir;
      auto certs = emu::EnsureCertificates(certs_dir_);
      if (!certs.ok()) throw std::runtime_error(certs.error().message());
      ca_ = certs->ca;
      server_ = std::make_unique<httplib::SSLServer>(certs->cert.c_str(), certs->key.c_str());
    } else {
      server_ = std::make_unique<httplib::Server>();
    }
    routes(*server_);
    server_->set_keep_alive_max_count(1);  // stop() then need not wait out idle connections
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LocalServer() {
    server_->stop();
    thread_.join();
    if (!certs_dir_.empty()) std::filesystem::remove_all(certs_dir_);
  }
  httplib::Server& server() { return *server_; }
  std::string url(const std::string& path) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
  }
  const std::string& ca() const { return ca_; }

 private:
  bool tls_;
  std::string certs_dir_;
  std::string ca_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
};

inline void SetEnv(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);
  platform::ReloadSettings();
}

}  // namespace wiretest
