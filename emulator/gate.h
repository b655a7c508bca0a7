// The service's public address: a TCP gate in front of the HTTPS server, which
// forwards bytes both ways while the network is up, and can make the address
// refuse connections or swallow them (accepted, never answered) so that a
// client meets an unreachable service on the address it already has.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace emu {

enum class NetMode {
  kUp,         // forwarding
  kRefuse,     // nothing listens: connects are refused, open connections reset
  kBlackhole,  // connections are accepted or kept, but nothing passes either way
};

std::optional<NetMode> ParseNetMode(std::string_view name);
const char* NetModeName(NetMode mode);

class Gate {
 public:
  // Listens on 127.0.0.1:port (0: a free one) and forwards each connection to
  // 127.0.0.1:upstream_port. Starts up.
  static base::Result<std::unique_ptr<Gate>> Open(int port, int upstream_port);
  ~Gate();

  int port() const { return port_; }
  // Takes effect before it returns: once refused, a connect is refused, and
  // once up, a connect gets through. Up resets whatever a blackhole held, so
  // nothing sent into it reaches the service late.
  base::Status SetMode(NetMode mode) EXCLUDES(mu_);
  NetMode mode() EXCLUDES(mu_);
  // Closes every connection and the listener; for good.
  void Stop() EXCLUDES(mu_);

 private:
  struct Link;
  struct State;

  Gate(int port, int upstream_port);
  void Run();

  const int port_;
  const int upstream_port_;
  int wake_fd_ = -1;              // an eventfd: a mode to apply, or stop
  std::unique_ptr<State> state_;  // the loop's own
  std::thread thread_;

  base::Mutex set_mu_ ACQUIRED_BEFORE(mu_);  // one SetMode at a time
  base::Mutex mu_;
  std::condition_variable applied_;  // with mu_
  NetMode mode_ GUARDED_BY(mu_) = NetMode::kUp;
  std::optional<NetMode> wanted_ GUARDED_BY(mu_);
  base::Status outcome_ GUARDED_BY(mu_);
  bool stop_ GUARDED_BY(mu_) = false;
};

}  // namespace emu
