// The whole emulator: state, the HTTPS service (dispatchers, downloads, uploads,
// sign-in page, control API) and the log collector.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/result.h"
#include "collector.h"
#include "context.h"
#include "uploads.h"

namespace httplib {
class SSLServer;
}

namespace emu {

struct Options {
  std::string data_dir;
  int port = 0;            // the public (gated) port; 0: a free one
  int control_port = 0;    // the HTTPS server's own port, never gated; 0: a free one
  int collector_port = 0;  // 0: a free one
  int64_t url_ttl = 24 * 3600;
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> Start(const Options& options);
  ~Service();

  // The ready line: {"service","upload","control","collector","ca"}.
  std::string ReadyLine() const;
  // Serves until Stop(), then saves the state.
  void Wait();
  void Stop();

 private:
  Service() = default;

  std::unique_ptr<Store> store_;
  Faults faults_;
  Context ctx_;
  std::unique_ptr<Uploads> uploads_;
  std::unique_ptr<Collector> collector_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<Gate> gate_;
  int control_port_ = 0;
  std::thread https_thread_;
  std::thread collector_thread_;
  std::string ca_;
  int collector_port_ = 0;
};

}  // namespace emu
